// The signal chain: order, fan-in sums, held floats and zeros, feeds, shared
// (in-place) outputs and rebuilds.
#include "fixture.hpp"

#include <gtest/gtest.h>

#include <map>

using pbtest::Captured;

namespace {

struct sig_object {
    t_object x_obj;
    t_float x_f;     // held value of the first signal inlet
    t_float x_base;  // src~: the ramp's first value
    int x_id;        // number written to the perform log
};
t_class *src_class, *add_class;

std::map<const void *, std::vector<t_sample *>> g_vecs;  // vectors at dsp
std::map<const void *, int> g_dsp_calls;
int g_order[64];
int g_order_n;

void note_order(int id)
{
    if (g_order_n < 64) g_order[g_order_n++] = id;
}

// src~: out[i] = base + i
t_int *src_perform(t_int *w)
{
    auto *x = reinterpret_cast<sig_object *>(w[1]);
    auto *out = reinterpret_cast<t_sample *>(w[2]);
    int n = static_cast<int>(w[3]);
    note_order(x->x_id);
    for (int i = 0; i < n; i++) out[i] = x->x_base + static_cast<float>(i);
    return w + 4;
}
void src_dsp(sig_object *x, t_signal **sp)
{
    g_dsp_calls[x]++;
    g_vecs[x] = {sp[0]->s_vec};
    EXPECT_EQ(sp[0]->s_sr, sys_getsr());
    dsp_add(src_perform, 3, x, sp[0]->s_vec, static_cast<t_int>(sp[0]->s_n));
}
void *src_new(t_floatarg base, t_floatarg id)
{
    auto *x = static_cast<sig_object *>(pd_new(src_class));
    x->x_base = base;
    x->x_id = static_cast<int>(id);
    outlet_new(&x->x_obj, &s_signal);
    return x;
}

// add~: out = in0 + in1 (safe when out shares an input's memory)
t_int *add_perform(t_int *w)
{
    auto *x = reinterpret_cast<sig_object *>(w[1]);
    auto *in0 = reinterpret_cast<t_sample *>(w[2]);
    auto *in1 = reinterpret_cast<t_sample *>(w[3]);
    auto *out = reinterpret_cast<t_sample *>(w[4]);
    int n = static_cast<int>(w[5]);
    note_order(x->x_id);
    for (int i = 0; i < n; i++) out[i] = in0[i] + in1[i];
    return w + 6;
}
void add_dsp(sig_object *x, t_signal **sp)
{
    g_dsp_calls[x]++;
    g_vecs[x] = {sp[0]->s_vec, sp[1]->s_vec, sp[2]->s_vec};
    dsp_add(add_perform, 5, x, sp[0]->s_vec, sp[1]->s_vec, sp[2]->s_vec,
            static_cast<t_int>(sp[0]->s_n));
}
void *add_new(t_floatarg id)
{
    auto *x = static_cast<sig_object *>(pd_new(add_class));
    x->x_id = static_cast<int>(id);
    inlet_new(&x->x_obj, &x->x_obj, &s_signal, &s_signal);
    outlet_new(&x->x_obj, &s_signal);
    return x;
}

class Chain : public ::testing::Test {
  protected:
    void SetUp() override
    {
        if (!src_class) {
            src_class = class_new(gensym("t_src~"), PB_NEWMETHOD(src_new), nullptr,
                                  sizeof(sig_object), CLASS_DEFAULT, A_DEFFLOAT,
                                  A_DEFFLOAT, A_NULL);
            class_addmethod(src_class, PB_METHOD(src_dsp), gensym("dsp"), A_CANT, A_NULL);
            add_class = class_new(gensym("t_add~"), PB_NEWMETHOD(add_new), nullptr,
                                  sizeof(sig_object), CLASS_DEFAULT, A_DEFFLOAT, A_NULL);
            CLASS_MAINSIGNALIN(add_class, sig_object, x_f);
            class_addmethod(add_class, PB_METHOD(add_dsp), gensym("dsp"), A_CANT, A_NULL);
        }
        g_vecs.clear();
        g_dsp_calls.clear();
        g_order_n = 0;
    }
    std::vector<float> out(t_object *o, int outlet = 0)
    {
        const t_sample *v = c.rt.signal_out(o, outlet);
        return std::vector<float>(v, v + c.rt.block_size());
    }
    Captured c{pb::Options{.sample_rate = 1000, .block_size = 4}};
};

TEST_F(Chain, SortedByConnectionsNotCreation)
{
    // Created downstream first: add2 <- add1 <- src.
    t_object *add2 = c.make("add2", "t_add~", pb::atoms(3));
    t_object *add1 = c.make("add1", "t_add~", pb::atoms(2));
    t_object *src = c.make("src", "t_src~", pb::atoms(10, 1));
    ASSERT_TRUE(c.rt.connect(add1, 0, add2, 1));
    ASSERT_TRUE(c.rt.connect(src, 0, add1, 0));
    c.rt.send_float(add2, 0, 100);  // held first inlet of add2
    c.rt.run_blocks(1);
    EXPECT_EQ(std::vector<int>(g_order, g_order + g_order_n), (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(out(add2), (std::vector<float>{110, 111, 112, 113}));
    // There is no inlet 2, and a number cannot reach a second signal inlet.
    EXPECT_FALSE(c.rt.connect(src, 0, add1, 2));
    c.console.clear();
    c.rt.send_float(add2, 1, 5);
    EXPECT_EQ(c.console.size(), 1u);
}

TEST_F(Chain, FanInSumsInConnectionOrderPlusFeed)
{
    // Sources are created in one order and connected in another; float
    // addition is not associative, so the order shows in the result.
    t_object *a = c.make("a", "t_src~", pb::atoms(-1e8, 1));
    t_object *b = c.make("b", "t_src~", pb::atoms(1, 2));
    t_object *big = c.make("c", "t_src~", pb::atoms(1e8, 3));
    t_object *sum = c.make("sum", "t_add~", pb::atoms(4));
    ASSERT_TRUE(c.rt.connect(big, 0, sum, 0));
    ASSERT_TRUE(c.rt.connect(a, 0, sum, 0));
    ASSERT_TRUE(c.rt.connect(b, 0, sum, 0));
    c.rt.run_blocks(1);
    // (1e8 + -1e8) + (1 + i); in creation order the 1 + i would be lost.
    EXPECT_EQ(out(sum), (std::vector<float>{1, 2, 3, 4}));
    // A feed adds to the connections, after them.
    c.rt.feed(sum, 1, [](t_sample *v, int n) {
        for (int i = 0; i < n; i++) v[i] = 0.5f;
    });
    c.rt.run_blocks(1);
    EXPECT_EQ(out(sum), (std::vector<float>{1.5, 2.5, 3.5, 4.5}));
    c.rt.feed(sum, 0, [](t_sample *v, int n) {
        for (int i = 0; i < n; i++) v[i] = 1e8f;
    });
    c.rt.run_blocks(1);
    // ((1 + i) + 1e8) + 0.5 rounds away the small terms.
    EXPECT_EQ(out(sum), (std::vector<float>{1e8f, 1e8f, 1e8f, 1e8f}));
}

TEST_F(Chain, HeldFloatAndZerosWhenUnconnected)
{
    t_object *add = c.make("add", "t_add~", pb::atoms(1));
    c.rt.run_blocks(1);
    EXPECT_EQ(out(add), (std::vector<float>{0, 0, 0, 0}));
    c.rt.send_float(add, 0, 2.5f);
    c.rt.run_blocks(1);
    EXPECT_EQ(out(add), (std::vector<float>{2.5, 2.5, 2.5, 2.5}));
    c.rt.send_list(add, 0, pb::atoms(-1));
    c.rt.run_blocks(1);
    EXPECT_EQ(out(add), (std::vector<float>{-1, -1, -1, -1}));
    // A connection replaces the held value; it returns on disconnecting.
    t_object *src = c.make("src", "t_src~", pb::atoms(0, 2));
    ASSERT_TRUE(c.rt.connect(src, 0, add, 0));
    c.rt.run_blocks(1);
    EXPECT_EQ(out(add), (std::vector<float>{0, 1, 2, 3}));
    ASSERT_TRUE(c.rt.disconnect(src, 0, add, 0));
    c.rt.run_blocks(1);
    EXPECT_EQ(out(add), (std::vector<float>{-1, -1, -1, -1}));
}

TEST_F(Chain, SharedOutputsWhereTheGraphAllows)
{
    for (bool share : {true, false}) {
        SCOPED_TRACE(share ? "shared" : "separate");
        c.rt.set_share_buffers(share);
        t_object *src = c.make("src", "t_src~", pb::atoms(1, 1));
        t_object *add = c.make("add", "t_add~", pb::atoms(2));
        t_object *tail = c.make("tail", "t_add~", pb::atoms(3));
        ASSERT_TRUE(c.rt.connect(src, 0, add, 0));
        ASSERT_TRUE(c.rt.connect(add, 0, tail, 0));
        ASSERT_TRUE(c.rt.connect(add, 0, tail, 1));  // add's output is read twice
        c.rt.run_blocks(1);
        auto &va = g_vecs[add];
        auto &vt = g_vecs[tail];
        // add's output may take src's memory (src has one reader); tail's
        // inputs both read add's output, so its output cannot share it.
        EXPECT_EQ(va[2] == va[0], share);
        EXPECT_NE(vt[2], vt[0]);
        EXPECT_NE(vt[2], vt[1]);
        EXPECT_EQ(out(tail), (std::vector<float>{2, 4, 6, 8}));
        // An outlet read from outside keeps its own memory from the next
        // rebuild on, so it still holds src's samples after the pass.
        c.rt.signal_out(src, 0);
        c.rt.run_blocks(1);
        EXPECT_NE(g_vecs[add][2], g_vecs[add][0]);
        EXPECT_EQ(out(src), (std::vector<float>{1, 2, 3, 4}));
        for (t_object *o : {tail, add, src}) c.drop(o);
    }
}

TEST_F(Chain, RebuildsOnlyOnChangeAndSurvivesLoopsAndDeletes)
{
    t_object *src = c.make("src", "t_src~", pb::atoms(1, 1));
    t_object *add = c.make("add", "t_add~", pb::atoms(2));
    ASSERT_TRUE(c.rt.connect(src, 0, add, 1));
    c.rt.run_blocks(3);
    EXPECT_EQ(g_dsp_calls[add], 1);
    EXPECT_EQ(c.rt.blocks_run(), 3u);
    c.rt.send_float(add, 0, 1);  // messages do not touch the chain
    c.rt.run_blocks(1);
    EXPECT_EQ(g_dsp_calls[add], 1);
    // A loop leaves its objects out with an error; the rest still runs.
    t_object *l1 = c.make("l1", "t_add~", pb::atoms(5));
    t_object *l2 = c.make("l2", "t_add~", pb::atoms(6));
    ASSERT_TRUE(c.rt.connect(l1, 0, l2, 0));
    ASSERT_TRUE(c.rt.connect(l2, 0, l1, 0));
    c.console.clear();
    c.rt.run_blocks(1);
    EXPECT_EQ(c.console, std::vector<std::string>{
                             "error: signal loop: these objects are left out of the chain: "
                             "t_add~ t_add~"});
    EXPECT_EQ(g_dsp_calls[add], 2);
    EXPECT_EQ(out(add), (std::vector<float>{2, 3, 4, 5}));
    // Deleting the source leaves zeros at add's right inlet.
    c.drop(src);
    c.rt.run_blocks(1);
    EXPECT_EQ(out(add), (std::vector<float>{1, 1, 1, 1}));
}

}  // namespace

namespace {

// Plug-in mistakes found as early as possible: a dsp method bound as a
// message is refused when bound, and a signal class left without a dsp
// method is named once at the chain's build instead of outputting zeros
// without a word.
struct nodsp_object {
    t_object x_obj;
};
t_class *nodsp_class;
void nodsp_dsp(nodsp_object *, t_signal **) {}
void *nodsp_new(void)
{
    auto *x = static_cast<nodsp_object *>(pd_new(nodsp_class));
    outlet_new(&x->x_obj, &s_signal);
    return x;
}

TEST(ChainMistakes, DspNotBoundAsCantAndSignalClassWithoutDsp)
{
    Captured c;
    c.console.clear();
    if (!nodsp_class) {
        Captured quiet;  // the binding's console line goes to this runtime
        pb::Runtime::Scope scope(quiet.rt);
        nodsp_class = class_new(gensym("t_nodsp~"), PB_NEWMETHOD(nodsp_new), nullptr,
                                sizeof(nodsp_object), CLASS_DEFAULT, A_NULL);
        class_addmethod(nodsp_class, PB_METHOD(nodsp_dsp), gensym("dsp"), A_NULL);
        EXPECT_EQ(quiet.console,
                  std::vector<std::string>{
                      "error: t_nodsp~: method 'dsp' must be bound with A_CANT (it is called "
                      "with the signals, never by a message); not bound"});
    }
    t_object *a = c.make("a", "t_nodsp~"), *b = c.make("b", "t_nodsp~");
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    c.rt.send(a, 0, "dsp");
    c.rt.run_blocks(2);
    c.rt.rebuild();
    EXPECT_EQ(c.console, (std::vector<std::string>{
                             "error: t_nodsp~: no method for 'dsp'",
                             "error: t_nodsp~: a signal class without a \"dsp\" method: its "
                             "objects are left out of the chain and their signal outlets "
                             "stay zero"}));
    EXPECT_EQ(c.rt.signal_out(b, 0)[0], 0.0f);
}

}  // namespace
