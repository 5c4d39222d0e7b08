// nudge~ through the runtime.
#include "small_fixture.hpp"

#include "shifter/nudge_tilde.h"

#include <limits>
#include <vector>

namespace {

using V = std::vector<float>;

// Creates nudge~ objects in a SmallRuntime, feeds them a known block and compares the outlet with
// that block read at an offset: output i is input i + shift, or zero where that index lies outside
// the block. A Case pairs creation arguments with the block they should give.
struct Case {
    std::vector<t_atom> args;
    V want;
};

TEST(Nudge, ShiftTableInOwnAndSharedMemory)
{
    const V x = {1, 2, 3, 4, 5, 6, 7, 8};
    const Case cases[] = {
        {pb::atoms(3), {4, 5, 6, 7, 8, 0, 0, 0}},
        {pb::atoms(-3), {0, 0, 0, 1, 2, 3, 4, 5}},
        {pb::atoms(0), x},
        {{}, x},
        {pb::atoms(2.9), {3, 4, 5, 6, 7, 8, 0, 0}},
        {pb::atoms(-2.9), {0, 0, 1, 2, 3, 4, 5, 6}},
        {pb::atoms(8), V(8, 0.0f)},
        {pb::atoms(-8), V(8, 0.0f)},
        {pb::atoms(9), V(8, 0.0f)},
        {pb::atoms(1e12), V(8, 0.0f)},
        {pb::atoms(-1e12), V(8, 0.0f)},
        {pb::atoms(std::numeric_limits<float>::quiet_NaN()), x},
    };
    for (bool share : {false, true}) {
        SmallRuntime s(8, share);
        std::vector<t_object *> objs;
        for (const Case &c : cases) {
            objs.push_back(s.create("nudge~", c.args));
            s.feed(objs.back(), 0, x);
        }
        // The second block gets the same input, so the zeros at the edges must still be zeros and
        // not samples kept from the first block.
        s.rt->run_blocks(2);
        for (std::size_t k = 0; k < objs.size(); k++)
            EXPECT_EQ(s.out(objs[k], 0), cases[k].want)
                << "case " << k << (share ? " shared" : " own");
    }
}

// The clamp is for the chain only: the object keeps its shift, and a chain
// of another block length clamps it afresh.
TEST(Nudge, ClampIsPerChain)
{
    // Shift 6 exceeds a block of 4, so all is zero; in a block of 16 it gives 7 to 16, then six
    // zeros.
    for (int block : {4, 16}) {
        SmallRuntime s(block);
        t_object *o = s.create("nudge~", pb::atoms(6));
        V x(block);
        for (int i = 0; i < block; i++)
            x[i] = (float)(i + 1);
        s.feed(o, 0, x);
        s.rt->run_blocks(1);
        V want(block, 0.0f);
        for (int i = 0; i + 6 < block; i++)
            want[i] = x[i + 6];
        EXPECT_EQ(s.out(o, 0), want) << block;
        EXPECT_EQ(reinterpret_cast<nudge_tilde_object *>(o)->shift, 6);
    }
}

TEST(Nudge, NumberOnTheInletIsAConstantSignal)
{
    SmallRuntime s(8);
    t_object *o = s.create("nudge~", pb::atoms(5));
    s.rt->send_float(o, 0, 0.5f);
    s.rt->run_blocks(1);
    // Shift 5 on a block of 8 leaves 8 - 5 = 3 samples of the constant.
    EXPECT_EQ(s.out(o, 0), (V{0.5f, 0.5f, 0.5f, 0, 0, 0, 0, 0}));
}

}  // namespace
