// Cost of the pique peak search per examined bin (bins 2 .. N/2 - 4), for N
// from 256 to 65536, with the fit test off and on.  The spectra are FFTs,
// made once per size, of
//   - "tones": eight sinusoids between bins over white noise 60 dB down
//     (the use pique is made for), and
//   - "noise": white noise alone, where a fifth of the bins are candidates
//     and every one of them costs the trigonometric calls.
// The limit never stops the scan.  "tones_words" runs the "tones" spectra
// laid out as the plug-in sees host arrays: one float per 8-byte word.  The
// "_by_bin" runs take the one-bin-at-a-time scan (pique_search_by_bin),
// which the block search replaces where the processor has AVX2.
#include "peaks/peaksearch.h"

#include <benchmark/benchmark.h>
#include <fftw3.h>

#include <cmath>
#include <random>
#include <vector>

namespace {

struct Input {
    int n;
    std::vector<float> re, im;
};

Input make_input(int n, bool tones)
{
    std::mt19937 rng(1234 + n);
    std::normal_distribution<float> noise(0.0f, 1.0f);
    std::uniform_real_distribution<double> uni(0.0, 1.0);
    float *x = fftwf_alloc_real(n);
    fftwf_complex *y = fftwf_alloc_complex(n / 2 + 1);
    fftwf_plan plan = fftwf_plan_dft_r2c_1d(n, x, y, FFTW_ESTIMATE);
    for (int t = 0; t < n; t++)
        x[t] = tones ? 1e-3f * noise(rng) : noise(rng);
    if (tones) {
        for (int j = 0; j < 8; j++) {
            double bin = 4.0 + uni(rng) * (n / 2 - 10);
            double amp = 0.1 + 0.9 * uni(rng), ph = 6.283 * uni(rng);
            for (int t = 0; t < n; t++)
                x[t] += (float)(amp * std::cos(2.0 * M_PI * bin * t / n + ph));
        }
    }
    fftwf_execute(plan);
    Input in{n, std::vector<float>(n, 0.0f), std::vector<float>(n, 0.0f)};
    for (int k = 0; k <= n / 2; k++) {
        in.re[k] = y[k][0];
        in.im[k] = y[k][1];
    }
    fftwf_destroy_plan(plan);
    fftwf_free(x);
    fftwf_free(y);
    return in;
}

struct Word {
    float f;
    float pad;
};

void run(benchmark::State &state, bool tones, bool words = false, bool by_bin = false)
{
    const int n = (int)state.range(0);
    const float errthresh = state.range(1) ? 0.01f : 0.0f;
    Input in = make_input(n, tones);
    std::vector<Word> wre(n), wim(n);
    for (int k = 0; k < n; k++) {
        wre[k].f = in.re[k];
        wim[k].f = in.im[k];
    }
    const pique_floats sre = words ? pique_floats{wre.data(), sizeof(Word)}
                                   : pique_floats{in.re.data(), sizeof(float)};
    const pique_floats sim = words ? pique_floats{wim.data(), sizeof(Word)}
                                   : pique_floats{in.im.data(), sizeof(float)};
    const int limit = n / 2;
    std::vector<float> f(limit), a(limit), r(limit), i(limit);
    int count = 0;
    for (auto _ : state) {
        count = by_bin ? pique_search_by_bin(n, sre, sim, 48000.0f, errthresh, limit, f.data(),
                                             a.data(), r.data(), i.data())
                       : pique_search(n, sre, sim, 48000.0f, errthresh, limit, f.data(),
                                      a.data(), r.data(), i.data());
        benchmark::DoNotOptimize(count);
        benchmark::ClobberMemory();
    }
    const double bins = n / 2 - 5;
    state.counters["peaks"] = count;
    // Seconds per examined bin (shown with an n prefix for nanoseconds).
    state.counters["per_bin"] = benchmark::Counter(
        bins, benchmark::Counter::kIsIterationInvariantRate |
                  benchmark::Counter::kInvert);
}

void BM_tones(benchmark::State &state) { run(state, true); }
void BM_noise(benchmark::State &state) { run(state, false); }
void BM_tones_words(benchmark::State &state) { run(state, true, true); }
void BM_tones_by_bin(benchmark::State &state) { run(state, true, false, true); }
void BM_noise_by_bin(benchmark::State &state) { run(state, false, false, true); }

void sizes(benchmark::internal::Benchmark *b)
{
    b->ArgNames({"N", "fit"});
    for (int fit : {0, 1})
        for (int n = 256; n <= 65536; n *= 4)
            b->Args({n, fit});
}

}  // namespace

BENCHMARK(BM_tones)->Apply(sizes);
BENCHMARK(BM_noise)->Apply(sizes);
BENCHMARK(BM_tones_words)->Apply(sizes);
BENCHMARK(BM_tones_by_bin)->Apply(sizes);
BENCHMARK(BM_noise_by_bin)->Apply(sizes);
