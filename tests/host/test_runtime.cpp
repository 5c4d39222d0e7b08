// The runtime driven through its embedding API with small classes of the
// test's own, registered directly with class_new.
#include "host/runtime.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// A gain: signal in, signal out, out = in * gain.
struct gain_object {
    t_object x_obj;
    t_float x_in;    // held value of the signal inlet
    t_float x_gain;  // factor
};
// Null until setup_gain registers the class; the pointer then serves the whole process.
t_class *gain_class;

t_int *gain_perform(t_int *w)
{
    auto *x = reinterpret_cast<gain_object *>(w[1]);
    auto *in = reinterpret_cast<t_sample *>(w[2]);
    auto *out = reinterpret_cast<t_sample *>(w[3]);
    int n = static_cast<int>(w[4]);
    for (int i = 0; i < n; i++) out[i] = in[i] * x->x_gain;
    // Steps over the routine's own slot w[0] and its four arguments to reach the next routine in
    // the chain.
    return w + 5;
}
void gain_dsp(gain_object *x, t_signal **sp)
{
    // The order here fixes what gain_perform reads as w[1] to w[4], and the count 4 must agree
    // with its return of w + 5.
    dsp_add(gain_perform, 4, x, sp[0]->s_vec, sp[1]->s_vec, (t_int)sp[0]->s_n);
}
void *gain_new(t_floatarg g)
{
    auto *x = static_cast<gain_object *>(pd_new(gain_class));
    x->x_gain = g;
    // This signal outlet is what gives gain_dsp its sp[1].
    outlet_new(&x->x_obj, &s_signal);
    return x;
}
void gain_set(gain_object *x, t_floatarg g) { x->x_gain = g; }

void setup_gain()
{
    if (gain_class) return;
    gain_class = class_new(gensym("test_gain~"), PB_NEWMETHOD(gain_new), nullptr,
                           sizeof(gain_object), CLASS_DEFAULT, A_DEFFLOAT,
                           A_NULL);
    CLASS_MAINSIGNALIN(gain_class, gain_object, x_in);
    class_addmethod(gain_class, PB_METHOD(gain_dsp), gensym("dsp"), A_CANT,
                    A_NULL);
    class_addmethod(gain_class, PB_METHOD(gain_set), gensym("set"), A_FLOAT,
                    A_NULL);
}

TEST(Runtime, SmokeSignalAndMessages)
{
    setup_gain();
    // A block of 4 samples at 1000 Hz lasts 4 ms of logical time.
    pb::Runtime rt({.sample_rate = 1000, .block_size = 4});
    std::vector<std::string> lines;
    rt.set_console([&](pb::ConsoleLevel, std::string_view t, const void *) {
        lines.emplace_back(t);
    });
    t_object *g = rt.create("test_gain~", pb::atoms(2));
    ASSERT_NE(g, nullptr);
    // Each block gets the ramp 0 1 2 3.
    rt.feed(g, 0, [](t_sample *out, int n) {
        for (int i = 0; i < n; i++) out[i] = static_cast<float>(i);
    });
    rt.run_blocks(1);
    const t_sample *o = rt.signal_out(g, 0);
    ASSERT_NE(o, nullptr);
    // Sample 3 of the ramp times the creation argument 2.
    EXPECT_EQ(o[3], 6.0f);
    rt.send(g, 0, "set", pb::atoms(3));
    rt.run_blocks(1);
    // Sample 2 times the new factor 3; the old factor would have given 4.
    EXPECT_EQ(rt.signal_out(g, 0)[2], 6.0f);
    // Two blocks of 4 ms each.
    EXPECT_DOUBLE_EQ(rt.now_ms(), 8.0);
    rt.send(g, 0, "nosuch");
    // Exactly one line also shows that creation, the feed and the known "set" message printed
    // nothing.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "test_gain~: no method for 'nosuch'");
}

}  // namespace
