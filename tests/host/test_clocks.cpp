// Clocks and logical time: when clocks fire relative to signal passes.
#include "fixture.hpp"

#include <gtest/gtest.h>

using pbtest::Captured;

namespace {

std::vector<std::string> g_log;

struct tick_object {
    t_object x_obj;
    t_float x_f;         // signal inlet value (t_arm~ only)
    t_clock *x_clock;    // the object's clock
    t_symbol *x_name;    // for the log
    t_float x_chain;     // re-arm once with this delay when it fires
    int x_arm_block;     // t_arm~: block whose pass arms the clock
    int x_blocks;        // t_arm~: passes seen
};
t_class *tick_class, *arm_class;

void tick_fire(tick_object *x)
{
    g_log.push_back(std::string(x->x_name->s_name) + "@" + pbtest::num(clock_getsystime()));
    if (x->x_chain > 0) {
        double d = x->x_chain;
        x->x_chain = 0;
        clock_delay(x->x_clock, d);
    }
}
void tick_delay(tick_object *x, t_floatarg ms) { clock_delay(x->x_clock, ms); }
void tick_stop(tick_object *x) { clock_unset(x->x_clock); }
void tick_chain(tick_object *x, t_floatarg ms) { x->x_chain = ms; }
void *tick_new(t_symbol *name, t_floatarg arm_block)
{
    t_class *c = arm_block > 0 ? arm_class : tick_class;
    auto *x = static_cast<tick_object *>(pd_new(c));
    x->x_name = name;
    x->x_clock = clock_new(x, PB_METHOD(tick_fire));
    x->x_arm_block = static_cast<int>(arm_block);
    return x;
}
void tick_free(tick_object *x) { clock_free(x->x_clock); }

// A signal object that arms its clock with delay 0 from inside a pass.
t_int *arm_perform(t_int *w)
{
    auto *x = reinterpret_cast<tick_object *>(w[1]);
    if (x->x_blocks++ == x->x_arm_block) clock_delay(x->x_clock, 0);
    return w + 2;
}
void arm_dsp(tick_object *x, t_signal **) { dsp_add(arm_perform, 1, x); }
void *arm_new(t_symbol *name, t_floatarg block) { return tick_new(name, block); }

void register_tick_classes()
{
    if (!tick_class) {
        tick_class = class_new(gensym("t_tick"), PB_NEWMETHOD(tick_new),
                               PB_METHOD(tick_free), sizeof(tick_object),
                               CLASS_DEFAULT, A_SYMBOL, A_DEFFLOAT, A_NULL);
        arm_class = class_new(gensym("t_arm~"), PB_NEWMETHOD(arm_new),
                              PB_METHOD(tick_free), sizeof(tick_object),
                              CLASS_DEFAULT, A_SYMBOL, A_DEFFLOAT, A_NULL);
        for (t_class *k : {tick_class, arm_class}) {
            class_addmethod(k, PB_METHOD(tick_delay), gensym("delay"), A_FLOAT, A_NULL);
            class_addmethod(k, PB_METHOD(tick_stop), gensym("stop"), A_NULL);
            class_addmethod(k, PB_METHOD(tick_chain), gensym("chain"), A_FLOAT, A_NULL);
        }
        CLASS_MAINSIGNALIN(arm_class, tick_object, x_f);
        class_addmethod(arm_class, PB_METHOD(arm_dsp), gensym("dsp"), A_CANT, A_NULL);
    }
}

class Clocks : public ::testing::Test {
  protected:
    void SetUp() override
    {
        register_tick_classes();
        g_log.clear();
    }
    t_object *tick(const char *name)
    {
        return c.make(name, "t_tick", pb::atoms(name));
    }
    void run(int n)
    {
        c.rt.run_blocks(n, [&] { g_log.push_back("pass@" + pbtest::num(c.rt.now_ms())); });
    }
    // Blocks of 4 ms: block k's pass is at 4k ms.
    Captured c{pb::Options{.sample_rate = 1000, .block_size = 4}};
};

TEST_F(Clocks, FireAfterThePassOfTheirBlockInDueOrder)
{
    struct Arm {
        const char *name;
        float ms;
    };
    const Arm arms[] = {{"zero", 0}, {"edge", 4}, {"late", 3.9f}, {"tieB", 5},
                        {"tieA", 5}, {"far", 9}};
    for (const Arm &a : arms) c.rt.send(tick(a.name), 0, "delay", pb::atoms(a.ms));
    run(3);
    EXPECT_EQ(g_log, (std::vector<std::string>{
                         "pass@0", "zero@0", "late@3.9000000953674316",
                         "pass@4", "edge@4", "tieB@5", "tieA@5",
                         "pass@8", "far@9"}));
    EXPECT_EQ(c.rt.now_ms(), 12.0);
}

TEST_F(Clocks, RearmReplacesUnsetAndFreeCancel)
{
    t_object *r = tick("rearm"), *u = tick("unset"), *f = tick("freed");
    c.rt.send(r, 0, "delay", pb::atoms(10));
    c.rt.send(r, 0, "delay", pb::atoms(2));
    c.rt.send(u, 0, "delay", pb::atoms(2));
    c.rt.send(u, 0, "stop", {});
    c.rt.send(f, 0, "delay", pb::atoms(2));
    c.drop(f);  // its destructor frees the pending clock
    run(4);
    EXPECT_EQ(g_log, (std::vector<std::string>{"pass@0", "rearm@2", "pass@4", "pass@8",
                                               "pass@12"}));
}

TEST_F(Clocks, ArmedMeanwhileAndFromPassesAndBetweenRuns)
{
    // Armed from a clock callback, due inside the same window: fires too.
    t_object *a = tick("a");
    c.rt.send(a, 0, "chain", pb::atoms(1));
    c.rt.send(a, 0, "delay", pb::atoms(5));
    // Delay 0 from inside block 2's pass: after that pass, at its time.
    t_object *p = c.make("p", "t_arm~", pb::atoms("p", 2));
    ASSERT_NE(p, nullptr);
    run(3);
    EXPECT_EQ(g_log, (std::vector<std::string>{"pass@0", "pass@4", "a@5", "a@6", "pass@8",
                                               "p@8"}));
    // Between runs the time is the next block's.
    g_log.clear();
    EXPECT_EQ(c.rt.now_ms(), 12.0);
    c.rt.send(a, 0, "delay", pb::atoms(0));
    c.rt.send(a, 0, "delay", pb::atoms(1));
    run(1);
    EXPECT_EQ(g_log, (std::vector<std::string>{"pass@12", "a@13"}));
    EXPECT_EQ(clock_gettimesince(10.0), 6.0);
}

// An object whose destructor forgets its clock: the runtime cancels the
// pending clock rather than call into the freed record.
t_clock *g_forgotten;
t_class *forget_class;
void *forget_new(t_symbol *name)
{
    auto *x = static_cast<tick_object *>(pd_new(forget_class));
    x->x_name = name;
    x->x_clock = g_forgotten = clock_new(x, PB_METHOD(tick_fire));
    return x;
}
void register_forget_class()
{
    if (forget_class) return;
    forget_class = class_new(gensym("t_forget"), PB_NEWMETHOD(forget_new), nullptr,
                             sizeof(tick_object), CLASS_DEFAULT, A_SYMBOL, A_NULL);
    class_addmethod(forget_class, PB_METHOD(tick_delay), gensym("delay"), A_FLOAT, A_NULL);
}

TEST_F(Clocks, AClockLeftArmedByADeletedObjectIsCancelled)
{
    register_forget_class();
    t_object *f = c.make("f", "t_forget", pb::atoms("f"));
    ASSERT_NE(f, nullptr);
    c.rt.send(f, 0, "delay", pb::atoms(2));
    c.drop(f);
    run(2);
    EXPECT_EQ(g_log, (std::vector<std::string>{"pass@0", "pass@4"}));
    ASSERT_FALSE(c.console.empty());
    EXPECT_EQ(c.console.back(),
              "error: t_forget: deleted with a clock still armed; the clock is cancelled");
    clock_free(g_forgotten);
}

TEST(ClockTimes, BlockStartsAreExactWhereTheRateAllows)
{
    // Whole-millisecond blocks: block k starts at exactly k * ms, so a clock
    // due then fires after that block's pass, not one block early.
    struct {
        float sr;
        int block;
        int k;  // a block whose start k * block / sr * 1000, computed
                // left to right, would round above the exact value
    } cases[] = {{48000, 48, 1001}, {44100, 441, 201}, {10, 1, 161}};
    register_tick_classes();
    for (auto &k : cases) {
        SCOPED_TRACE(std::to_string(k.block) + " at " + pbtest::num(k.sr));
        g_log.clear();
        Captured c{pb::Options{.sample_rate = k.sr, .block_size = k.block}};
        double ms = static_cast<double>(k.block) * 1000.0 / k.sr;
        double due = k.k * ms;
        c.rt.send(c.make("x", "t_tick", pb::atoms("x")), 0, "delay", pb::atoms(due));
        c.rt.run_blocks(k.k + 1, [&] {
            if (c.rt.blocks_run() + 1 >= static_cast<std::uint64_t>(k.k))
                g_log.push_back("pass@" + pbtest::num(c.rt.now_ms()));
        });
        EXPECT_EQ(g_log, (std::vector<std::string>{"pass@" + pbtest::num(due - ms),
                                                   "pass@" + pbtest::num(due),
                                                   "x@" + pbtest::num(due)}));
    }
}

}  // namespace
