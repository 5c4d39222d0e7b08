#include "band_energy.hpp"

#include <algorithm>
#include <cmath>

namespace pbpipe {

// Kick body, low drums, snare and toms, the cracks, the cymbals, and the
// top octave, where hats and cymbals stand out of pink noise, bass and pads
// (whose energy there is least).
const BandEnergy::Edges BandEnergy::edges[BandEnergy::nbands] = {
    {30, 150}, {150, 600}, {600, 2500}, {2500, 8000}, {8000, 16000}, {12000, 20000}};

namespace {


using Lanes = BandEnergy::Lanes;
using Energies = BandEnergy::Energies;
constexpr int nlanes = BandEnergy::lanes;

template <class V>
inline __attribute__((always_inline)) void load(V &v, const double *p)
{
    __builtin_memcpy(&v, p, sizeof v);
}

template <class V>
inline __attribute__((always_inline)) void store(double *p, const V &v)
{
    __builtin_memcpy(p, &v, sizeof v);
}

// Long silence lets the states decay into subnormal numbers, which are
// slow: below any audible level they become 0 (at each frame's end).
template <class V>
inline __attribute__((always_inline)) void flush(V &v)
{
    v = v < 1e-30 && v > -1e-30 ? V{} : v;
}

// Filters n samples with W bands per vector, in as many vectors as the
// bands need, and ends a frame after every `frame` samples: writes its mean
// squared outputs to *e++.  Per lane and sample:
//   h = b0 x + b1 x1 + b2 x2 - a1 h1 - a2 h2      (high-pass)
//   y = b0 h + b1 h1 + b2 h2 - a1 y1 - a2 y2      (low-pass)
//   acc += y y
// summed left to right, as a scalar biquad does.  Returns the frames ended.
template <class V, int W>
inline __attribute__((always_inline)) int filter(Lanes &s, const float *in, int n, int frame,
                                                 int &filled, Energies *e)
{
    constexpr int G = (BandEnergy::nbands + W - 1) / W;
    V h1[G], h2[G], y1[G], y2[G], acc[G];
#pragma GCC unroll 8
    for (int g = 0; g < G; g++) {
        load(h1[g], s.h[0] + g * W), load(h2[g], s.h[1] + g * W);
        load(y1[g], s.y[0] + g * W), load(y2[g], s.y[1] + g * W);
        load(acc[g], s.acc + g * W);
    }
    V x1, x2;
    load(x1, s.x[0]), load(x2, s.x[1]);
    int frames = 0;
    for (int i = 0; i < n; i++) {
        V x;
#pragma GCC unroll 8
        for (int l = 0; l < W; l++) x[l] = in[i];
#pragma GCC unroll 8
        for (int g = 0; g < G; g++) {
            V hb0, hb1, hb2, ha1, ha2, lb0, lb1, lb2, la1, la2;
            load(hb0, s.hp[0] + g * W), load(hb1, s.hp[1] + g * W), load(hb2, s.hp[2] + g * W);
            load(ha1, s.hp[3] + g * W), load(ha2, s.hp[4] + g * W);
            load(lb0, s.lp[0] + g * W), load(lb1, s.lp[1] + g * W), load(lb2, s.lp[2] + g * W);
            load(la1, s.lp[3] + g * W), load(la2, s.lp[4] + g * W);
            const V h = hb0 * x + hb1 * x1 + hb2 * x2 - ha1 * h1[g] - ha2 * h2[g];
            const V y = lb0 * h + lb1 * h1[g] + lb2 * h2[g] - la1 * y1[g] - la2 * y2[g];
            acc[g] += y * y;
            h2[g] = h1[g], h1[g] = h;
            y2[g] = y1[g], y1[g] = y;
        }
        x2 = x1, x1 = x;
        if (++filled < frame) continue;
        alignas(64) double mean[G * W];
#pragma GCC unroll 8
        for (int g = 0; g < G; g++) {
            store(mean + g * W, acc[g] / double(frame));
            acc[g] = V{};
            flush(h1[g]), flush(h2[g]), flush(y1[g]), flush(y2[g]);
        }
        flush(x1), flush(x2);
        for (int b = 0; b < BandEnergy::nbands; b++) (*e)[b] = float(mean[b]);
        e++, frames++;
        filled = 0;
    }
#pragma GCC unroll 8
    for (int g = 0; g < G; g++) {
        store(s.h[0] + g * W, h1[g]), store(s.h[1] + g * W, h2[g]);
        store(s.y[0] + g * W, y1[g]), store(s.y[1] + g * W, y2[g]);
        store(s.acc + g * W, acc[g]);
    }
    for (int g = 0; g < nlanes / W; g++) store(s.x[0] + g * W, x1), store(s.x[1] + g * W, x2);
    return frames;
}

typedef double v2d __attribute__((vector_size(16)));
int filter_2(Lanes &s, const float *in, int n, int frame, int &filled, Energies *e)
{
    return filter<v2d, 2>(s, in, n, frame, filled, e);
}

#if defined(__x86_64__) || defined(__i386__)
typedef double v4d __attribute__((vector_size(32)));
__attribute__((target("avx2"))) int filter_4(Lanes &s, const float *in, int n, int frame,
                                             int &filled, Energies *e)
{
    return filter<v4d, 4>(s, in, n, frame, filled, e);
}
#endif

using filter_fn = int (*)(Lanes &, const float *, int, int, int &, Energies *);

filter_fn choose()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2")) return filter_4;
#endif
    return filter_2;
}

const filter_fn filter_run = choose();

}  // namespace

BandEnergy::BandEnergy(int sr)
{
    frame_ = std::max(1, int(std::lround(frame_ms * sr / 1000)));
    const double q = std::sqrt(0.5);
    // Bilinear-transform biquads (the audio-EQ cookbook forms).
    auto design = [&](double (&f)[5][lanes], int b, double hz, bool high) {
        double w = 2 * M_PI * std::min(hz, 0.45 * sr) / sr;
        double cw = std::cos(w), alpha = std::sin(w) / (2 * q), a0 = 1 + alpha;
        double g = high ? (1 + cw) / 2 : (1 - cw) / 2;
        f[0][b] = g / a0;
        f[1][b] = (high ? -2 * g : 2 * g) / a0;
        f[2][b] = g / a0;
        f[3][b] = -2 * cw / a0;
        f[4][b] = (1 - alpha) / a0;
    };
    for (int b = 0; b < nbands; b++) {
        width_[b] = std::max(0.0, std::min(edges[b].hi_hz, 0.45 * sr) - edges[b].lo_hz);
        if (width_[b] == 0) continue;  // an idle lane: all its coefficients 0
        design(s_.hp, b, edges[b].lo_hz, true);
        design(s_.lp, b, edges[b].hi_hz, false);
    }
}

int BandEnergy::add(const float *x, int n, Energies *e)
{
    return filter_run(s_, x, n, frame_, filled_, e);
}

}  // namespace pbpipe
