// templatefile.cpp: the template file of dudi~.  One template per line, its
// first nfilters values written "%6.2f "; read back as a plain stream of
// numbers taken nfilters at a time, whatever the line structure.
#include "dudi.h"

#include "common/safe_write.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <unistd.h>

namespace {

constexpr int path_size = 1000;  // bytes of the path buffers

}  // namespace

// The file is written whole or not at all: to a temporary file beside it,
// renamed over it once every write and the close succeeded, so that a full
// disk leaves the old templates as they were.  A file that cannot be made
// posts the "couldn't create" line; one that fails while being written
// posts it too, then the reason as an error.
void dudi_write(dudi_object *x, t_symbol *s)
{
    char path[path_size];
    // A name too long for the buffer is a failure, not a shortened path.
    if (!canvas_makefilename(x->canvas, s->s_name, path, path_size)) {
        post("%s: couldn't create", s->s_name);
        return;
    }
    sys_bashfilename(path, path);
    pbfile::SafeWriter out;
    std::FILE *fp = out.open(path) ? out.stream() : nullptr;
    if (!fp) {
        post("%s: couldn't create", s->s_name);
        return;
    }
    for (int t = 0; t < x->ntemplates; t++) {
        for (int j = 0; j < x->nfilters; j++)
            std::fprintf(fp, "%6.2f ", (double)x->templates[t].values[j]);
        std::fputc('\n', fp);
    }
    if (!out.commit()) {
        post("%s: couldn't create", s->s_name);
        pd_error(x, "dudi~: %s: %s", s->s_name, out.error().c_str());
        return;
    }
    post("dudi: wrote %d templates\n", x->ntemplates);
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

    // The store's block grows by doubling while the file is read (growing
    // it one record at a time copies it over and over: quadratic time for
    // a large file) and is cut to the templates kept at the end.
    const int nfilters = x->nfilters;
    int count = 0, capacity = 0;
    auto reserve = [x, &capacity](int n) {
        x->templates = (dudi_template *)resizebytes(
            x->templates, DUDI_TEMPLATE_BYTES * (size_t)capacity,
            DUDI_TEMPLATE_BYTES * (size_t)n);
        capacity = n;
    };
    float tmp[DUDI_MAXFILTERS];
    for (;;) {
        int j = 0;
        while (j < nfilters && std::fscanf(fp, "%f", &tmp[j]) > 0)
            j++;
        if (j < nfilters)
            break;
        // A file of millions of numbers would take gigabytes and minutes:
        // the store keeps the first DUDI_MAXTEMPLATES, and says so.
        if (count == DUDI_MAXTEMPLATES) {
            post("dudi_read: more than %d templates; keeping the first %d",
                 DUDI_MAXTEMPLATES, DUDI_MAXTEMPLATES);
            break;
        }
        if (count == capacity)
            reserve(capacity < 64 ? 64 : std::min(2 * capacity, DUDI_MAXTEMPLATES));
        std::memcpy(x->templates[count].values, tmp,
                    sizeof(float) * (size_t)nfilters);
        count++;
    }
    int surplus = count % x->ninputs;
    if (surplus) {
        post("dudi_read: %d templates not a multiple of %d; dropping extras",
             surplus, x->ninputs);
        count -= surplus;
    }
    reserve(count);
    x->ntemplates = count;
    post("dudi: read %d templates\n", count);
    std::fclose(fp);
}
