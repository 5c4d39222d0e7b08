// dudi~ analysis throughput on white noise, reported as audio seconds
// analysed per CPU second for the whole object (x_realtime) and per input
// (x_realtime_per_input = x_realtime * inputs).
//
//   core      block intake and frame analysis (what the perform routine
//             runs), on an object built without the host; level: the
//             engines' instruction set (1 SSE2, 2 AVX2, 3 AVX-512; the
//             best available when the processor lacks it); rows: 1 the
//             rows engine for one buffer at AVX2 and above, 0 the
//             four-lane engine used before it; frames: 1 with the frame
//             state dudi_new gives an object (applications taken over
//             from frame to frame), 0 without it, as before it
//   powers    one buffer's powers alone, the same two engines
//   perform   the plug-in through the runtime: dudi_perform in the signal
//             chain, fed blocks of the given size
#include "tests/onset/core_fixture.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <random>

#ifdef PB_BENCH_RUNTIME
#include "host/runtime.hpp"
#endif

namespace {

constexpr int core_block = 64;  // samples per intake in the core runs
constexpr double sample_rate = 44100;
// Noise samples per input, cycled through block by block: few enough that
// the sources stay in the core's cache (128 KiB at 8 inputs), as a host's
// signal vectors do, so that the copies measured are the plug-in's own and
// not the benchmark's reads from memory.
constexpr int noise_len = 1 << 12;

std::vector<float> noise(int n, unsigned seed)
{
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(-0.5f, 0.5f);
    std::vector<float> v((size_t)n);
    for (float &x : v)
        x = u(rng);
    return v;
}

void rates(benchmark::State &state, int64_t samples, int ninputs)
{
    const double audio = (double)samples / sample_rate;
    state.counters["x_realtime"] = benchmark::Counter(audio, benchmark::Counter::kIsRate);
    state.counters["x_realtime_per_input"] =
        benchmark::Counter(audio * ninputs, benchmark::Counter::kIsRate);
}

void core(benchmark::State &state)
{
    const int N = (int)state.range(0), ninputs = (int)state.range(1);
    CoreObject o(N, 128, ninputs, 11, core_block,
                 dudi_buffer_samples(N, core_block));
    if (state.range(4))
        o.use_frames();
    const int level = dudi_plan_set_level(o.bank.bank.plan, (int)state.range(2));
    dudi_plan_set_rows(o.bank.bank.plan, (int)state.range(3));
    state.SetLabel("level " + std::to_string(level) +
                   (o.x.frames && dudi_frames_fit(o.x.frames, level) ? ", frames" : ""));
    std::vector<std::vector<float>> src;
    for (int i = 0; i < ninputs; i++)
        src.push_back(noise(noise_len, 1 + i));
    int64_t samples = 0;
    int pos = 0;
    for (auto _ : state) {
        for (int i = 0; i < ninputs; i++)
            o.inputs[i].signal = src[i].data() + pos;
        dudi_intake(&o.x, core_block, nullptr);
        pos = (pos + core_block) & (noise_len - 1);
        samples += core_block;
    }
    benchmark::DoNotOptimize(o.x.inputs[0].power[0]);
    rates(state, samples, ninputs);
}

// One buffer's powers at the defaults' bank geometry (a noise frame),
// engine 0 the four-lane engine, 1 the rows engine; audio seconds as if
// every buffer were a frame of the default hop of 128 samples.
void powers(benchmark::State &state)
{
    const int N = (int)state.range(0);
    CoreBank b(N, 11);
    dudi_plan_set_rows(b.bank.plan, (int)state.range(1));
    std::vector<float> buf = noise(N, 5);
    std::vector<float> out(11);
    int64_t frames = 0;
    for (auto _ : state) {
        dudi_bank_powers(&b.bank, 11, buf.data(), out.data());
        benchmark::DoNotOptimize(out.data());
        frames++;
    }
    rates(state, frames * 128, 1);
}
BENCHMARK(powers)->ArgNames({"npts", "engine"})
    ->Args({256, 0})->Args({256, 1})->Args({1024, 0})->Args({1024, 1});

#ifdef PB_BENCH_RUNTIME
// The noise a perform run feeds one input, cycled, held at the signal
// vector's offset within 64 bytes (placed at the first block): memcpy's
// string moves run many times slower here when the two addresses sit
// differently within 32 bytes, which made the feed a fifth of a run at
// blocks of 1,024 (the runtime's vectors are 16-byte aligned, the noise
// wherever malloc put it).
struct AlignedFeed {
    std::vector<float> store;  // the noise at base, with room to shift it
    std::vector<float> noise;  // noise_len samples, until placed
    float *base = nullptr;     // the placed noise; null before the first block
    int pos = 0;               // next sample to feed

    explicit AlignedFeed(std::vector<float> v)
        : store(v.size() + 16), noise(std::move(v)) {}

    void copy(t_sample *out, int n)
    {
        if (!base) {
            const uintptr_t gap = ((uintptr_t)out - (uintptr_t)store.data()) & 63;
            base = store.data() + gap / sizeof(float);
            std::memcpy(base, noise.data(), sizeof(float) * noise.size());
        }
        std::memcpy(out, base + pos, sizeof(float) * (size_t)n);
        pos = (pos + n) & (noise_len - 1);
    }
};

void perform(benchmark::State &state)
{
    const int N = (int)state.range(0), ninputs = (int)state.range(1);
    const int block = (int)state.range(2);
    pb::Runtime rt({.sample_rate = (float)sample_rate, .block_size = block});
    rt.add_plugin_dir(PB_PLUGIN_DIR);
    rt.set_console([](pb::ConsoleLevel, std::string_view, const void *) {});
    t_object *d = rt.create("dudi~", pb::atoms("-npts", N, "-nsigs", ninputs));
    if (!d) {
        state.SkipWithError("dudi~ did not load");
        return;
    }
    for (int i = 0; i < ninputs; i++) {
        auto feed = std::make_shared<AlignedFeed>(noise(noise_len, 1 + i));
        rt.feed(d, i, [feed](t_sample *out, int n) { feed->copy(out, n); });
    }
    rt.run_blocks(16);
    int64_t samples = 0;
    for (auto _ : state) {
        rt.run_blocks(16);
        samples += 16 * block;
    }
    rates(state, samples, ninputs);
}
BENCHMARK(perform)->ArgNames({"npts", "inputs", "block"})
    ->Args({256, 1, 64})->Args({256, 8, 64})->Args({1024, 1, 64})->Args({1024, 8, 64})
    ->Args({256, 1, 1024})->Args({1024, 1, 1024});
#endif

}  // namespace

BENCHMARK(core)->ArgNames({"npts", "inputs", "level", "rows", "frames"})
    ->Args({256, 1, 3, 1, 1})->Args({256, 1, 3, 0, 1})->Args({256, 8, 3, 1, 1})
    ->Args({256, 8, 3, 1, 0})->Args({1024, 1, 3, 1, 1})->Args({1024, 1, 3, 0, 1})
    ->Args({1024, 8, 3, 1, 1})->Args({1024, 8, 3, 1, 0})
    ->Args({256, 1, 1, 1, 1})->Args({1024, 1, 1, 1, 1});
