// Cost per sample of the loop~ and nudge~ perform routines and cost per
// stored entry of a choice query, each called directly (no host).
#include "chooser/choice_core.h"
#include "loopphase/loop_tilde.h"
#include "shifter/nudge_tilde.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

namespace {

// A counter of seconds per item processed (shown with an SI prefix: n, p).
void per_item(benchmark::State &state, const char *name, double items)
{
    state.counters[name] = benchmark::Counter(
        items, benchmark::Counter::kIsIterationInvariantRate |
                   benchmark::Counter::kInvert);
}

// Args: block length, shift, output in the input's memory (0/1).
void BM_NudgePerform(benchmark::State &state)
{
    const int n = (int)state.range(0);
    const int s = nudge_tilde_clamp((int)state.range(1), n);
    const bool shared = state.range(2) != 0;
    std::vector<float> in(n), own(n);
    for (int i = 0; i < n; i++)
        in[i] = (float)i;
    float *out = shared ? in.data() : own.data();
    t_int w[5];
    t_perfroutine routine;
    if (s >= 0) {
        w[1] = (t_int)in.data(), w[2] = (t_int)out, w[3] = n, w[4] = s;
        routine = nudge_tilde_perform_left;
    } else {
        w[1] = (t_int)(in.data() + n), w[2] = (t_int)(out + n), w[3] = n;
        w[4] = -s;
        routine = nudge_tilde_perform_right;
    }
    for (auto _ : state) {
        routine(w);
        benchmark::DoNotOptimize(in.data());
        benchmark::DoNotOptimize(own.data());
        benchmark::ClobberMemory();
    }
    per_item(state, "per_sample", n);
}
BENCHMARK(BM_NudgePerform)
    ->ArgNames({"n", "shift", "shared"})
    ->Args({64, 3, 0})
    ->Args({64, 3, 1})
    ->Args({64, -3, 0})
    ->Args({64, -3, 1})
    ->Args({1024, 17, 0})
    ->Args({1024, -17, 1});

// Args: block length.  Speed 1 over a 1000-sample window, wrapping within
// the run so the latch path is included.
void BM_LoopPerform(benchmark::State &state)
{
    const int n = (int)state.range(0);
    std::vector<float> speed(n, 1.0f), window(n, 1000.0f), phase(n), size(n);
    loop_tilde_state st{0.0, 1.0f, 1.0f, 1};
    t_int w[7] = {0,
                  (t_int)&st,
                  (t_int)speed.data(),
                  (t_int)window.data(),
                  (t_int)phase.data(),
                  (t_int)size.data(),
                  n};
    for (auto _ : state) {
        loop_tilde_perform(w);
        benchmark::DoNotOptimize(phase.data());
        benchmark::ClobberMemory();
    }
    per_item(state, "per_sample", n);
}
BENCHMARK(BM_LoopPerform)->ArgName("n")->Arg(64)->Arg(1024);

// Args: stored entries, age weighting (0/1).  The ages are left as the
// queries make them, as in use.
void BM_ChoiceQuery(benchmark::State &state)
{
    const int n = (int)state.range(0);
    const int avoid = (int)state.range(1);
    std::vector<choice_entry> es(n);
    unsigned r = 12345;
    for (choice_entry &e : es) {
        e.age = 2.0f;
        for (float &x : e.weights) {
            r = r * 1664525u + 1013904223u;
            x = (float)(r >> 8) / 16777216.0f;
        }
        choice_normalise(e.weights);
    }
    const float q[CHOICE_NWEIGHTS] = {1, 0.5f, 0.25f, 0, 0.1f,
                                      0.7f, 0.3f, 0.9f, 0.2f, 0.4f};
    for (auto _ : state) {
        const int best = choice_best(es.data(), n, q, avoid);
        if (best >= 0)
            choice_age(es.data(), n, best);
        benchmark::DoNotOptimize(best);
    }
    per_item(state, "per_entry", n);
}
BENCHMARK(BM_ChoiceQuery)
    ->ArgNames({"entries", "avoid"})
    ->Args({10, 0})
    ->Args({10, 1})
    ->Args({100000, 0})
    ->Args({100000, 1});

}  // namespace
