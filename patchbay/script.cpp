#include "script.hpp"

#include "host/runtime.hpp"
#include "pipeline/text.hpp"

#include <charconv>
#include <cstdlib>

namespace pbcli::script {

std::vector<std::string> tokens(std::string_view line)
{
    std::vector<std::string> out;
    std::size_t i = 0;
    auto space = [](char c) {
        return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' ||
               c == '\f';
    };
    while (i < line.size()) {
        while (i < line.size() && space(line[i])) i++;
        std::size_t j = i;
        while (j < line.size() && !space(line[j])) j++;
        if (j > i) out.emplace_back(line.substr(i, j - i));
        i = j;
    }
    return out;
}

bool read_number(std::string_view text, float &out)
{
    // Decimal only: an optional sign, digits with at most one point, at
    // least one digit, then an optional exponent with digits.
    std::size_t i = 0, n = text.size();
    if (i < n && (text[i] == '+' || text[i] == '-')) i++;
    std::size_t digits = 0;
    bool point = false;
    for (; i < n; i++) {
        char c = text[i];
        if (c >= '0' && c <= '9') {
            digits++;
        } else if (c == '.' && !point) {
            point = true;
        } else {
            break;
        }
    }
    if (digits == 0) return false;
    if (i < n && (text[i] == 'e' || text[i] == 'E')) {
        i++;
        if (i < n && (text[i] == '+' || text[i] == '-')) i++;
        std::size_t exp_digits = 0;
        for (; i < n && text[i] >= '0' && text[i] <= '9'; i++) exp_digits++;
        if (exp_digits == 0) return false;
    }
    if (i != n) return false;
    std::string s(text);
    // strtof rounds the decimal text once, straight to single precision, and
    // gives an infinity or zero (never undefined behaviour) out of range.
    out = std::strtof(s.c_str(), nullptr);
    return true;
}

t_atom token_atom(const std::string &text)
{
    float f;
    if (read_number(text, f)) return pb::atom(f);
    return pb::atom(gensym(text.c_str()));
}

bool read_count(std::string_view text, long &out)
{
    if (text.empty()) return false;
    long v = 0;
    auto r = std::from_chars(text.data(), text.data() + text.size(), v);
    if (r.ec != std::errc() || r.ptr != text.data() + text.size() || v < 0)
        return false;
    out = v;
    return true;
}

std::string format_atom(const t_atom &a)
{
    if (a.a_type == A_FLOAT) return pbpipe::format_shortest(a.a_w.w_float);
    if (a.a_type == A_SYMBOL && a.a_w.w_symbol) return a.a_w.w_symbol->s_name;
    return "?";
}

}  // namespace pbcli::script
