// Where a front end loaded into another program (a Vamp library, a Python
// module) finds the plug-ins: beside its own shared object.
#ifndef PIPELINE_PLUGIN_DIR_HPP
#define PIPELINE_PLUGIN_DIR_HPP

#include <string>

namespace pbpipe {

// The plug-in folder for the shared object holding addr: its folder's
// ../plugins (the build tree) or ../patchbay/plugins (an installed lib/),
// whichever exists, else fallback.
std::string plugin_dir_beside(const void *addr, const std::string &fallback);

}  // namespace pbpipe

#endif
