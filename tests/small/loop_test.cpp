// loop~ through the runtime: bang and "set" take effect at the next block.
#include "small_fixture.hpp"

#include "loopphase/loop_tilde.h"

#include <limits>
#include <vector>

namespace {

struct Loop : SmallRuntime {
    t_object *l;
    explicit Loop(bool share) : SmallRuntime(8, share) { l = create("loop~"); }
    std::vector<float> phase() { return out(l, 0); }
    std::vector<float> size() { return out(l, 1); }
};

using V = std::vector<float>;

class LoopShapes : public ::testing::TestWithParam<bool> {};

TEST_P(LoopShapes, BangGivesTheWindowFourSequence)
{
    Loop lp(GetParam());
    lp.feed(lp.l, 0, {1});
    lp.feed(lp.l, 1, {4});
    lp.rt->run_blocks(1);
    // A new object has window 1: speed 1 is out of range, the phase holds.
    EXPECT_EQ(lp.phase(), V(8, 0.0f));
    EXPECT_EQ(lp.size(), V(8, 1.0f));
    lp.rt->send_bang(lp.l);
    lp.rt->run_blocks(1);
    EXPECT_EQ(lp.phase(), (V{0.25f, 0.5f, 0.75f, 0, 0.25f, 0.5f, 0.75f, 0}));
    EXPECT_EQ(lp.size(), V(8, 4.0f));
}

TEST_P(LoopShapes, SetTakesEffectAtTheNextBlock)
{
    Loop lp(GetParam());
    lp.feed(lp.l, 0, {1});
    lp.feed(lp.l, 1, {8, 2, 2, 2, 2, 2, 2, 2});  // 8 first in every block
    struct Case {
        std::vector<t_atom> args;
        V phase;
    } cases[] = {
        {pb::atoms(0.5), {0.625f, 0.75f, 0.875f, 0, 0.5f, 0, 0.5f, 0}},
        {pb::atoms(1.5), {0.125f, 0.25f, 0.375f, 0.5f, 0.625f, 0.75f, 0.875f,
                          0}},
        {pb::atoms(-0.2), {0.125f, 0.25f, 0.375f, 0.5f, 0.625f, 0.75f, 0.875f,
                           0}},
        {{}, {0.125f, 0.25f, 0.375f, 0.5f, 0.625f, 0.75f, 0.875f, 0}},
        {pb::atoms(1), {0.125f, 0.25f, 0.375f, 0.5f, 0.625f, 0.75f, 0.875f,
                        0}},
    };
    for (const Case &c : cases) {
        lp.rt->send(lp.l, 0, "set", c.args);
        lp.rt->run_blocks(1);
        EXPECT_EQ(lp.phase(), c.phase);
        // Window 8 latched at the block start; 2 from where a cycle ends.
        EXPECT_EQ(lp.size()[0], 8.0f);
    }
}

TEST_P(LoopShapes, NumberOnTheLeftInletIsTheSpeed)
{
    Loop lp(GetParam());
    lp.rt->send_float(lp.l, 0, 0.5f);
    lp.feed(lp.l, 1, {-2});
    lp.rt->run_blocks(1);
    // Half speed on window 1 wraps on the second sample and latches -2.
    EXPECT_EQ(lp.phase(), (V{0.5f, 0, 0.25f, 0.5f, 0.75f, 0, 0.25f, 0.5f}));
    EXPECT_EQ(lp.size(), (V{1, -2, -2, -2, -2, -2, -2, -2}));
}

// "set 1" is kept (its wrap on the next sample looks the same as starting
// from 0), so the stored phase is checked directly.
TEST(Loop, SetKeepsValuesInZeroToOneAndReplacesOthersByZero)
{
    Loop lp(true);
    auto *x = reinterpret_cast<loop_tilde_object *>(lp.l);
    const struct {
        std::vector<t_atom> args;
        double phase;
    } cases[] = {
        {pb::atoms(1), 1.0},       {pb::atoms(0.25), 0.25},
        {pb::atoms(0), 0.0},       {pb::atoms(1.5), 0.0},
        {pb::atoms(-0.2), 0.0},    {{}, 0.0},
        {pb::atoms(std::numeric_limits<float>::quiet_NaN()), 0.0},
    };
    for (const auto &c : cases) {
        x->state.phase = 0.6;
        x->state.resync = 0;
        lp.rt->send(lp.l, 0, "set", c.args);
        EXPECT_EQ(x->state.phase, c.phase);
        EXPECT_EQ(x->state.resync, 1);
    }
    x->state.phase = 0.6;
    x->state.resync = 0;
    lp.rt->send_bang(lp.l);
    EXPECT_EQ(x->state.phase, 0.0);
    EXPECT_EQ(x->state.resync, 1);
}

INSTANTIATE_TEST_SUITE_P(OwnAndSharedMemory, LoopShapes,
                         ::testing::Values(false, true));

TEST(Loop, StateBlockFieldsAtCreation)
{
    Loop lp(true);
    const auto *x = reinterpret_cast<const loop_tilde_object *>(lp.l);
    EXPECT_EQ(x->inletfloat, 0.0f);
    EXPECT_EQ(x->state.phase, 0.0);
    EXPECT_EQ(x->state.invsize, 1.0f);
    EXPECT_EQ(x->state.size, 1.0f);
    EXPECT_EQ(x->state.resync, 0);
    EXPECT_EQ(lp.rt->inlet_count(lp.l), 2);
    EXPECT_EQ(lp.rt->outlet_count(lp.l), 2);
    EXPECT_TRUE(lp.rt->is_signal_inlet(lp.l, 1));
    EXPECT_TRUE(lp.rt->is_signal_outlet(lp.l, 1));
}

}  // namespace
