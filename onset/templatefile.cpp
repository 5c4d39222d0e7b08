// templatefile.cpp: the template file of dudi~.  One template per line, its
// first nfilters values written "%6.2f "; read back as a plain stream of
// numbers taken nfilters at a time, whatever the line structure.
#include "dudi.h"

#include <cstdio>
#include <cstring>
#include <unistd.h>

namespace {

constexpr int path_size = 1000;  // bytes of the path buffers

}  // namespace

void dudi_write(dudi_object *x, t_symbol *s)
{
    char path[path_size];
    // A name too long for the buffer is a failure, not a shortened path.
    if (!canvas_makefilename(x->canvas, s->s_name, path, path_size)) {
        post("%s: couldn't create", s->s_name);
        return;
    }
    sys_bashfilename(path, path);
    FILE *fp = std::fopen(path, "w");
    if (!fp) {
        post("%s: couldn't create", s->s_name);
        return;
    }
    for (int t = 0; t < x->ntemplates; t++) {
        for (int j = 0; j < x->nfilters; j++)
            std::fprintf(fp, "%6.2f ", (double)x->templates[t].values[j]);
        std::fputc('\n', fp);
    }
    post("dudi: wrote %d templates\n", x->ntemplates);
    std::fclose(fp);
}

void dudi_read(dudi_object *x, t_symbol *s)
{
    char dir[path_size];
    char *base = nullptr;
    int fd = canvas_open(x->canvas, s->s_name, "", dir, &base, path_size, 0);
    if (fd < 0) {
        post("%s: open failed", s->s_name);
        return;
    }
    FILE *fp = fdopen(fd, "r");
    if (!fp) {
        close(fd);
        post("%s: open failed", s->s_name);
        return;
    }
    dudi_store_resize(x, 0);

    const int nfilters = x->nfilters;
    int count = 0;
    float tmp[DUDI_MAXFILTERS];
    for (;;) {
        int j = 0;
        while (j < nfilters && std::fscanf(fp, "%f", &tmp[j]) > 0)
            j++;
        if (j < nfilters)
            break;
        // Stop growing before the byte count would overflow.
        if (count == INT_MAX)
            break;
        dudi_store_resize(x, count + 1);
        std::memcpy(x->templates[count].values, tmp,
                    sizeof(float) * (size_t)nfilters);
        count++;
    }
    int surplus = count % x->ninputs;
    if (surplus) {
        post("dudi_read: %d templates not a multiple of %d; dropping extras",
             surplus, x->ninputs);
        count -= surplus;
        dudi_store_resize(x, count);
    }
    post("dudi: read %d templates\n", count);
    std::fclose(fp);
}
