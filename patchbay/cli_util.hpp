// Small helpers shared by the analysis subcommands of patchbay: number
// parsing with messages that name the option, number formatting, message
// tokenising, JSON and CSV quoting, and the default plug-in folder.
#ifndef PATCHBAY_CLI_UTIL_HPP
#define PATCHBAY_CLI_UTIL_HPP

#include "host/plugin_api.h"

#include <string>
#include <string_view>
#include <vector>

namespace pbcli {

// Strict parsers: the whole text must be the number.
bool parse_int(std::string_view text, long &out);
bool parse_double(std::string_view text, double &out);

// The shortest decimal text that reads back as the same float.
std::string format_float(float v);
// The same for JSON, which has no NaN or infinities: those become null.
std::string json_number(float v);

// Splits a message text at white space: a token that reads entirely as a
// decimal number becomes a float atom, any other a symbol.
std::vector<t_atom> message_atoms(std::string_view text);
std::vector<std::string> split_words(std::string_view text);

// "text" quoted for JSON, and a CSV field quoted when it needs it.
std::string json_string(std::string_view s);
std::string csv_field(std::string_view s);

// Flushes standard output; false, with a message on standard error naming
// the command, if some of the output could not be written (a full disk).
bool finish_output(const char *command);

// The plug-in folder of the build this binary belongs to (bin/../plugins).
std::string default_plugin_dir();

// An absolute form of path (relative paths are taken from the current folder).
std::string absolute_path(const std::string &path);

}  // namespace pbcli

#endif
