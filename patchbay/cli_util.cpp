#include "cli_util.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace pbcli {

bool finish_output(const char *command)
{
    errno = 0;
    bool ok = std::fflush(stdout) == 0 && !std::ferror(stdout);
    if (!ok)
        std::fprintf(stderr, "patchbay %s: standard output: %s\n", command,
                     errno ? std::strerror(errno) : "write error");
    return ok;
}

#ifndef PB_PLUGIN_DIR
#define PB_PLUGIN_DIR "plugins"
#endif

std::string output_path_problem(const std::string &path)
{
    struct stat st;
    if (path.empty()) return "no file name";
    if (stat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return "is a folder";
    }
    std::size_t slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    if (stat(dir.c_str(), &st) != 0) return "no folder " + dir;
    if (!S_ISDIR(st.st_mode)) return dir + " is not a folder";
    if (access(dir.c_str(), W_OK) != 0)
        return "cannot write in " + dir + ": " + std::strerror(errno);
    return "";
}

std::string default_plugin_dir()
{
    char buf[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n > 0) {
        std::string exe(buf, std::size_t(n));
        auto slash = exe.rfind('/');
        if (slash != std::string::npos) {
            std::string dir = exe.substr(0, slash) + "/../plugins";
            if (access(dir.c_str(), X_OK) == 0) return dir;
        }
    }
    return PB_PLUGIN_DIR;  // the folder the build was configured with
}

std::string absolute_path(const std::string &path)
{
    if (!path.empty() && path[0] == '/') return path;
    char buf[PATH_MAX];
    if (!getcwd(buf, sizeof buf)) return path;
    return std::string(buf) + "/" + path;
}

}  // namespace pbcli
