#include "frontend.hpp"

#include "host/runtime.hpp"

#include <cstdio>

#ifndef PB_PLUGIN_DIR
#define PB_PLUGIN_DIR "plugins"
#endif

namespace pbvamp {

std::string frontend_plugin_dir()
{
    // The plug-ins that come with the runtime (installed, or the build's).
    std::string dir = pb::builtin_plugin_dir();
    return dir.empty() ? PB_PLUGIN_DIR : dir;
}

void report_console(const char *who, std::vector<pbpipe::ConsoleLine> &lines)
{
    for (auto &l : lines)
        std::fprintf(stderr, "%s: %s%s\n", who, l.error ? "error: " : "", l.text.c_str());
    lines.clear();
}

}  // namespace pbvamp

