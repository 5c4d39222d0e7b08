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
//   h = b0 (x + x2) + b1 x1 - a2 h2 - a1 h1      (high-pass)
//   y = b0 (h + h2) + b1 h1 - a2 y2 - a1 y1      (low-pass)
//   acc += y y
// summed left to right (see BandEnergy::biquad).  Returns the frames ended.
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
            V hb0, hb1, ha1, ha2, lb0, lb1, la1, la2;
            load(hb0, s.hp[0] + g * W), load(hb1, s.hp[1] + g * W);
            load(ha1, s.hp[2] + g * W), load(ha2, s.hp[3] + g * W);
            load(lb0, s.lp[0] + g * W), load(lb1, s.lp[1] + g * W);
            load(la1, s.lp[2] + g * W), load(la2, s.lp[3] + g * W);
            const V h = hb0 * (x + x2) + hb1 * x1 - ha2 * h2[g] - ha1 * h1[g];
            const V y = lb0 * (h + h2[g]) + lb1 * h1[g] - la2 * y2[g] - la1 * y1[g];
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

static_assert(BandEnergy::nbands == 6, "filter_4 holds bands 0-3 and 4-5");

#define PB_AVX2 __attribute__((target("avx2"), always_inline)) inline

PB_AVX2 v4d load4(const double *p)
{
    v4d v;
    load(v, p);
    return v;
}

// Lanes 0-1 from a's lanes 4-5, lanes 2-3 from b's.
PB_AVX2 v4d pair(const double *a, const double *b) { return v4d{a[4], a[5], b[4], b[5]}; }

// Lanes 0-1 from a, 2-3 from b.
PB_AVX2 v4d halves(v4d a, v4d b) { return __builtin_shufflevector(a, b, 0, 1, 6, 7); }

// Bands 0-3: a high-pass and a low-pass biquad per lane.
struct Bands03 {
    v4d hb0, hb1, ha1, ha2, lb0, lb1, la1, la2;  // coefficients
    v4d x1, x2, h1, h2, y1, y2;  // last two inputs, high-pass and low-pass outputs
    v4d acc;                     // the frame's sum of squared outputs

    PB_AVX2 void step(v4d x)
    {
        const v4d h = hb0 * (x + x2) + hb1 * x1 - ha2 * h2 - ha1 * h1;
        const v4d y = lb0 * (h + h2) + lb1 * h1 - la2 * y2 - la1 * y1;
        acc += y * y;
        h2 = h1, h1 = h;
        y2 = y1, y1 = y;
        x2 = x1, x1 = x;
    }
};

// Bands 4-5: their high-passes in lanes 0-1, their low-passes in lanes 2-3,
// one biquad per lane (a low-pass's inputs are its high-pass's outputs).
struct Bands45 {
    v4d b0, b1, a1, a2;      // coefficients
    v4d i1, i2, o1, o2;      // each lane's last two inputs and outputs
    v4d acc;                 // the frame's sum of squares, lanes 2-3

    PB_AVX2 v4d out(v4d x) const { return b0 * (x + i2) + b1 * i1 - a2 * o2 - a1 * o1; }
    // A step of every lane, of the high-passes alone, of the low-passes alone.
    PB_AVX2 void both(v4d x)
    {
        const v4d o = out(x);
        acc += o * o;
        i2 = i1, i1 = x;
        o2 = o1, o1 = o;
    }
    PB_AVX2 void high(v4d x)
    {
        const v4d o = out(x);
        i2 = halves(i1, i2), i1 = halves(x, i1);
        o2 = halves(o1, o2), o1 = halves(o, o1);
    }
    PB_AVX2 void low(v4d x)
    {
        const v4d o = out(x);
        acc += o * o;
        i2 = halves(i2, i1), i1 = halves(i1, x);
        o2 = halves(o2, o1), o1 = halves(o1, o);
    }
};

