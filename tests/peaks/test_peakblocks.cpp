// The block search's sine and cosine against the library's, rounded to
// float, bit for bit: on a sample of all floats up to the largest argument
// it takes, around every multiple of pi/2 there (where the reduction
// cancels), near 0 and the subnormals, and at arguments it hands back to
// the library (out of range, infinite, NaN).  Its window kernel against
// pique_window around every bound of the kernel's ranges.  The DISABLED_ test runs every
// float of the range (a few minutes on four threads):
//   build/bin/test_peaksearch --gtest_also_run_disabled_tests
//     --gtest_filter='*EveryFloat*'
#include "peaks/peakblocks.h"
#include "peaks/peaksearch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <thread>
#include <vector>

namespace {

float from_bits(std::uint32_t b)
{
    float f;
    std::memcpy(&f, &b, 4);
    return f;
}

std::uint32_t bits(float f)
{
    std::uint32_t b;
    std::memcpy(&b, &f, 4);
    return b;
}

bool same(float a, float b) { return bits(a) == bits(b) || (std::isnan(a) && std::isnan(b)); }

// Mismatches of pique_sincos_lanes against the library over xs; the first
// few are reported.
int mismatches(const std::vector<float> &xs, int report = 5)
{
    std::vector<float> s(xs.size()), c(xs.size());
    pique_sincos_lanes(xs.data(), (int)xs.size(), s.data(), c.data());
    int bad = 0;
    for (size_t i = 0; i < xs.size(); i++) {
        const float ws = (float)std::sin((double)xs[i]);
        const float wc = (float)std::cos((double)xs[i]);
        if (same(s[i], ws) && same(c[i], wc))
            continue;
        if (bad++ < report)
            ADD_FAILURE() << "x = " << xs[i] << " (0x" << std::hex << bits(xs[i]) << std::dec
                          << "): sin " << s[i] << " vs " << ws << ", cos " << c[i] << " vs "
                          << wc;
    }
    return bad;
}

const float largest = 6.0f;  // the range the polynomial covers

}  // namespace

TEST(PeakBlocks, SineAndCosineRoundAsTheLibrary)
{
    if (!pique_blocks_available())
        GTEST_SKIP() << "this processor has no AVX2: the block search never runs here";
    std::vector<float> xs;
    // Every 997th float of magnitude up to the range, both signs.
    for (std::uint32_t b = 0; b <= bits(largest); b += 997) {
        xs.push_back(from_bits(b));
        xs.push_back(-from_bits(b));
    }
    // 4000 floats around each multiple of pi/2 in range.
    for (int j : {-3, -2, -1, 1, 2, 3}) {
        const float m = (float)(j * M_PI / 2);
        for (int d = -2000; d <= 2000; d++)
            xs.push_back(from_bits(bits(m) + d));
    }
    // Subnormals, the smallest normals, zeros, the edges of the range, and
    // what the library answers: beyond the range, infinite, NaN.
    for (std::uint32_t b : {0u, 1u, 2u, 0x7fffffu, 0x800000u, 0x800001u})
        for (float sign : {1.0f, -1.0f})
            xs.push_back(sign * from_bits(b));
    const float inf = std::numeric_limits<float>::infinity();
    for (float x : {largest, std::nextafter(largest, inf), 7.0f, 100.0f, 1e30f, inf, NAN}) {
        xs.push_back(x);
        xs.push_back(-x);
    }
    EXPECT_EQ(mismatches(xs), 0);
}

TEST(PeakBlocks, WindowKernelAsTheScalarOne)
{
    if (!pique_blocks_available())
        GTEST_SKIP() << "this processor has no AVX2: the block search never runs here";
    // The kernel's bounds are doubles compared with widened floats; the
    // floats next to each bound decide which side they fall on.
    std::vector<float> xs;
    for (double bound : {0.01, -0.01, 3.14, 3.143, -3.143, -3.14, 0.0, M_PI, -M_PI})
        for (int d = -3; d <= 3; d++)
            xs.push_back(from_bits(bits((float)bound) + d));
    for (int i = -3000; i <= 3000; i++)
        xs.push_back(i * 0.0017f);
    std::vector<float> w(xs.size());
    pique_window_lanes(xs.data(), (int)xs.size(), w.data());
    for (size_t i = 0; i < xs.size(); i++)
        EXPECT_TRUE(same(w[i], pique_window(xs[i]))) << "x = " << xs[i] << ": " << w[i]
                                                      << " vs " << pique_window(xs[i]);
}

TEST(PeakBlocks, DISABLED_SineAndCosineOfEveryFloat)
{
    if (!pique_blocks_available())
        GTEST_SKIP() << "this processor has no AVX2: the block search never runs here";
    const std::uint32_t top = bits(std::nextafter(largest, 0.0f)) + 2;  // past the range too
    const int threads = 4;
    std::atomic<int> bad{0};
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; t++)
        pool.emplace_back([&, t] {
            std::vector<float> xs;
            xs.reserve(1 << 20);
            for (std::uint32_t b0 = (std::uint32_t)t << 20; b0 < top; b0 += (std::uint32_t)threads << 20) {
                xs.clear();
                for (std::uint32_t b = b0; b < b0 + (1u << 20) && b < top; b++) {
                    xs.push_back(from_bits(b));
                    xs.push_back(-from_bits(b));
                }
                std::vector<float> s(xs.size()), c(xs.size());
                pique_sincos_lanes(xs.data(), (int)xs.size(), s.data(), c.data());
                for (size_t i = 0; i < xs.size(); i++)
                    if (!same(s[i], (float)std::sin((double)xs[i])) ||
                        !same(c[i], (float)std::cos((double)xs[i])))
                        bad++;
            }
        });
    for (auto &th : pool)
        th.join();
    EXPECT_EQ(bad.load(), 0);
}
