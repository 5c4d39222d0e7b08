// Helpers of the command-line host's subcommands: output flushing, the
// plug-in search, absolute paths; the text helpers of the pipeline
// are used unqualified.
#ifndef PATCHBAY_CLI_UTIL_HPP
#define PATCHBAY_CLI_UTIL_HPP

#include "host/runtime.hpp"
#include "pipeline/plugin_dir.hpp"
#include "pipeline/text.hpp"

#include <string>
#include <vector>

namespace pbcli {

using namespace pbpipe;

// Flushes standard output; false, with a message on standard error naming
// the command, if some of the output could not be written (a full disk).
bool finish_output(const char *command);
// Flushes standard output on the way, keeping the reason of a first failure
// for finish_output; note_output_error keeps errno after a failed write.
void flush_output();
void note_output_error();

// Why a file could not be written at path, found before any work is done
// (a missing folder, one that is not writable, a folder where the file
// should be), or "" if nothing stands in the way.
std::string output_path_problem(const std::string &path);

// Folders searched for plug-ins, in order: those given with --plugins (in
// the order given), then those of PATCHBAY_PLUGIN_PATH (colon-separated;
// empty entries skipped), then the built-in folder.
std::vector<std::string> plugin_search_path(const std::vector<std::string> &given);
// What -v shows of the plug-ins: the folders searched, now ("patchbay CMD:
// plug-in folders: A, B, C"), then a line for each plug-in library as it is
// loaded ("patchbay CMD: loaded /path/libdudi_tilde.so (dudi~)").
void show_plugin_search(const char *command, const std::vector<std::string> &dirs);

// An absolute form of path (relative paths are taken from the current folder).
std::string absolute_path(const std::string &path);

}  // namespace pbcli

#endif