// The same arithmetic as filter() in three vectors of four lanes instead of
// two with two lanes idle: bands 0-3 as there, and bands 4 and 5 in one
// vector (Bands45).  A low-pass lane takes its input, the high-pass output,
// from the step two samples before (from the step before, it would wait
// for the other lanes of the same step), so it runs two samples behind:
// each stretch of samples within a frame starts with two steps of the
// high-passes alone and ends with two of the low-passes alone, and every
// frame ends, and every call returns, with all lanes at the same sample.
// Each lane's sums are those of a lone biquad, in the same order.
__attribute__((target("avx2"))) int filter_4(Lanes &s, const float *in, int n, int frame,
                                             int &filled_ref, Energies *e)
{
    Bands03 a{load4(s.hp[0]), load4(s.hp[1]), load4(s.hp[2]), load4(s.hp[3]),
              load4(s.lp[0]), load4(s.lp[1]), load4(s.lp[2]), load4(s.lp[3]),
              load4(s.x[0]),  load4(s.x[1]),  load4(s.h[0]),  load4(s.h[1]),  load4(s.y[0]),
              load4(s.y[1]),  load4(s.acc)};
    Bands45 c{pair(s.hp[0], s.lp[0]),
              pair(s.hp[1], s.lp[1]),
              pair(s.hp[2], s.lp[2]),
              pair(s.hp[3], s.lp[3]),
              v4d{s.x[0][4], s.x[0][5], s.h[0][4], s.h[0][5]},
              v4d{s.x[1][4], s.x[1][5], s.h[1][4], s.h[1][5]},
              pair(s.h[0], s.y[0]),
              pair(s.h[1], s.y[1]),
              v4d{0, 0, s.acc[4], s.acc[5]}};
    int frames = 0, filled = filled_ref;
    for (int i = 0; i < n;) {
        const int m = std::min(frame - filled, n - i);  // this stretch
        const float *p = in + i;
        int j = 0;
        for (; j < std::min(m, 2); j++) {
            const double v = p[j];
            const v4d x = {v, v, v, v};
            a.step(x);
            c.high(x);
        }
        for (; j < m; j++) {
            const double v = p[j];
            const v4d x = {v, v, v, v};
            a.step(x);
            // The low-passes take the high-pass outputs of two samples before.
            c.both(__builtin_shufflevector(x, c.o2, 0, 1, 4, 5));
        }
        if (m >= 2) c.low(__builtin_shufflevector(c.o2, c.o2, 0, 1, 0, 1));
        c.low(__builtin_shufflevector(c.o1, c.o1, 0, 1, 0, 1));
        i += m;
        filled += m;
        if (filled < frame) break;
        const v4d mean = a.acc / double(frame), mean45 = c.acc / double(frame);
        for (int b = 0; b < 4; b++) (*e)[b] = float(mean[b]);
        (*e)[4] = float(mean45[2]), (*e)[5] = float(mean45[3]);
        e++, frames++;
        filled = 0;
        a.acc = v4d{}, c.acc = v4d{};
        flush(a.h1), flush(a.h2), flush(a.y1), flush(a.y2), flush(a.x1), flush(a.x2);
        flush(c.i1), flush(c.i2), flush(c.o1), flush(c.o2);
    }
    store(s.h[0], a.h1), store(s.h[1], a.h2), store(s.y[0], a.y1), store(s.y[1], a.y2);
    store(s.acc, a.acc);
    store(s.x[0], a.x1), store(s.x[0] + 4, a.x1), store(s.x[1], a.x2), store(s.x[1] + 4, a.x2);
    s.h[0][4] = c.o1[0], s.h[0][5] = c.o1[1], s.y[0][4] = c.o1[2], s.y[0][5] = c.o1[3];
    s.h[1][4] = c.o2[0], s.h[1][5] = c.o2[1], s.y[1][4] = c.o2[2], s.y[1][5] = c.o2[3];
    s.acc[4] = c.acc[2], s.acc[5] = c.acc[3];
    filled_ref = filled;
    return frames;
}
#undef PB_AVX2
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

BandEnergy::Biquad BandEnergy::biquad(double hz, bool high, int sr)
{
    const double w = 2 * M_PI * std::min(hz, 0.45 * sr) / sr;
    const double cw = std::cos(w), alpha = std::sin(w) / (2 * std::sqrt(0.5)), a0 = 1 + alpha;
    const double g = high ? (1 + cw) / 2 : (1 - cw) / 2;
    return {g / a0, (high ? -2 * g : 2 * g) / a0, -2 * cw / a0, (1 - alpha) / a0};
}

BandEnergy::BandEnergy(int sr)
{
    frame_ = std::max(1, int(std::lround(frame_ms * sr / 1000)));
    auto design = [&](double (&f)[4][lanes], int b, double hz, bool high) {
        const Biquad d = biquad(hz, high, sr);
        f[0][b] = d.b0, f[1][b] = d.b1, f[2][b] = d.a1, f[3][b] = d.a2;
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
