#include "frontend.hpp"

#include "pipeline/plugin_dir.hpp"

#include <cstdio>

#ifndef PB_PLUGIN_DIR
#define PB_PLUGIN_DIR "plugins"
#endif

namespace pbvamp {

std::string frontend_plugin_dir()
{
    return pbpipe::plugin_dir_beside(reinterpret_cast<const void *>(&frontend_plugin_dir),
                                     PB_PLUGIN_DIR);
}

void report_console(const char *who, std::vector<pbpipe::ConsoleLine> &lines)
{
    for (auto &l : lines)
        std::fprintf(stderr, "%s: %s%s\n", who, l.error ? "error: " : "", l.text.c_str());
    lines.clear();
}

}  // namespace pbvamp

