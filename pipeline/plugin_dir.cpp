/*
 * Picks the runtime's own plug-in folder, or a compile-time path when that is empty.
 */
#include "plugin_dir.hpp"

#include "host/runtime.hpp"

#ifndef PB_PLUGIN_DIR
#define PB_PLUGIN_DIR "plugins"
#endif

namespace pbpipe {

std::string default_plugin_dir()
{
    std::string dir = pb::builtin_plugin_dir();
    return dir.empty() ? PB_PLUGIN_DIR : dir;
}

}  // namespace pbpipe
