#include "text.hpp"

#include "host/runtime.hpp"

#include <cctype>
#include <charconv>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace pbpipe {

bool parse_int(std::string_view text, long &out)
{
    std::string s(text);
    if (s.empty()) return false;
    char *end;
    errno = 0;
    long v = std::strtol(s.c_str(), &end, 10);
    if (*end || errno == ERANGE) return false;
    out = v;
    return true;
}

bool parse_double(std::string_view text, double &out)
{
    std::string s(text);
    if (s.empty()) return false;
    char *end;
    double v = std::strtod(s.c_str(), &end);
    if (*end || !std::isfinite(v)) return false;
    out = v;
    return true;
}

char *put_float(char *out, float v)
{
    if (std::isnan(v)) return std::strcpy(out, "nan") + 3;
    if (std::isinf(v)) return v < 0 ? std::strcpy(out, "-inf") + 4 : std::strcpy(out, "inf") + 3;
    // %.Pg for the least P that reads back as v.  No P below the digits of
    // the shortest text that reads back can; that many usually do, one or
    // two more where the rounding interval is lopsided (powers of two).
    char sci[32];
    const char *end = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific).ptr;
    int prec = 0;
    for (const char *c = sci; c < end && *c != 'e'; c++) prec += *c >= '0' && *c <= '9';
    for (;; prec++) {
        char *e = std::to_chars(out, out + 32, double(v), std::chars_format::general, prec).ptr;
        float back;
        std::from_chars(out, e, back);
        if (back == v || prec >= 9) return e;
    }
}

std::string format_float(float v)
{
    char buf[32];
    return std::string(buf, put_float(buf, v));
}

std::string json_number(float v)
{
    return std::isfinite(v) ? format_float(v) : "null";
}

std::vector<std::string> split_words(std::string_view text)
{
    std::vector<std::string> words;
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && std::isspace((unsigned char)text[i])) i++;
        std::size_t j = i;
        while (j < text.size() && !std::isspace((unsigned char)text[j])) j++;
        if (j > i) words.emplace_back(text.substr(i, j - i));
        i = j;
    }
    return words;
}

std::vector<t_atom> message_atoms(std::string_view text)
{
    std::vector<t_atom> out;
    for (auto &w : split_words(text)) {
        double d;
        // Only plain decimal numbers count: "inf" and "nan" stay symbols.
        bool numeric = parse_double(w, d) &&
                       w.find_first_not_of("0123456789+-.eE") == std::string::npos;
        out.push_back(numeric ? pb::atom(float(d)) : pb::atom(std::string_view(w)));
    }
    return out;
}

std::string json_string(std::string_view s)
{
    std::string out = "\"";
    for (unsigned char c : s) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\t': out += "\\t"; break;
        case '\r': out += "\\r"; break;
        default:
            if (c < 0x20) {
                char buf[8];
                std::snprintf(buf, sizeof buf, "\\u%04x", c);
                out += buf;
            } else {
                out += char(c);
            }
        }
    }
    return out + "\"";
}

std::string csv_field(std::string_view s)
{
    if (s.find_first_of(",\"\n\r") == std::string_view::npos) return std::string(s);
    std::string out = "\"";
    for (char c : s) {
        if (c == '"') out += '"';
        out += c;
    }
    return out + "\"";
}

}  // namespace pbpipe
