// Where the front ends find patchbay's own plug-ins.
#ifndef PIPELINE_PLUGIN_DIR_HPP
#define PIPELINE_PLUGIN_DIR_HPP

#include <string>

namespace pbpipe {

// The plug-in folder that comes with the runtime (installed:
// lib/patchbay/plugins; in a build tree: plugins/), else the build's folder
// as configured.
std::string default_plugin_dir();

}  // namespace pbpipe

#endif
