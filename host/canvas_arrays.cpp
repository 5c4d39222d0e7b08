// canvas_arrays.cpp: patches (canvases), files and named arrays.  Each
// patch folder of a runtime has one canvas; canvas_open looks in the patch
// folder then the search path and opens only regular files, without
// waiting.  A named array is one block of words owned by the runtime and
// handed in place to plug-ins (garray_getfloatwords) and to the program
// (pb::ArrayView); making, resizing or deleting one rebuilds the chain, and
// the block it replaces stays readable until that rebuild.
#include "runtime_impl.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

using namespace pbhost;

extern "C" {

void *pd_findbyclass(t_symbol *name, t_class *c)
{
    Impl *rt = current_runtime();
    if (!rt || !name || c != garray_class) return nullptr;
    auto it = rt->arrays.find(name->s_name);
    return it == rt->arrays.end() ? nullptr : it->second.get();
}


t_canvas *canvas_getcurrent(void)
{
    static t_canvas fallback{"."};
    Impl *rt = current_runtime();
    if (!rt) return &fallback;
    return rt->current_canvas ? rt->current_canvas : &rt->default_canvas;
}

int canvas_makefilename(const t_canvas *c, const char *name, char *buf,
                        int size)
{
    if (!buf || size <= 0) return 0;
    if (!name) name = "";
    std::string out;
    if (name[0] == '/' || !c || c->dir.empty())
        out = name;
    else
        out = c->dir + "/" + name;
    if (out.size() + 1 > static_cast<std::size_t>(size)) {
        buf[0] = '\0';
        return 0;
    }
    std::memcpy(buf, out.c_str(), out.size() + 1);
    return 1;
}

int canvas_open(const t_canvas *c, const char *name, const char *ext,
                char *dirresult, char **nameresult, unsigned int size, int)
{
    if (!name || !dirresult || !nameresult || size == 0) return -1;
    std::string file = std::string(name) + (ext ? ext : "");
    std::vector<std::string> dirs;
    if (name[0] == '/') {
        dirs.push_back("");
    } else {
        dirs.push_back(c ? c->dir : std::string("."));
        if (Impl *rt = current_runtime())
            for (const auto &d : rt->search_paths) dirs.push_back(d);
    }
    for (const std::string &dir : dirs) {
        std::string full = dir.empty() ? file : dir + "/" + file;
        std::size_t slash = full.rfind('/');
        // The result is "folder\0name"; a folder of "/" needs one more byte.
        std::size_t need = full.size() + 1 + (slash == 0 ? 1 : 0);
        if (need > size) continue;
        // Opened without waiting (a FIFO with no writer would block the
        // runtime for good); only a regular file is read.
        int fd = ::open(full.c_str(), O_RDONLY | O_NONBLOCK);
        if (fd < 0) continue;
        struct stat st;
        if (fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
            ::close(fd);
            continue;
        }
        if (!S_ISREG(st.st_mode)) {
            ::close(fd);
            err(full + ": not a regular file (a FIFO, device or socket); not read");
            return -1;
        }
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
        if (slash == std::string::npos) {
            std::memcpy(dirresult, ".", 2);
            if (size < 2 + full.size() + 1) {
                ::close(fd);
                continue;
            }
            std::memcpy(dirresult + 2, full.c_str(), full.size() + 1);
            *nameresult = dirresult + 2;
        } else if (slash == 0) {
            dirresult[0] = '/';
            dirresult[1] = '\0';
            std::memcpy(dirresult + 2, full.c_str() + 1, full.size());
            *nameresult = dirresult + 2;
        } else {
            std::memcpy(dirresult, full.c_str(), full.size() + 1);
            dirresult[slash] = '\0';
            *nameresult = dirresult + slash + 1;
        }
        return fd;
    }
    return -1;
}

// ---------------------------------------------------------------------
// Named arrays

int garray_getfloatwords(t_garray *a, int *size, t_word **vec)
{
    if (!a || a->cls != garray_class) return 0;
    if (size) *size = static_cast<int>(a->size);
    if (vec) *vec = a->words;
    return 1;
}

}  // extern "C"

t_canvas *pb::Runtime::Impl::canvas_for(const std::string &dir)
{
    std::string d = dir.empty() ? "." : dir;
    while (d.size() > 1 && d.back() == '/') d.pop_back();
    auto it = canvases.find(d);
    if (it != canvases.end()) return it->second.get();
    auto c = std::make_unique<t_canvas>();
    c->dir = d;
    return canvases.emplace(d, std::move(c)).first->second.get();
}

namespace pb {

ArrayView Runtime::array_create(std::string_view name, int size)
{
    Impl &im = *impl_;
    Enter in(&im);
    if (size > max_array_size) {
        err("array " + std::string(name) + ": " + std::to_string(size) +
            " elements is more than the limit of " + std::to_string(max_array_size));
        return {};
    }
    const std::size_t n = static_cast<std::size_t>(size < 0 ? 0 : size);
    std::string key(name);
    auto &slot = im.arrays[key];
    if (!slot) {
        slot = std::make_unique<t_garray>();
        slot->cls = garray_class;
        slot->name = key;
    } else if (slot->size == n) {
        return {slot->words, n};
    }
    // A new block (calloc: zeros, and pages untouched until used); the old
    // one stays readable until the chain is rebuilt.
    auto *words = static_cast<t_word *>(std::calloc(n ? n : 1, sizeof(t_word)));
    if (!words) {
        err("array " + key + ": out of memory for " + std::to_string(n) + " elements");
        if (!slot->words) im.arrays.erase(key);
        return {};
    }
    if (slot->words) {
        std::copy(slot->words, slot->words + std::min(n, slot->size), words);
        im.retired_words.push_back(slot->words);
    }
    slot->words = words;
    slot->size = n;
    im.dirty = true;  // dsp methods fetch their arrays again
    return {words, n};
}

ArrayView Runtime::array_data(std::string_view name)
{
    auto it = impl_->arrays.find(std::string(name));
    if (it == impl_->arrays.end()) return {};
    return {it->second->words, it->second->size};
}

void Runtime::array_delete(std::string_view name)
{
    Impl &im = *impl_;
    auto it = im.arrays.find(std::string(name));
    if (it == im.arrays.end()) return;
    im.retired_words.push_back(it->second->words);
    it->second->words = nullptr;
    it->second->size = 0;
    im.retired_arrays.push_back(std::move(it->second));
    im.arrays.erase(it);
    im.dirty = true;
}

}  // namespace pb
