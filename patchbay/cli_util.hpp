// Helpers of the command-line host's subcommands: output flushing, the
// default plug-in folder, absolute paths; the text helpers of the pipeline
// are used unqualified.
#ifndef PATCHBAY_CLI_UTIL_HPP
#define PATCHBAY_CLI_UTIL_HPP

#include "pipeline/text.hpp"

#include <string>

namespace pbcli {

using namespace pbpipe;

// Flushes standard output; false, with a message on standard error naming
// the command, if some of the output could not be written (a full disk).
bool finish_output(const char *command);

// Why a file could not be written at path, found before any work is done
// (a missing folder, one that is not writable, a folder where the file
// should be), or "" if nothing stands in the way.
std::string output_path_problem(const std::string &path);

// The plug-in folder of the build this binary belongs to (bin/../plugins).
std::string default_plugin_dir();

// An absolute form of path (relative paths are taken from the current folder).
std::string absolute_path(const std::string &path);

}  // namespace pbcli

#endif
