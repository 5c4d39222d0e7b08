/*
 * Remembers the first failure of standard output until a command ends, tests output paths before
 * work starts, and builds the list of plug-in folders. flush_output and note_output_error record
 * an errno in stdout_errno, which finish_output turns into one message and a false result, so it
 * belongs after the last output. The path helpers keep no state, while show_plugin_search leaves a
 * hook in the runtime.
 */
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

namespace {
int stdout_errno = 0;  // why standard output first failed, 0 while it works
}  // namespace

void flush_output()
{
    errno = 0;
    if (std::fflush(stdout) != 0) note_output_error();
}

void note_output_error()
{
    // EIO stands in for a missing reason, because 0 would mean that output still works.
    if (!stdout_errno) stdout_errno = errno ? errno : EIO;
}

bool finish_output(const char *command)
{
    flush_output();
    // ferror also catches a failed write that was never noted in stdout_errno.
    bool ok = !stdout_errno && !std::ferror(stdout);
    if (!ok)
        std::fprintf(stderr, "patchbay %s: standard output: %s\n", command,
                     stdout_errno ? std::strerror(stdout_errno) : "write error");
    return ok;
}

std::string output_path_problem(const std::string &path)
{
    struct stat st;
    if (path.empty()) return "no file name";
    if (stat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return "is a folder";
    }
    std::size_t slash = path.rfind('/');
    // "out.txt" gives ".", "/out.txt" gives "/" and "a/out.txt" gives "a".
    std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    if (stat(dir.c_str(), &st) != 0) return "no folder " + dir;
    if (!S_ISDIR(st.st_mode)) return dir + " is not a folder";
    if (access(dir.c_str(), W_OK) != 0)
        return "cannot write in " + dir + ": " + std::strerror(errno);
    return "";
}

std::vector<std::string> plugin_search_path(const std::vector<std::string> &given)
{
    std::vector<std::string> dirs = given;
    if (const char *env = std::getenv("PATCHBAY_PLUGIN_PATH")) {
        std::string path = env;
        std::size_t i = 0;
        // "a::b" yields a, skips the empty entry at 2, yields b, then stops with i at 5, one past
        // the size.
        while (i <= path.size()) {
            std::size_t colon = path.find(':', i);
            if (colon == std::string::npos) colon = path.size();
            if (colon > i) dirs.push_back(path.substr(i, colon - i));
            i = colon + 1;
        }
    }
    // Added even when nothing else is, so the list has a last element; read_detection_command
    // takes the built-in folder from there.
    dirs.push_back(default_plugin_dir());
    return dirs;
}

void show_plugin_search(const char *command, const std::vector<std::string> &dirs)
{
    std::string line;
    for (const std::string &d : dirs) line += (line.empty() ? "" : ", ") + d;
    std::fprintf(stderr, "patchbay %s: plug-in folders: %s\n", command, line.c_str());
    // The hook keeps the pointer, not a copy, so command must outlive later library loads.
    pb::set_library_hook([command](const pb::LoadedLibrary &lib) {
        std::string classes;
        for (const std::string &c : lib.classes) classes += (classes.empty() ? "" : ", ") + c;
        std::fprintf(stderr, "patchbay %s: loaded %s (%s)\n", command, lib.path.c_str(),
                     classes.empty() ? "no classes" : classes.c_str());
    });
}

std::string absolute_path(const std::string &path)
{
    if (!path.empty() && path[0] == '/') return path;
    char buf[PATH_MAX];
    if (!getcwd(buf, sizeof buf)) return path;
    return std::string(buf) + "/" + path;
}

}  // namespace pbcli
