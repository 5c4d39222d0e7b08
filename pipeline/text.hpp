// Text helpers shared by the onset pipeline and its front ends: strict
// number parsing, the two float texts, message tokenising, JSON and CSV
// quoting.
#ifndef PIPELINE_TEXT_HPP
#define PIPELINE_TEXT_HPP

#include "host/plugin_api.h"

#include <string>
#include <string_view>
#include <vector>

namespace pbpipe {

// Strict parsers: the whole text must be the number.
bool parse_int(std::string_view text, long &out);
bool parse_double(std::string_view text, double &out);
// A finite number written in decimal, as a message's atoms read it (no
// hexadecimal, no "inf"): what parse_double takes less those.
bool parse_decimal(std::string_view text, double &out);

// Two number texts, each kept because stored outputs follow it:
// - format_float: printf's %.Pg for the least P that reads back as the same
//   float ("nan", "inf", "-inf" for the others).  The analysis commands'
//   reports, peaks and settings read like the C tools beside them.
// - format_shortest: the fewest characters that read back as the same value
//   (std::to_chars), fixed or exponent form, whichever is shorter.  This is
//   how `patchbay run` prints atoms, values and times: 10 and 3750 where the
//   least %g precision gives 1e+01 and 3.75e+03.
std::string format_float(float v);
std::string format_shortest(float v);
std::string format_shortest(double v);
// The same written at out (room for 32 characters); returns its end.
char *put_float(char *out, float v);
// printf's %W.Pf and %W.Pg of v (P from 1 to 17 for %g; W 0 for none)
// written at out (room for W + 400 characters: bytes past the returned end
// may be overwritten), byte for byte; returns the end.  Values whose
// rounding one double multiplication by a power of ten cannot settle (near
// ties, huge or tiny values) go through std::to_chars.
char *put_fixed(char *out, double v, int prec, int width = 0);
char *put_general(char *out, double v, int prec, int width = 0);
// The same for JSON, which has no NaN or infinities: those become null.
std::string json_number(float v);

// Splits a message text at white space: a token that reads entirely as a
// decimal number becomes a float atom, any other a symbol.
std::vector<t_atom> message_atoms(std::string_view text);
std::vector<std::string> split_words(std::string_view text);

// "text" quoted for JSON, and a CSV field quoted when it needs it.
std::string json_string(std::string_view s);
std::string csv_field(std::string_view s);

}  // namespace pbpipe

#endif
