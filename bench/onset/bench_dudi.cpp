// dudi~ analysis throughput: the perform routine's work (block intake and
// frame analysis) on white noise, reported as audio seconds analysed per CPU
// second, for the whole object and per input.
#include "tests/onset/core_fixture.h"

#include <benchmark/benchmark.h>

#include <random>

namespace {

constexpr int block = 64;
constexpr double sample_rate = 44100;

void intake(benchmark::State &state)
{
    const int N = (int)state.range(0), ninputs = (int)state.range(1);
    CoreObject o(N, 128, ninputs, 11, block);
    std::mt19937 rng(1);
    std::uniform_real_distribution<float> u(-0.5f, 0.5f);
    for (auto &s : o.sig)
        for (float &v : s)
            v = u(rng);
    int64_t samples = 0;
    for (auto _ : state) {
        dudi_intake(&o.x, block, nullptr);
        samples += block;
    }
    benchmark::DoNotOptimize(o.x.inputs[0].filters[0].power);
    const double audio = (double)samples / sample_rate;
    state.counters["x_realtime"] = benchmark::Counter(audio, benchmark::Counter::kIsRate);
    state.counters["x_realtime_per_input"] =
        benchmark::Counter(audio * ninputs, benchmark::Counter::kIsRate);
}

}  // namespace

BENCHMARK(intake)->ArgNames({"npts", "inputs"})
    ->Args({256, 1})->Args({256, 8})->Args({1024, 1})->Args({1024, 8});
