#include "text.hpp"

#include "host/runtime.hpp"

#include <cctype>
#include <cstdint>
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

bool parse_decimal(std::string_view text, double &out)
{
    return text.find_first_not_of("0123456789+-.eE") == std::string_view::npos &&
           parse_double(text, out);
}

namespace {

// Writes |v| rounded to an integer q (ties to even) when that is certain
// from y = |v| * 10^s in double; false when it is not (too close to a tie,
// too large, or 10^s not exact).
bool scaled_round(double a, int s, std::uint64_t &q)
{
    static const double p10[23] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                   1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                   1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
    if (s > 22 || s < -22) return false;
    const double y = s >= 0 ? a * p10[s] : a / p10[-s];
    if (!(y < 9007199254740992.0 / 4)) return false;
    const double f = std::floor(y), r = y - f;
    // One rounding separates y from the exact product: at most an ulp.
    const double slack = y * 2.3e-16 + 1e-300;
    if (std::fabs(r - 0.5) <= slack) return false;
    q = std::uint64_t(f) + (r > 0.5 ? 1 : 0);
    return true;
}

// "00" to "99", for two digits at a time.
constexpr char digit_pairs[201] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// 10^n for n from 0 to 19.
constexpr std::uint64_t pow10u[20] = {
    1ull, 10ull, 100ull, 1000ull, 10000ull, 100000ull, 1000000ull, 10000000ull,
    100000000ull, 1000000000ull, 10000000000ull, 100000000000ull, 1000000000000ull,
    10000000000000ull, 100000000000000ull, 1000000000000000ull, 10000000000000000ull,
    100000000000000000ull, 1000000000000000000ull, 10000000000000000000ull};

// The number of decimal digits of q.
inline int digit_count(std::uint64_t q)
{
    int n = 1;
    while (n < 20 && q >= pow10u[n]) n++;
    return n;
}

// The n lowest decimal digits of q (zero-padded), written backward so that
// the last ends just before end; q loses them.  Returns the first's place.
inline char *put_digits_back(char *end, std::uint64_t &q, int n)
{
    for (; n >= 2; n -= 2) {
        const unsigned r = unsigned(q % 100);
        q /= 100;
        end -= 2;
        end[0] = digit_pairs[2 * r];
        end[1] = digit_pairs[2 * r + 1];
    }
    if (n) {
        *--end = char('0' + q % 10);
        q /= 10;
    }
    return end;
}

// Spaces up to width before a text of len characters at out; returns where
// the text goes.  Short pads are one fixed 16-byte store (out has room).
inline char *pad_to(char *out, int width, int len)
{
    const int pad = width - len;
    if (pad <= 0) return out;
    if (pad <= 16) std::memset(out, ' ', 16);
    else std::memset(out, ' ', std::size_t(pad));
    return out + pad;
}

// std::to_chars's text of v right-aligned in width, for what the fast
// paths leave.
char *put_chars(char *out, double v, std::chars_format form, int prec, int width)
{
    char t[400];
    const int len = int(std::to_chars(t, t + sizeof t, v, form, prec).ptr - t);
    out = pad_to(out, width, len);
    std::memcpy(out, t, std::size_t(len));
    return out + len;
}

// 10^k as the nearest double, k from -31 to 31: where the decimal exponent
// of a value in 1e-30 .. 1e30 changes (a hint, not exact at the borders).
constexpr double tens[63] = {
    1e-31, 1e-30, 1e-29, 1e-28, 1e-27, 1e-26, 1e-25, 1e-24, 1e-23, 1e-22, 1e-21,
    1e-20, 1e-19, 1e-18, 1e-17, 1e-16, 1e-15, 1e-14, 1e-13, 1e-12, 1e-11, 1e-10,
    1e-9,  1e-8,  1e-7,  1e-6,  1e-5,  1e-4,  1e-3,  1e-2,  1e-1,  1e0,   1e1,
    1e2,   1e3,   1e4,   1e5,   1e6,   1e7,   1e8,   1e9,   1e10,  1e11,  1e12,
    1e13,  1e14,  1e15,  1e16,  1e17,  1e18,  1e19,  1e20,  1e21,  1e22,  1e23,
    1e24,  1e25,  1e26,  1e27,  1e28,  1e29,  1e30,  1e31};

}  // namespace

