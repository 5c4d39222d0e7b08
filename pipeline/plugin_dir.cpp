#include "plugin_dir.hpp"

#include <dlfcn.h>
#include <unistd.h>

namespace pbpipe {

std::string plugin_dir_beside(const void *addr, const std::string &fallback)
{
    Dl_info info;
    if (dladdr(addr, &info) && info.dli_fname) {
        std::string self = info.dli_fname;
        auto slash = self.rfind('/');
        std::string dir = slash == std::string::npos ? "." : self.substr(0, slash);
        for (const char *rel : {"/../plugins", "/../patchbay/plugins"}) {
            std::string d = dir + rel;
            if (access((d + "/libdudi_tilde.so").c_str(), R_OK) == 0) return d;
        }
    }
    return fallback;
}

}  // namespace pbpipe
