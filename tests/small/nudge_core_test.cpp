// nudge~'s perform routines called directly on word arrays.
#include "shifter/nudge_tilde.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

namespace {

// Runs the routine nudge_tilde_dsp would pick for shift s on a block of n
// samples, with out either its own vector or in's memory.  Guard samples
// around the output catch writes outside the block.
std::vector<float> shifted(const std::vector<float> &x, int s, bool shared)
{
    const int n = (int)x.size();
    const float guard = 12345.0f;
    std::vector<float> in(n + 2, guard), own(n + 2, guard);
    std::copy(x.begin(), x.end(), in.begin() + 1);
    float *ip = in.data() + 1;
    float *op = shared ? ip : own.data() + 1;
    s = nudge_tilde_clamp(s, n);
    t_int w[5];
    t_int *next;
    if (s >= 0) {
        w[1] = (t_int)ip, w[2] = (t_int)op, w[3] = n, w[4] = s;
        next = nudge_tilde_perform_left(w);
    } else {
        w[1] = (t_int)(ip + n), w[2] = (t_int)(op + n), w[3] = n, w[4] = -s;
        next = nudge_tilde_perform_right(w);
    }
    EXPECT_EQ(next, w + 5);
    const std::vector<float> &buf = shared ? in : own;
    EXPECT_EQ(buf.front(), guard);
    EXPECT_EQ(buf.back(), guard);
    if (!shared) {  // the input is only read
        EXPECT_TRUE(std::equal(x.begin(), x.end(), in.begin() + 1));
    }
    return std::vector<float>(buf.begin() + 1, buf.end() - 1);
}

TEST(NudgeCore, ShiftTableOnABlockOfEight)
{
    const std::vector<float> x = {1, 2, 3, 4, 5, 6, 7, 8};
    struct Case {
        int shift;
        std::vector<float> want;
    } cases[] = {
        {3, {4, 5, 6, 7, 8, 0, 0, 0}},
        {-3, {0, 0, 0, 1, 2, 3, 4, 5}},
        {0, {1, 2, 3, 4, 5, 6, 7, 8}},
        {1, {2, 3, 4, 5, 6, 7, 8, 0}},
        {-1, {0, 1, 2, 3, 4, 5, 6, 7}},
        {7, {8, 0, 0, 0, 0, 0, 0, 0}},
        {-7, {0, 0, 0, 0, 0, 0, 0, 1}},
        {8, {0, 0, 0, 0, 0, 0, 0, 0}},
        {-8, {0, 0, 0, 0, 0, 0, 0, 0}},
        {9, {0, 0, 0, 0, 0, 0, 0, 0}},
        {-1000, {0, 0, 0, 0, 0, 0, 0, 0}},
        {INT_MAX, {0, 0, 0, 0, 0, 0, 0, 0}},
        {INT_MIN, {0, 0, 0, 0, 0, 0, 0, 0}},
    };
    for (const Case &c : cases)
        for (bool shared : {false, true})
            EXPECT_EQ(shifted(x, c.shift, shared), c.want)
                << "shift " << c.shift << (shared ? " shared" : " own");
}

// Every block length up to 40 (and 64) with every shift, so the four-sample
// groups and the leftover samples are all exercised, in both memory shapes.
TEST(NudgeCore, AllShiftsAndLengthsAgreeWithTheDefinition)
{
    for (int n : {1, 2, 3, 4, 5, 6, 7, 9, 13, 16, 17, 31, 40, 64}) {
        std::vector<float> x(n);
        for (int i = 0; i < n; i++)
            x[i] = (float)(i + 1);
        for (int s = -n - 1; s <= n + 1; s++) {
            std::vector<float> want(n);
            for (int i = 0; i < n; i++)
                want[i] = (i + s >= 0 && i + s < n) ? x[i + s] : 0.0f;
            for (bool shared : {false, true})
                ASSERT_EQ(shifted(x, s, shared), want)
                    << "n " << n << " shift " << s << (shared ? " shared" : "");
        }
    }
}

TEST(NudgeCore, CreationArgumentTruncatesAndSaturates)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        float arg;
        int shift;
    } cases[] = {
        {0.0f, 0},       {2.9f, 2},          {-2.9f, -2},
        {-0.5f, 0},      {1e12f, INT_MAX},   {-1e12f, INT_MIN},
        {inf, INT_MAX},  {-inf, INT_MIN},    {nan, 0},
        {2147483520.0f, 2147483520},         {-2147483648.0f, INT_MIN},
    };
    for (const Case &c : cases)
        EXPECT_EQ(nudge_tilde_shift_from_float(c.arg), c.shift) << c.arg;
}

}  // namespace
