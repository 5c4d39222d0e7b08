// loop~'s perform routine called directly on word arrays.
#include "loopphase/loop_tilde.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

namespace {

const float nan_f = std::numeric_limits<float>::quiet_NaN();
const float inf_f = std::numeric_limits<float>::infinity();

loop_tilde_state fresh()
{
    return loop_tilde_state{0.0, 1.0f, 1.0f, 0};
}

loop_tilde_state after_bang()
{
    return loop_tilde_state{0.0, 1.0f, 1.0f, 1};
}

struct Block {
    std::vector<float> phase, size;
};

// One perform call on speed and window vectors of equal length.
Block run(loop_tilde_state &st, const std::vector<float> &speed,
          const std::vector<float> &window)
{
    const int n = (int)speed.size();
    Block b{std::vector<float>(n), std::vector<float>(n)};
    t_int w[7] = {0,
                  (t_int)&st,
                  (t_int)speed.data(),
                  (t_int)window.data(),
                  (t_int)b.phase.data(),
                  (t_int)b.size.data(),
                  n};
    EXPECT_EQ(loop_tilde_perform(w), w + 7);
    return b;
}

std::vector<float> constant(int n, float v)
{
    return std::vector<float>(n, v);
}

TEST(LoopCore, LatchTable)
{
    struct Case {
        float v, size, invsize;
    } cases[] = {
        {4.0f, 4.0f, 0.25f},      {1.0f, 1.0f, 1.0f},
        {3.0f, 3.0f, 1.0f / 3.0f}, {0.0f, 1.0f, 1.0f},
        {-0.0f, 1.0f, 1.0f},      {0.5f, 1.0f, 1.0f},
        {-0.5f, -1.0f, 1.0f},     {-1.0f, -1.0f, 1.0f},
        {-8.0f, -8.0f, 0.125f},   {-3.0f, -3.0f, 1.0f / 3.0f},
        {nan_f, 1.0f, 1.0f},
        // An infinite window never ends: the phase holds.
        {inf_f, inf_f, 0.0f},     {-inf_f, -inf_f, 0.0f},
    };
    for (const Case &c : cases) {
        float size = 7, invsize = 7;
        loop_tilde_latch(c.v, &size, &invsize);
        EXPECT_EQ(size, c.size) << c.v;
        EXPECT_EQ(invsize, c.invsize) << c.v;
    }
}

TEST(LoopCore, BangThenWindowFourAtSpeedOne)
{
    loop_tilde_state st = after_bang();
    Block b = run(st, constant(10, 1.0f), constant(10, 4.0f));
    EXPECT_EQ(b.phase, (std::vector<float>{0.25f, 0.5f, 0.75f, 0, 0.25f, 0.5f,
                                           0.75f, 0, 0.25f, 0.5f}));
    EXPECT_EQ(b.size, constant(10, 4.0f));
    EXPECT_EQ(st.resync, 0);
    // The next block carries on from the stored phase.
    b = run(st, constant(2, 1.0f), constant(2, 4.0f));
    EXPECT_EQ(b.phase, (std::vector<float>{0.75f, 0.0f}));
}

TEST(LoopCore, NewObjectHoldsAtSpeedOneAndWrapsAtHalfSpeed)
{
    loop_tilde_state st = fresh();
    Block b = run(st, constant(4, 1.0f), constant(4, 4.0f));
    EXPECT_EQ(b.phase, constant(4, 0.0f));
    EXPECT_EQ(b.size, constant(4, 1.0f));

    st = fresh();
    b = run(st, constant(4, 0.5f), {5, 8, 9, 9});
    // Wraps on the second sample and latches that sample's size, 8.
    EXPECT_EQ(b.phase, (std::vector<float>{0.5f, 0.0f, 0.0625f, 0.125f}));
    EXPECT_EQ(b.size, (std::vector<float>{1, 8, 8, 8}));
}

TEST(LoopCore, SizeLatchesOnlyWhenACycleBegins)
{
    loop_tilde_state st = after_bang();
    // Window 2 latched at the block start; the inlet's 4 and 8 arrive in
    // mid-cycle and show only where the next cycle begins.
    Block b = run(st, constant(8, 1.0f), {2, 2, 4, 4, 4, 8, 8, 8});
    EXPECT_EQ(b.size, (std::vector<float>{2, 2, 2, 4, 4, 4, 4, 8}));
    EXPECT_EQ(b.phase, (std::vector<float>{0.5f, 0, 0.5f, 0, 0.25f, 0.5f,
                                           0.75f, 0}));
    // A resync latches from the block's first sample, not a later one.
    st.resync = 1;
    st.phase = 0;
    b = run(st, constant(3, 1.0f), {4, 8, 8});
    EXPECT_EQ(b.size, constant(3, 4.0f));
}

TEST(LoopCore, NegativeWindowPassesOnWhilePhaseRises)
{
    loop_tilde_state st = after_bang();
    Block b = run(st, constant(9, 1.0f), constant(9, -8.0f));
    EXPECT_EQ(b.size, constant(9, -8.0f));
    EXPECT_EQ(b.phase, (std::vector<float>{0.125f, 0.25f, 0.375f, 0.5f,
                                           0.625f, 0.75f, 0.875f, 0, 0.125f}));
    st = after_bang();
    b = run(st, constant(2, 0.5f), constant(2, -0.5f));
    EXPECT_EQ(b.size, constant(2, -1.0f));
    EXPECT_EQ(b.phase, (std::vector<float>{0.5f, 0.0f}));
}

TEST(LoopCore, OutOfRangeSpeedsHoldThePhase)
{
    for (float speed : {0.0f, -0.0f, -1.0f, 4.0f, 4.5f, 100.0f, -1e30f, nan_f,
                        std::numeric_limits<float>::infinity()}) {
        loop_tilde_state st = after_bang();
        st.phase = 0.375;
        Block b = run(st, constant(5, speed), constant(5, 4.0f));
        EXPECT_EQ(b.phase, constant(5, 0.375f)) << speed;
        EXPECT_EQ(st.phase, 0.375) << speed;
    }
    // Just under the window's magnitude still advances.
    loop_tilde_state st = after_bang();
    Block b = run(st, constant(1, 3.5f), constant(1, 4.0f));
    EXPECT_EQ(b.phase[0], 0.875f);
}

TEST(LoopCore, SetValueOfOneWrapsOnTheNextSample)
{
    loop_tilde_state st = after_bang();
    st.phase = 1.0;
    Block b = run(st, constant(3, 1.0f), constant(3, 4.0f));
    EXPECT_EQ(b.phase, (std::vector<float>{0.25f, 0.5f, 0.75f}));
    // A phase set in mid-cycle continues from there.
    st = after_bang();
    st.phase = 0.5;
    b = run(st, constant(3, 1.0f), constant(3, 8.0f));
    EXPECT_EQ(b.phase, (std::vector<float>{0.625f, 0.75f, 0.875f}));
}

// A window of a million samples at speed 1: the double accumulator takes
// every one of the 1e6 increments, so the cycle ends where the sum of the
// (single-precision) increment in double reaches 1, and every output sample
// in between rises.  The last phase of the cycle, 1 - 2.5e-9, would round to
// 1.0f: the output stays below 1 at the largest float under it.
TEST(LoopCore, MillionSampleWindowAdvancesByOneMillionth)
{
    const float below_one = std::nextafter(1.0f, 0.0f);
    const int block = 64;
    loop_tilde_state st = after_bang();
    const double inc = (double)(1.0f * (1.0f / 1e6f));
    double want = 0.0;
    int wrap_at = -1;
    float prev = -1.0f;
    const std::vector<float> speed = constant(block, 1.0f);
    const std::vector<float> window = constant(block, 1e6f);
    for (int k = 0; k < 1000064 / block && wrap_at < 0; k++) {
        Block b = run(st, speed, window);
        for (int i = 0; i < block; i++) {
            want += inc;
            if (want >= 1.0) {
                want -= 1.0;
                if (wrap_at < 0)
                    wrap_at = k * block + i;
            }
            ASSERT_EQ(b.phase[i], std::min((float)want, below_one))
                << k * block + i;
            if (wrap_at < 0) {
                ASSERT_GT(b.phase[i], prev);
            }
            prev = b.phase[i];
        }
    }
    // 1.0f / 1e6f is a little below one millionth: the millionth increment
    // leaves the phase just below 1, the next one wraps it.
    EXPECT_EQ(wrap_at, 1000000);
}

// Outputs written into the inputs' memory, in both pairings, give what
// separate outputs give.
TEST(LoopCore, OutputsMayShareTheInputsMemory)
{
    const std::vector<float> speed = {1, 1, 0.5f, 2, 1, -1, 1, 1, 3, 1, 1, 1};
    const std::vector<float> window = {4, 4, 2, 6, 6, 3, 3, 3, 3, 5, 5, 5};
    loop_tilde_state ref_st = after_bang();
    const Block want = run(ref_st, speed, window);
    for (bool crossed : {false, true}) {
        loop_tilde_state st = after_bang();
        std::vector<float> a = speed, b = window;
        float *phase_out = crossed ? b.data() : a.data();
        float *size_out = crossed ? a.data() : b.data();
        t_int w[7] = {0, (t_int)&st, (t_int)a.data(), (t_int)b.data(),
                      (t_int)phase_out, (t_int)size_out, (t_int)a.size()};
        loop_tilde_perform(w);
        EXPECT_EQ(crossed ? b : a, want.phase) << crossed;
        EXPECT_EQ(crossed ? a : b, want.size) << crossed;
        EXPECT_EQ(st.phase, ref_st.phase);
    }
}

}  // namespace
