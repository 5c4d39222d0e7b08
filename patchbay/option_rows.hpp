// A command's options as a table of rows: the help made from it, and a
// reader of one option of the command line against it.
#ifndef PATCHBAY_OPTION_ROWS_HPP
#define PATCHBAY_OPTION_ROWS_HPP

#include <span>
#include <string>

namespace pbcli {

// One line of a command's option table.
struct OptionRow {
    const char *names;  // as the help shows them: "--learn", "-q, --quiet"
    const char *value;  // what the help puts after the names ("N"), nullptr: a flag
    const char *help;   // the text; '\n' goes on in the column; nullptr: not shown
};

// -h and --help, which the help itself does not list.
namespace rows {
inline constexpr OptionRow help{"-h, --help", nullptr, nullptr};
}  // namespace rows

// head, then a line per shown row: its names and value, indented by two,
// and its text from column on (at least two spaces after the names).
std::string options_help(const char *head, std::span<const OptionRow> table, std::size_t column);

// Reads the option at argv[i]: "--opt VALUE" (i moves past the value),
// "--opt=VALUE", "-xVALUE" for a short option with a value, or a flag.
// Returns its row with name set to the row's last name ("--quiet" for -q)
// and value to its value; nullptr with err set for an unknown option, a
// missing value or a value given to a flag.
const OptionRow *read_option(int argc, char **argv, int &i, std::span<const OptionRow> table,
                             std::string &name, std::string &value, std::string &err);

}  // namespace pbcli

#endif
