// Cost of the runtime itself: a signal pass over many trivial perform
// routines, and message delivery between objects.  The allocation counters
// show that a steady run allocates nothing per block.
#include "host/runtime.hpp"

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <new>
#include <vector>

// Every operator new in the process is counted, so the benchmarks can
// report allocations made per block or per message.
// (The array forms call these.)
static std::atomic<long> g_news{0};
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void *operator new(std::size_t n)
{
    g_news.fetch_add(1, std::memory_order_relaxed);
    if (void *p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void *p) noexcept { std::free(p); }
void operator delete(void *p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace {

// ---- a routine that does nothing, and a pass-through --------------------
struct nop_object {
    t_object x_obj;
    t_float x_f;     // held value of the signal inlet (copy~)
    t_outlet *x_out; // message outlet (relay)
};
t_class *nop_class, *copy_class, *relay_class;

t_int *nop_perform(t_int *w) { return w + 2; }
void nop_dsp(nop_object *x, t_signal **) { dsp_add(nop_perform, 1, x); }
void *nop_new(void) { return pd_new(nop_class); }

t_int *copy_perform(t_int *w)
{
    auto *in = reinterpret_cast<t_sample *>(w[1]);
    auto *out = reinterpret_cast<t_sample *>(w[2]);
    int n = static_cast<int>(w[3]);
    if (in != out)
        for (int i = 0; i < n; i++) out[i] = in[i];
    return w + 4;
}
void copy_dsp(nop_object *, t_signal **sp)
{
    dsp_add(copy_perform, 3, sp[0]->s_vec, sp[1]->s_vec, static_cast<t_int>(sp[0]->s_n));
}
void *copy_new(void)
{
    auto *x = static_cast<nop_object *>(pd_new(copy_class));
    outlet_new(&x->x_obj, &s_signal);
    return x;
}

// relay: a float in goes out unchanged.
void relay_float(nop_object *x, t_floatarg f) { outlet_float(x->x_out, f); }
void *relay_new(void)
{
    auto *x = static_cast<nop_object *>(pd_new(relay_class));
    x->x_out = outlet_new(&x->x_obj, &s_float);
    return x;
}

void setup()
{
    if (nop_class) return;
    nop_class = class_new(gensym("b_nop~"), PB_NEWMETHOD(nop_new), nullptr,
                          sizeof(nop_object), CLASS_DEFAULT, A_NULL);
    class_addmethod(nop_class, PB_METHOD(nop_dsp), gensym("dsp"), A_CANT, A_NULL);
    copy_class = class_new(gensym("b_copy~"), PB_NEWMETHOD(copy_new), nullptr,
                           sizeof(nop_object), CLASS_DEFAULT, A_NULL);
    CLASS_MAINSIGNALIN(copy_class, nop_object, x_f);
    class_addmethod(copy_class, PB_METHOD(copy_dsp), gensym("dsp"), A_CANT, A_NULL);
    relay_class = class_new(gensym("b_relay"), PB_NEWMETHOD(relay_new), nullptr,
                            sizeof(nop_object), CLASS_DEFAULT, A_NULL);
    class_addfloat(relay_class, PB_METHOD(relay_float));
}

// Allocations per iteration (per: "block" or "send"), allocations inside
// perform routines, and the time per item (item: its counter's name) for n
// items an iteration.
void report(benchmark::State &state, long news, std::uint64_t perform_allocs,
            const char *per, const char *item, int n)
{
    state.counters[std::string("news_per_") + per] =
        benchmark::Counter(static_cast<double>(news) / static_cast<double>(state.iterations()));
    state.counters["perform_allocs"] = static_cast<double>(perform_allocs);
    state.counters[item] = benchmark::Counter(
        static_cast<double>(state.iterations()) * n,
        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// One signal pass over N objects whose routine does nothing: the time per
// routine is the runtime's overhead for it.
void BM_PassNopRoutines(benchmark::State &state)
{
    setup();
    const int n = static_cast<int>(state.range(0));
    pb::Runtime rt({.sample_rate = 44100, .block_size = 64});
    std::vector<t_object *> objs;
    for (int i = 0; i < n; i++) objs.push_back(rt.create("b_nop~"));
    rt.run_blocks(2);  // builds the chain
    pb::memory::clear();
    long before = g_news.load();
    for (auto _ : state) rt.run_blocks(1);
    report(state, g_news.load() - before, pb::memory::perform_allocations(), "block", "per_routine", n);
}
BENCHMARK(BM_PassNopRoutines)->Arg(1)->Arg(10)->Arg(100)->Arg(1000);

// A connected chain of N pass-through objects (64 samples each): outputs
// take their input's memory, so each routine is a call and a pointer test.
void BM_PassCopyChain(benchmark::State &state)
{
    setup();
    const int n = static_cast<int>(state.range(0));
    pb::Runtime rt({.sample_rate = 44100, .block_size = 64, .share_buffers = state.range(1) != 0});
    std::vector<t_object *> objs;
    for (int i = 0; i < n; i++) {
        objs.push_back(rt.create("b_copy~"));
        if (i > 0) rt.connect(objs[i - 1], 0, objs[i], 0);
    }
    rt.feed(objs[0], 0, [](t_sample *out, int len) {
        for (int i = 0; i < len; i++) out[i] = 0.5f;
    });
    rt.run_blocks(2);
    pb::memory::clear();
    long before = g_news.load();
    for (auto _ : state) rt.run_blocks(1);
    report(state, g_news.load() - before, pb::memory::perform_allocations(), "block", "per_routine", n);
}
BENCHMARK(BM_PassCopyChain)->Args({100, 1})->Args({100, 0});

// A float sent into a row of N relays: one delivery per hop, each also
// seen by the outlet hook when one is set.  (Long rows nest deeply, and
// returns from deep nesting cost more than the calls themselves.)
void BM_MessageHops(benchmark::State &state)
{
    setup();
    const int n = static_cast<int>(state.range(0));
    pb::Runtime rt;
    if (state.range(1)) rt.set_outlet_hook([](t_object *, int, t_symbol *, int, const t_atom *) {});
    std::vector<t_object *> objs;
    for (int i = 0; i < n; i++) {
        objs.push_back(rt.create("b_relay"));
        if (i > 0) rt.connect(objs[i - 1], 0, objs[i], 0);
    }
    long before = g_news.load();
    float f = 0;
    for (auto _ : state) rt.send_float(objs[0], 0, f += 1);
    report(state, g_news.load() - before, 0, "send", "per_hop", n);
}
BENCHMARK(BM_MessageHops)->Args({1, 0})->Args({4, 0})->Args({4, 1})->Args({100, 0});

// One float out of an outlet with N connections to relays that end there
// (fan-out without nesting).
void BM_MessageFanOut(benchmark::State &state)
{
    setup();
    const int n = static_cast<int>(state.range(0));
    pb::Runtime rt;
    t_object *head = rt.create("b_relay");
    for (int i = 0; i < n; i++) rt.connect(head, 0, rt.create("b_relay"), 0);
    long before = g_news.load();
    float f = 0;
    for (auto _ : state) rt.send_float(head, 0, f += 1);
    report(state, g_news.load() - before, 0, "send", "per_connection", n);
}
BENCHMARK(BM_MessageFanOut)->Arg(16);

// Deleting N relays connected in a row, oldest first (each deletion detaches
// a connection each way): the time per deletion stays flat as N grows.
void BM_DeleteObjects(benchmark::State &state)
{
    setup();
    const int n = static_cast<int>(state.range(0));
    for (auto _ : state) {
        state.PauseTiming();
        auto rt = std::make_unique<pb::Runtime>();
        std::vector<t_object *> objs;
        objs.reserve(static_cast<std::size_t>(n));
        for (int i = 0; i < n; i++) {
            objs.push_back(rt->create("b_relay"));
            if (i > 0) rt->connect(objs[i - 1], 0, objs[i], 0);
        }
        state.ResumeTiming();
        for (t_object *o : objs) rt->destroy(o);
        state.PauseTiming();
        rt.reset();
        state.ResumeTiming();
    }
    state.counters["per_delete"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * n,
        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_DeleteObjects)->Arg(1000)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace
