// The text side of `patchbay run` scripts: tokens, atoms and how an atom
// prints.
#ifndef PATCHBAY_SCRIPT_HPP
#define PATCHBAY_SCRIPT_HPP

#include "host/plugin_api.h"

#include <string>
#include <string_view>
#include <vector>

namespace pbcli::script {

// White-space separated tokens of a line.
std::vector<std::string> tokens(std::string_view line);

// True if text reads entirely as a decimal number ("3", "-0.5", "1e-15",
// ".5", "+2"); stores it rounded to single precision.  Numbers beyond the
// float range read as infinities, below it as zero.
bool read_number(std::string_view text, float &out);

// A token as an atom: a float if it reads as a number, else a symbol.
t_atom token_atom(const std::string &text);

// A non-negative integer token (no sign, no fraction).
bool read_count(std::string_view text, long &out);

// An atom as printed: its float (pbpipe::format_shortest) or its symbol's
// name.
std::string format_atom(const t_atom &a);

}  // namespace pbcli::script

#endif