char *put_fixed(char *out, double v, int prec, int width)
{
    std::uint64_t q;
    if (!std::isfinite(v) || !scaled_round(std::fabs(v), prec, q))
        return put_chars(out, v, std::chars_format::fixed, prec, width);
    // Lengths first, then the digits in place from the last back.
    const bool neg = std::signbit(v);
    const int nint = std::max(digit_count(q) - prec, 1);  // digits before the point
    const int len = neg + nint + (prec ? 1 + prec : 0);
    out = pad_to(out, width, len);
    char *end = out + len, *p = end;
    if (prec) {
        p = put_digits_back(p, q, prec);
        *--p = '.';
    }
    put_digits_back(p, q, nint);
    if (neg) *out = '-';
    return end;
}

char *put_general(char *out, double v, int prec, int width)
{
    const double a = std::fabs(v);
    if (!std::isfinite(v) || a == 0 || a < 1e-30 || a > 1e30)
        return put_chars(out, v, std::chars_format::general, prec, width);
    // The exponent of the first digit: from the binary one, then against
    // the next power of ten; the digits below settle it.  a is normal,
    // 2^e <= a < 2^(e + 1), and floor(e log10 2) is (e * 1233) >> 12 for
    // every e of such an a (|e| < 681).
    std::uint64_t abits;
    std::memcpy(&abits, &a, sizeof abits);
    const int e = int(abits >> 52) - 1023;
    int k = (e * 1233) >> 12;
    if (a >= tens[k + 1 + 31]) k++;
    std::uint64_t q;
    const std::uint64_t lo = pow10u[prec - 1], hi = pow10u[prec];
    // q: the P significant digits, k: the exponent of the first.
    for (int tries = 0;; tries++) {
        if (tries == 4 || !scaled_round(a, prec - 1 - k, q))
            return put_chars(out, v, std::chars_format::general, prec, width);
        if (q >= hi) k++;
        else if (q < lo) k--;
        else break;
    }
    const bool neg = std::signbit(v);
    if (k < -4 || k >= prec) {
        // d.ddde+XX with the trailing zeros dropped.
        int nd = prec;
        while (nd > 1 && q % 10 == 0) q /= 10, nd--;
        const int ek = k < 0 ? -k : k;
        const int nexp = std::max(digit_count(std::uint64_t(ek)), 2);
        const int len = neg + (nd > 1 ? nd + 1 : 1) + 2 + nexp;
        out = pad_to(out, width, len);
        char *end = out + len;
        std::uint64_t eq = std::uint64_t(ek);
        char *p = put_digits_back(end, eq, nexp);
        *--p = k < 0 ? '-' : '+';
        *--p = 'e';
        if (nd > 1) {
            p = put_digits_back(p, q, nd - 1);
            *--p = '.';
        }
        put_digits_back(p, q, 1);
        if (neg) *out = '-';
        return end;
    }
    // Fixed with P - 1 - k decimals, trailing zeros (and a bare point)
    // dropped.
    const int intd = k + 1;  // digits before the point (<= 0: none)
    int last = prec;         // digits kept
    const int mind = intd > 0 ? intd : 0;
    while (last > mind && q % 10 == 0) q /= 10, last--;
    if (intd > 0) {
        const int len = neg + intd + (last > intd ? 1 + last - intd : 0);
        out = pad_to(out, width, len);
        char *end = out + len, *p = end;
        if (last > intd) {
            p = put_digits_back(p, q, last - intd);
            *--p = '.';
        }
        put_digits_back(p, q, intd);
        if (neg) *out = '-';
        return end;
    }
    // 0.000ddd: -intd zeros (at most 3, as k >= -4) after the point.
    const int len = neg + 1 + (last > 0 ? 1 - intd + last : 0);
    out = pad_to(out, width, len);
    char *end = out + len;
    if (last > 0) {
        std::memcpy(out + neg + 2, "0000", 4);  // the zeros, then the digits over the rest
        put_digits_back(end, q, last);
        out[neg + 1] = '.';
    }
    out[neg] = '0';
    if (neg) *out = '-';
    return end;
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

std::string format_shortest(float v)
{
    char buf[32];
    return std::string(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
}

std::string format_shortest(double v)
{
    char buf[32];
    return std::string(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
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
        // Only plain decimal numbers count: "inf", "nan" and "0x10" stay symbols.
        bool numeric = parse_decimal(w, d);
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
