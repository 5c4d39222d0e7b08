// A run where nothing changes allocates nothing per block: feeds, probes,
// a fan-in sum, held floats and a clock re-armed from every pass.  Every
// operator new of the process is counted.
#include "host/runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <new>

// Counts heap requests by replacing the global operator new for the whole program, then checks
// that a running signal graph makes none. Each object adds its two inputs and re-arms a clock from
// its perform routine; the clock's callback sends a list to the outlet hook. Two objects feed one
// inlet of a third. A few blocks run first, the counter is read, and 500 further blocks must leave
// it unchanged. Direct calls to malloc are not counted here.
static std::atomic<long> g_news{0};
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void *operator new(std::size_t n)
{
    g_news.fetch_add(1, std::memory_order_relaxed);
    // malloc(0) may return null, which would be taken for a failure, so a zero request asks for
    // one byte.
    if (void *p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
// Memory from the replaced operator new comes from malloc, so it has to go back through free.
void operator delete(void *p) noexcept { std::free(p); }
void operator delete(void *p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace {

struct busy_object {
    t_object x_obj;
    t_float x_f;       // held value of the first inlet
    t_clock *x_clock;  // armed with delay 0 from every pass
    t_outlet *x_msg;   // what the clock sends
    int x_ticks;       // clock callbacks so far
};
t_class *busy_class;

t_int *busy_perform(t_int *w)
{
    auto *x = reinterpret_cast<busy_object *>(w[1]);
    auto *in0 = reinterpret_cast<t_sample *>(w[2]);
    auto *in1 = reinterpret_cast<t_sample *>(w[3]);
    auto *out = reinterpret_cast<t_sample *>(w[4]);
    int n = static_cast<int>(w[5]);
    for (int i = 0; i < n; i++) out[i] = in0[i] + in1[i];
    clock_delay(x->x_clock, 0);
    // Skips the routine's slot and the five arguments given in busy_dsp.
    return w + 6;
}
void busy_dsp(busy_object *x, t_signal **sp)
{
    dsp_add(busy_perform, 5, x, sp[0]->s_vec, sp[1]->s_vec, sp[2]->s_vec,
            static_cast<t_int>(sp[0]->s_n));
}
void busy_tick(busy_object *x)
{
    // The list is built on the stack, so the callback itself asks for no heap memory.
    t_atom a[2];
    SETFLOAT(&a[0], static_cast<t_float>(++x->x_ticks));
    SETSYMBOL(&a[1], &s_bang);
    outlet_list(x->x_msg, &s_list, 2, a);
}
void *busy_new(void)
{
    auto *x = static_cast<busy_object *>(pd_new(busy_class));
    // Adds the second signal inlet, so sp[0] and sp[1] are the inputs and sp[2] the output.
    inlet_new(&x->x_obj, &x->x_obj, &s_signal, &s_signal);
    outlet_new(&x->x_obj, &s_signal);
    x->x_msg = outlet_new(&x->x_obj, &s_list);
    x->x_clock = clock_new(x, PB_METHOD(busy_tick));
    return x;
}
void busy_free(busy_object *x) { clock_free(x->x_clock); }

TEST(Steady, NothingAllocatedPerBlock)
{
    busy_class = class_new(gensym("t_busy~"), PB_NEWMETHOD(busy_new), PB_METHOD(busy_free),
                           sizeof(busy_object), CLASS_DEFAULT, A_NULL);
    CLASS_MAINSIGNALIN(busy_class, busy_object, x_f);
    class_addmethod(busy_class, PB_METHOD(busy_dsp), gensym("dsp"), A_CANT, A_NULL);

    pb::Runtime rt({.sample_rate = 44100, .block_size = 64});
    long heard = 0;
    rt.set_outlet_hook([&](t_object *, int, t_symbol *, int, const t_atom *) { heard++; });
    t_object *a = rt.create("t_busy~"), *b = rt.create("t_busy~"), *c = rt.create("t_busy~");
    ASSERT_TRUE(rt.connect(a, 0, c, 1));
    ASSERT_TRUE(rt.connect(b, 0, c, 1));
    rt.feed(a, 1, [](t_sample *out, int n) {
        for (int i = 0; i < n; i++) out[i] = 1;
    });
    rt.send_float(b, 0, 2);
    float probe = 0;
    // Made once, ahead of the count, because building a std::function may itself allocate.
    const std::function<void()> after_pass = [&] { probe = rt.signal_out(c, 0)[0]; };
    // These blocks let first-time allocations happen before the counter is read.
    rt.run_blocks(4, after_pass);
    long before = g_news.load();
    rt.run_blocks(500, after_pass);
    EXPECT_EQ(g_news.load() - before, 0);
    // Object a gives 0 + 1 and b gives 2 + 0; their sum 3 arrives at c's second inlet, and its
    // first adds 0.
    EXPECT_EQ(probe, 3.0f);
    // One list per object and pass: 3 objects over 4 + 500 blocks.
    EXPECT_EQ(heard, 3 * 504);
    EXPECT_EQ(pb::memory::perform_allocations(), 0u);
}

}  // namespace
