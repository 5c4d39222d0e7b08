// What both Vamp plug-ins of the library need from their surroundings.
#ifndef VAMP_FRONTEND_HPP
#define VAMP_FRONTEND_HPP

#include "pipeline/detector.hpp"

#include <string>
#include <vector>

namespace pbvamp {

// The folder of patchbay's plug-ins: the runtime's own.
std::string frontend_plugin_dir();

// A Vamp plug-in has no console of its own: the runtime's lines go to
// standard error, prefixed by the plug-in's name, and are cleared.
void report_console(const char *who, std::vector<pbpipe::ConsoleLine> &lines);

}  // namespace pbvamp

#endif
