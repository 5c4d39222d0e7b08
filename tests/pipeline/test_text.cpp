// The number texts of the pipeline against printf, byte for byte: %.Pf and
// %.Pg, and the shortest text that reads back (the least P of %.Pg that
// strtof reads back as the value).
#include "pipeline/text.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace {

std::string printf_shortest(float v)
{
    if (std::isnan(v)) return "nan";
    if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
    char buf[40];
    for (int prec = 1; prec <= 9; prec++) {
        std::snprintf(buf, sizeof buf, "%.*g", prec, double(v));
        if (std::strtof(buf, nullptr) == v) break;
    }
    return buf;
}

// Values where rounding is delicate: ties of every kind, powers of two and
// ten and their neighbours, signed zeros, subnormals, the extremes, NaN and
// infinity; then random bit patterns of floats and doubles and times.
std::vector<double> cases()
{
    std::vector<double> v = {0.0, -0.0, 0.5, 1.5, 2.5, 0.125, 0.0625, 0.00005, 0.00015,
                             999999.5, 9999995.0, 99999.95, 123456.5, 1e-5, 1e-4, 1e15,
                             1e16, 1e22, 1e23, 1e-30, 1e30, 5e-324, 1.7976931348623157e308,
                             std::numeric_limits<double>::infinity(),
                             -std::numeric_limits<double>::infinity(), std::nan("")};
    for (int e = -150; e < 130; e += 3)
        for (int d = -2; d <= 2; d++) {
            float f = std::ldexp(1.0f, e);
            std::uint32_t b;
            std::memcpy(&b, &f, 4);
            b += std::uint32_t(d);
            std::memcpy(&f, &b, 4);
            v.push_back(f);
            v.push_back(-f);
        }
    for (int i = -30; i < 30; i++)
        for (int m : {1, 5, 15, 25, 125, 999995, 1234565})
            v.push_back(m * std::pow(10.0, i) * 0.5);
    std::mt19937_64 rng(7);
    for (int i = 0; i < 30000; i++) {
        std::uint32_t b = std::uint32_t(rng());
        float f;
        std::memcpy(&f, &b, 4);
        v.push_back(f);
        std::uint64_t c = rng();
        double d;
        std::memcpy(&d, &c, 8);
        v.push_back(d);
        v.push_back(double(i) * 512 / 44100);
    }
    return v;
}

}  // namespace

TEST(NumberText, MatchesPrintf)
{
    int bad = 0;
    for (double v : cases()) {
        struct { const char *fmt; int prec; bool general; int width; } forms[] = {
            {"%.6g", 6, true, 0},      {"%.9g", 9, true, 0},     {"%.1g", 1, true, 0},
            {"%.3f", 3, false, 0},     {"%.4f", 4, false, 0},    {"%.6f", 6, false, 0},
            {"%.0f", 0, false, 0},     {"%12.6g", 6, true, 12},  {"%30.6g", 6, true, 30},
            {"%12.3f", 3, false, 12},  {"%10.4f", 4, false, 10}, {"%5.0f", 0, false, 5},
        };
        for (auto &f : forms) {
            char want[512], got[512];
            std::snprintf(want, sizeof want, f.fmt, v);
            char *e = f.general ? pbpipe::put_general(got, v, f.prec, f.width)
                                : pbpipe::put_fixed(got, v, f.prec, f.width);
            *e = 0;
            if (std::strcmp(want, got) != 0 && bad++ < 10)
                ADD_FAILURE() << f.fmt << " of " << v << ": '" << got << "', printf '" << want << "'";
        }
        const float fv = float(v);
        if (pbpipe::format_float(fv) != printf_shortest(fv) && bad++ < 10)
            ADD_FAILURE() << "shortest of " << fv << ": '" << pbpipe::format_float(fv)
                          << "', printf '" << printf_shortest(fv) << "'";
    }
    EXPECT_EQ(bad, 0);
}
