// peakblocks.cpp: the peak search in blocks of bins (see peakblocks.h).
//
// Every function that uses AVX2 carries a target attribute, so the default
// build flags stay as they are; nothing here runs unless the processor says
// it has AVX2.  No fused multiply-add is used: each lane rounds exactly
// where the scalar search rounds.
#include "peaks/peakblocks.h"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#define PB_AVX2 __attribute__((target("avx2")))

namespace {

constexpr int block_bins = 256;  // bins examined per block
// A block's bins with room for vector reads past its last one.
constexpr int dense_size = block_bins + 32;
// Candidates lie at least three bins apart: at most 86 in a block, and the
// last group of four padded.
constexpr int max_candidates = 88;

// ---- Sine and cosine --------------------------------------------------
//
// x is reduced by the nearest multiple j of pi/2 (|x| <= 6, so |j| <= 4) and
// the sine and cosine of the rest r, |r| <= pi/4, come from their Taylor
// series (the terms left out are below 2^-53 of the result).  pi/2 is
// split in three: the first two parts have 32 significant bits, so j times
// either is exact and, x being a float of at least 1/2 whenever j is not
// 0, x minus the first product is exact too.  That leaves r within about
// one double rounding of the exact rest, and each result within 2^-50 of
// the exact sine or cosine, relatively.  The double library's sin and cos
// are within one ulp, 2^-52.  So where every value within 2^-44 of the
// polynomial's (`guard`) rounds to one float, that float is the rounded
// library result as well; a lane where it does not (a few in a million),
// or whose argument is out of range or not finite, asks the library.  A
// test compares the two for every float of the range.
constexpr double half_pi_1 = 0x1.921fb544p+0;
constexpr double half_pi_2 = 0x1.0b4611a6p-34;
constexpr double half_pi_3 = 0x1.3198a2e037073p-69;
constexpr double two_over_pi = 0x1.45f306dc9c883p-1;
constexpr double guard = 0x1p-44;
constexpr double largest_argument = 6.0;

constexpr double factorial(int n) { return n <= 1 ? 1.0 : n * factorial(n - 1); }
// sin r = r + r^3 (s[0] + r^2 (s[1] + ...)), cos r = 1 + r^2 (c[0] + ...).
constexpr double sin_terms[7] = {-1 / factorial(3),  1 / factorial(5),  -1 / factorial(7),
                                 1 / factorial(9),   -1 / factorial(11), 1 / factorial(13),
                                 -1 / factorial(15)};
constexpr double cos_terms[8] = {-1 / factorial(2),  1 / factorial(4),  -1 / factorial(6),
                                 1 / factorial(8),   -1 / factorial(10), 1 / factorial(12),
                                 -1 / factorial(14), 1 / factorial(16)};

struct SinCos {
    __m128 s, c;
};

PB_AVX2 inline __m256d set(double v) { return _mm256_set1_pd(v); }

template <int N>
PB_AVX2 inline __m256d horner(__m256d x2, const double (&t)[N])
{
    __m256d p = set(t[N - 1]);
#pragma GCC unroll 16
    for (int i = N - 2; i >= 0; i--)
        p = _mm256_add_pd(_mm256_mul_pd(p, x2), set(t[i]));
    return p;
}

// Lanes the guard refused: the library's values.
[[gnu::noinline, gnu::cold]] void sincos_library(const float *x, unsigned lanes, float *s,
                                                  float *c)
{
    for (int i = 0; i < 4; i++)
        if (lanes >> i & 1) {
            s[i] = (float)std::sin((double)x[i]);
            c[i] = (float)std::cos((double)x[i]);
        }
}

// Lanes whose double value v may round to float otherwise than the exact
// value does: a bit per lane.
PB_AVX2 inline unsigned unsettled(__m256d v)
{
    const __m256d g = _mm256_mul_pd(_mm256_andnot_pd(set(-0.0), v), set(guard));
    const __m128i lo = _mm_castps_si128(_mm256_cvtpd_ps(_mm256_sub_pd(v, g)));
    const __m128i hi = _mm_castps_si128(_mm256_cvtpd_ps(_mm256_add_pd(v, g)));
    return ~(unsigned)_mm_movemask_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(lo, hi))) & 15u;
}

[[gnu::always_inline]] PB_AVX2 inline SinCos sincos4(__m128 x)
{
    const __m256d xd = _mm256_cvtps_pd(x);
    const __m256d j = _mm256_round_pd(_mm256_mul_pd(xd, set(two_over_pi)),
                                      _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    __m256d r = _mm256_sub_pd(xd, _mm256_mul_pd(j, set(half_pi_1)));
    r = _mm256_sub_pd(r, _mm256_mul_pd(j, set(half_pi_2)));
    r = _mm256_sub_pd(r, _mm256_mul_pd(j, set(half_pi_3)));
    // With j = 0 the rest is x itself.
    r = _mm256_blendv_pd(r, xd, _mm256_cmp_pd(j, _mm256_setzero_pd(), _CMP_EQ_OQ));
    const __m256d r2 = _mm256_mul_pd(r, r);
    const __m256d sr = _mm256_add_pd(r, _mm256_mul_pd(_mm256_mul_pd(r, r2), horner(r2, sin_terms)));
    const __m256d cr = _mm256_add_pd(set(1.0), _mm256_mul_pd(r2, horner(r2, cos_terms)));
    // Quadrant j mod 4: sin x is sin r, cos r, -sin r, -cos r; cos x is
    // cos r, -sin r, -cos r, sin r.
    const __m256i q = _mm256_cvtepi32_epi64(_mm256_cvtpd_epi32(j));
    const __m256i one = _mm256_set1_epi64x(1), two = _mm256_set1_epi64x(2);
    const __m256d swap = _mm256_castsi256_pd(_mm256_cmpeq_epi64(_mm256_and_si256(q, one), one));
    const __m256d sneg = _mm256_castsi256_pd(_mm256_slli_epi64(_mm256_and_si256(q, two), 62));
    const __m256d cneg = _mm256_castsi256_pd(
        _mm256_slli_epi64(_mm256_and_si256(_mm256_add_epi64(q, one), two), 62));
    // The sine of a zero is that zero, sign and all (the series would
    // give +0 for -0).
    const __m256d sd = _mm256_blendv_pd(_mm256_xor_pd(_mm256_blendv_pd(sr, cr, swap), sneg), xd,
                                        _mm256_cmp_pd(xd, _mm256_setzero_pd(), _CMP_EQ_OQ));
    const __m256d cd = _mm256_xor_pd(_mm256_blendv_pd(cr, sr, swap), cneg);

    const __m256d ax = _mm256_andnot_pd(set(-0.0), xd);
    const unsigned out_of_range =
        ~(unsigned)_mm256_movemask_pd(_mm256_cmp_pd(ax, set(largest_argument), _CMP_LE_OQ)) & 15u;
    SinCos t{_mm256_cvtpd_ps(sd), _mm256_cvtpd_ps(cd)};
    if (const unsigned ask = out_of_range | unsettled(sd) | unsettled(cd)) [[unlikely]] {
        alignas(16) float xs[4], ss[4], cs[4];
        _mm_store_ps(xs, x);
        _mm_store_ps(ss, t.s);
        _mm_store_ps(cs, t.c);
        sincos_library(xs, ask, ss, cs);
        t = {_mm_load_ps(ss), _mm_load_ps(cs)};
    }
    return t;
}

// ---- The estimate, four candidates side by side ------------------------
//
// Each function does per lane what its scalar namesake in peaksearch.cpp
// does, in the same order, with the same roundings.

PB_AVX2 inline __m256d wide(__m128 v) { return _mm256_cvtps_pd(v); }
PB_AVX2 inline __m128 narrow(__m256d v) { return _mm256_cvtpd_ps(v); }
PB_AVX2 inline __m128 setf(float v) { return _mm_set1_ps(v); }

// b - 0.5 (a + c).  The product is formed in float: halving a float is
// exact unless the half is subnormal, and then the float product and the
// double one rounded to float round the same exact value once.
PB_AVX2 inline __m128 windowed4(__m128 a, __m128 b, __m128 c)
{
    return _mm_add_ps(b, _mm_mul_ps(setf(-0.5f), _mm_add_ps(a, c)));
}

// A float x widened to double compares with a double c as x compares with
// a float next to c: x > c exactly when x > gt_bound(c), and x < c exactly
// when x < lt_bound(c) (no float lies between c and those bounds).
float gt_bound(double c)
{
    const float f = (float)c;
    return (double)f > c ? std::nextafter(f, -INFINITY) : f;
}
float lt_bound(double c)
{
    const float f = (float)c;
    return (double)f < c ? std::nextafter(f, INFINITY) : f;
}

// The double bounds of the window kernel and the offset limit, as float
// bounds.
struct Bounds {
    float above_m001, below_001;   // -0.01 < x < 0.01
    float above_314, below_3143;   // 3.14 < x < 3.143
    float above_m3143, below_m314; // -3.143 < x < -3.14
    float above_07, below_m07;     // d > 0.7 or d < -0.7 drops
};

const Bounds &bounds()
{
    static const Bounds b{gt_bound(-0.01), lt_bound(0.01),   gt_bound(3.14), lt_bound(3.143),
                          gt_bound(-3.143), lt_bound(-3.14), gt_bound(0.7),  lt_bound(-0.7)};
    return b;
}

PB_AVX2 inline __m128 window_kernel4(__m128 x, __m128 s, const Bounds &k)
{
    const __m128 pi = setf(pique_pi);
    const __m128 q0 = _mm_div_ps(s, x);
    const __m128 q1 = _mm_div_ps(s, _mm_add_ps(x, pi));
    const __m128 q2 = _mm_div_ps(s, _mm_sub_ps(x, pi));
    __m128 w = _mm_add_ps(q0, narrow(_mm256_mul_pd(set(-0.5), wide(_mm_add_ps(q1, q2)))));
    auto inside = [&](float lo, float hi) {
        return _mm_and_ps(_mm_cmpgt_ps(x, setf(lo)), _mm_cmplt_ps(x, setf(hi)));
    };
    const __m128 near0 = inside(k.above_m001, k.below_001);
    const __m128 near_pi = _mm_or_ps(inside(k.above_314, k.below_3143),
                                     inside(k.above_m3143, k.below_m314));
    w = _mm_blendv_ps(w, setf(0.5f), near_pi);
    return _mm_blendv_ps(w, setf(1.0f), near0);
}

// Bins m - 1, m, m + 1 of both parts.
struct Bins3 {
    __m128 re[3], im[3];
};

// t: the sine and cosine of x.
PB_AVX2 inline __m128 binerror4(const Bins3 &b, __m128 x, SinCos t, __m128 scale, __m128 are,
                                __m128 aim, const Bounds &k)
{
    const __m128 w = window_kernel4(x, t.s, k);
    const __m128 mre =
        _mm_mul_ps(_mm_add_ps(_mm_mul_ps(are, t.c), _mm_mul_ps(aim, t.s)), w);
    const __m128 mim =
        _mm_mul_ps(_mm_sub_ps(_mm_mul_ps(aim, t.c), _mm_mul_ps(are, t.s)), w);
    const __m128 hre = windowed4(b.re[0], b.re[1], b.re[2]);
    const __m128 him = windowed4(b.im[0], b.im[1], b.im[2]);
    const __m256d sd = wide(scale);
    const __m128 ere = narrow(_mm256_sub_pd(wide(mre), _mm256_mul_pd(sd, wide(hre))));
    const __m128 eim = narrow(_mm256_sub_pd(wide(mim), _mm256_mul_pd(sd, wide(him))));
    return _mm_add_ps(_mm_mul_ps(ere, ere), _mm_mul_ps(eim, eim));
}

// A block's bins, from bin `base` on, and its windowed powers, from bin
// base + 1 on.
struct Block {
    alignas(32) float re[dense_size], im[dense_size], p[dense_size];
};

// What the estimate makes of a block's candidates, lane by lane.
struct Estimates {
    alignas(16) float freq[max_candidates], amp[max_candidates];
    alignas(16) float are[max_candidates], aim[max_candidates];
    unsigned keep[max_candidates / 4];  // a bit per lane: to be stored
    // Between the passes: the offset, phi, and sines and cosines of phi
    // and of the neighbours' phases phi + pi and phi - pi.
    alignas(16) float d[max_candidates], phi[max_candidates];
    alignas(16) float s[3][max_candidates], c[3][max_candidates];
};

struct Context {
    int k0;  // the block's first bin
    float binhz, twoinvn, errthresh;
    bool fit;
    const Bounds &bounds;
};

// Bins k - 2 .. k + 2 of v for the four candidates at t[0..3] (bin k =
// k0 + t at v[t + 3]), one vector per bin.
PB_AVX2 inline void bins5(const float *v, const int *t, __m128 (&out)[5])
{
    __m128 a = _mm_loadu_ps(v + t[0] + 1), b = _mm_loadu_ps(v + t[1] + 1);
    __m128 c = _mm_loadu_ps(v + t[2] + 1), d = _mm_loadu_ps(v + t[3] + 1);
    _MM_TRANSPOSE4_PS(a, b, c, d);
    out[0] = a;
    out[1] = b;
    out[2] = c;
    out[3] = d;
    out[4] = _mm_setr_ps(v[t[0] + 5], v[t[1] + 5], v[t[2] + 5], v[t[3] + 5]);
}

PB_AVX2 inline __m128 power4(const Block &b, const int *t)
{
    return _mm_setr_ps(b.p[t[0] + 2], b.p[t[1] + 2], b.p[t[2] + 2], b.p[t[3] + 2]);
}

// The estimate of the candidates at found[0 .. nc) (nc a multiple of 4),
// in passes over all of them, each pass short enough for the processor to
// overlap its groups of four.
PB_AVX2 void estimate(const Block &b, const int *found, int nc, const Context &x, Estimates &e)
{
    // The fractional offset and its limit.  Dropped lanes go on with
    // phi = 0, a value the sine takes quickly; nothing of theirs is stored.
    for (int i = 0; i < nc; i += 4) {
        __m128 re[5], im[5];
        bins5(b.re, found + i, re);
        bins5(b.im, found + i, im);
        const __m128 dre = _mm_sub_ps(re[1], re[3]);
        const __m128 dim = _mm_sub_ps(im[1], im[3]);
        const __m256d cre = _mm256_sub_pd(
            _mm256_sub_pd(_mm256_mul_pd(set(2.0), wide(re[2])), wide(re[1])), wide(re[3]));
        const __m256d cim = _mm256_sub_pd(
            _mm256_sub_pd(_mm256_mul_pd(set(2.0), wide(im[2])), wide(im[1])), wide(im[3]));
        const __m256d den = wide(narrow(_mm256_mul_pd(set(4.0), wide(power4(b, found + i)))));
        const __m128 d = narrow(_mm256_div_pd(
            _mm256_add_pd(_mm256_mul_pd(wide(dre), cre), _mm256_mul_pd(wide(dim), cim)), den));
        const __m128 drop = _mm_or_ps(_mm_cmpgt_ps(d, setf(x.bounds.above_07)),
                                      _mm_cmplt_ps(d, setf(x.bounds.below_m07)));
        e.keep[i / 4] = ~(unsigned)_mm_movemask_ps(drop) & 15u;
        _mm_store_ps(e.d + i, d);
        _mm_store_ps(e.phi + i, _mm_andnot_ps(drop, _mm_mul_ps(setf(pique_pi), d)));
    }
    for (int i = 0; i < nc; i += 4) {
        const SinCos t = sincos4(_mm_load_ps(e.phi + i));
        _mm_store_ps(e.s[0] + i, t.s);
        _mm_store_ps(e.c[0] + i, t.c);
    }
    // Amplitude and complex amplitude.
    for (int i = 0; i < nc; i += 4) {
        const int *at = found + i;
        __m128 re[5], im[5];
        bins5(b.re, at, re);
        bins5(b.im, at, im);
        const __m128 phi = _mm_load_ps(e.phi + i);
        const __m128 s = _mm_load_ps(e.s[0] + i), c = _mm_load_ps(e.c[0] + i);
        const __m128 w = window_kernel4(phi, s, x.bounds);
        const __m128 scale = _mm_mul_ps(_mm_div_ps(setf(1.0f), w), setf(x.twoinvn));
        const __m128 amp = _mm_mul_ps(scale, narrow(_mm256_sqrt_pd(wide(power4(b, at)))));
        const __m128 hre = windowed4(re[1], re[2], re[3]);
        const __m128 him = windowed4(im[1], im[2], im[3]);
        const __m128 k = _mm_cvtepi32_ps(
            _mm_add_epi32(_mm_loadu_si128((const __m128i *)at), _mm_set1_epi32(x.k0)));
        _mm_store_ps(e.freq + i,
                     _mm_mul_ps(_mm_add_ps(k, _mm_load_ps(e.d + i)), setf(x.binhz)));
        _mm_store_ps(e.amp + i, amp);
        _mm_store_ps(e.are + i,
                     _mm_mul_ps(_mm_sub_ps(_mm_mul_ps(hre, c), _mm_mul_ps(him, s)), scale));
        _mm_store_ps(e.aim + i,
                     _mm_mul_ps(_mm_add_ps(_mm_mul_ps(hre, s), _mm_mul_ps(him, c)), scale));
    }
    if (!x.fit)
        return;
    // The fit test: the neighbours lie d + 1 and d - 1 bins from the
    // sinusoid.
    for (int i = 0; i < nc; i += 4) {
        const __m128 phi = _mm_load_ps(e.phi + i);
        const SinCos lo = sincos4(_mm_add_ps(phi, setf(pique_pi)));
        const SinCos hi = sincos4(_mm_sub_ps(phi, setf(pique_pi)));
        _mm_store_ps(e.s[1] + i, lo.s);
        _mm_store_ps(e.c[1] + i, lo.c);
        _mm_store_ps(e.s[2] + i, hi.s);
        _mm_store_ps(e.c[2] + i, hi.c);
    }
    for (int i = 0; i < nc; i += 4) {
        __m128 re[5], im[5];
        bins5(b.re, found + i, re);
        bins5(b.im, found + i, im);
        const __m128 phi = _mm_load_ps(e.phi + i);
        const __m128 are = _mm_load_ps(e.are + i), aim = _mm_load_ps(e.aim + i);
        const __m128 amp = _mm_load_ps(e.amp + i);
        const __m128 sc = setf(x.twoinvn);
        const __m128 e1 = binerror4({{re[0], re[1], re[2]}, {im[0], im[1], im[2]}},
                                    _mm_add_ps(phi, setf(pique_pi)),
                                    {_mm_load_ps(e.s[1] + i), _mm_load_ps(e.c[1] + i)}, sc,
                                    are, aim, x.bounds);
        const __m128 e2 = binerror4({{re[2], re[3], re[4]}, {im[2], im[3], im[4]}},
                                    _mm_sub_ps(phi, setf(pique_pi)),
                                    {_mm_load_ps(e.s[2] + i), _mm_load_ps(e.c[2] + i)}, sc,
                                    are, aim, x.bounds);
        const __m128 misfit = _mm_cmpgt_ps(
            _mm_div_ps(_mm_add_ps(e1, e2), _mm_mul_ps(amp, amp)), setf(x.errthresh));
        e.keep[i / 4] &= ~(unsigned)_mm_movemask_ps(misfit);
    }
}

// ---- The scan ----------------------------------------------------------

// Copies count floats from element `from` on of f to out.
PB_AVX2 void densify(pique_floats f, int from, int count, float *out)
{
    const unsigned char *p = static_cast<const unsigned char *>(f.base) + (std::ptrdiff_t)from * (std::ptrdiff_t)f.stride;
    if (f.stride == sizeof(float)) {
        std::memcpy(out, p, (std::size_t)count * sizeof(float));
    } else if (f.stride == 2 * sizeof(float)) {
        // The host's words: the even floats of each 16, in order.
        int i = 0;
        for (; i + 8 <= count; i += 8) {
            const __m256 a = _mm256_loadu_ps((const float *)(p + 8 * i));
            const __m256 b = _mm256_loadu_ps((const float *)(p + 8 * i + 32));
            const __m256 even = _mm256_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0));
            _mm256_storeu_ps(out + i, _mm256_castpd_ps(_mm256_permute4x64_pd(
                                          _mm256_castps_pd(even), _MM_SHUFFLE(3, 1, 2, 0))));
        }
        for (; i < count; i++)
            std::memcpy(out + i, p + 8 * i, sizeof(float));
    } else {
        for (int i = 0; i < count; i++)
            std::memcpy(out + i, p + (std::ptrdiff_t)i * (std::ptrdiff_t)f.stride, sizeof(float));
    }
}

PB_AVX2 inline __m256 windowed8(const float *v)
{
    // b - 0.5 (a + c) with the product in float: halving a float is exact
    // unless the half is subnormal, and then the float product and the
    // double one rounded to float round the same exact value once.
    const __m256 a = _mm256_loadu_ps(v), b = _mm256_loadu_ps(v + 1), c = _mm256_loadu_ps(v + 2);
    return _mm256_add_ps(b, _mm256_mul_ps(_mm256_set1_ps(-0.5f), _mm256_add_ps(a, c)));
}

// For each 8-bit mask, the positions of its set bits in ascending order.
struct SetLanes {
    unsigned char lanes[256][8];
    constexpr SetLanes() : lanes{}
    {
        for (int m = 0; m < 256; m++) {
            int n = 0;
            for (int i = 0; i < 8; i++)
                if (m >> i & 1)
                    lanes[m][n++] = (unsigned char)i;
        }
    }
};
constexpr SetLanes set_lanes;

PB_AVX2 int search(const pique_block_request &r, pique_floats re, pique_floats im)
{
    Block b;
    Estimates e;
    int found[max_candidates + 8];  // candidates' t (bin k0 + t), packed
    Context x{0, r.binhz, r.twoinvn, r.errthresh, r.errthresh > 0.0f, bounds()};
    const __m256 below_theta = _mm256_set1_ps(std::nextafter(r.theta, -INFINITY));
    int count = 0;
    for (int k0 = 2; k0 <= r.h - 4; k0 += block_bins) {
        // Bins k0 .. k0 + nk - 1 are examined.  They need the powers of
        // bins k0 - 2 .. k0 + nk + 1 and so bins k0 - 3 .. k0 + nk + 2.
        const int nk = std::min(block_bins, r.h - 3 - k0);
        const int base = k0 - 3;
        const int nbins = nk + 6;
        int skip = 0;  // bin -1 of the first block: none
        if (base < 0) {
            b.re[0] = b.im[0] = 0.0f;
            skip = 1;
        }
        densify(re, base + skip, nbins - skip, b.re + skip);
        densify(im, base + skip, nbins - skip, b.im + skip);
        std::fill(b.re + nbins, b.re + nbins + 16, 0.0f);
        std::fill(b.im + nbins, b.im + nbins + 16, 0.0f);

        // p[j] is the power of bin base + 1 + j.
        // (Eight more than needed, so that the candidate test below reads
        // only powers it has formed.)
        const int np = nk + 4;
        for (int j = 0; j < np + 8; j += 8) {
            const __m256 hr = windowed8(b.re + j), hi = windowed8(b.im + j);
            _mm256_store_ps(b.p + j, _mm256_add_ps(_mm256_mul_ps(hr, hr), _mm256_mul_ps(hi, hi)));
        }
        if (base < 0) {
            // P[0] counts as 0, and P[1] takes the imaginary part of bin 0
            // as 0.
            b.p[0] = 0.0f;
            const float hr = b.re[2] + -0.5f * (b.re[1] + b.re[3]);
            const float hi = b.im[2] + -0.5f * (0.0f + b.im[3]);
            b.p[1] = hr * hr + hi * hi;
        }

        // Candidates: bin k = k0 + t has its power at p[t + 2].  Their t
        // are packed into `found` without a branch per bin.
        int nc = 0;
        for (int t = 0; t < nk; t += 8) {
            const float *p = b.p + t;
            const __m256 m = _mm256_max_ps(
                _mm256_max_ps(_mm256_max_ps(_mm256_loadu_ps(p), _mm256_loadu_ps(p + 1)),
                              _mm256_max_ps(_mm256_loadu_ps(p + 3), _mm256_loadu_ps(p + 4))),
                below_theta);
            const __m256 pk = _mm256_loadu_ps(p + 2);
            unsigned bits = (unsigned)_mm256_movemask_ps(_mm256_cmp_ps(pk, m, _CMP_GT_OQ));
            if (nk - t < 8)
                bits &= (1u << (nk - t)) - 1;
            std::uint64_t lanes;
            std::memcpy(&lanes, set_lanes.lanes[bits], 8);
            const __m256i at = _mm256_add_epi32(
                _mm256_cvtepu8_epi32(_mm_cvtsi64_si128((long long)lanes)), _mm256_set1_epi32(t));
            _mm256_storeu_si256((__m256i *)(found + nc), at);
            nc += __builtin_popcount(bits);
        }
        if (nc == 0)
            continue;
        // The last group's spare lanes repeat the first candidate.
        for (int i = nc; i % 4; i++)
            found[i] = found[0];
        x.k0 = k0;
        estimate(b, found, (nc + 3) & ~3, x, e);

        // Stored in order: a group kept whole in one move per result, when
        // all four entries fit below the limit; else one by one.
        for (int g = 0; g < nc; g += 4) {
            unsigned keep = e.keep[g / 4] & (nc - g >= 4 ? 15u : (1u << (nc - g)) - 1);
            if (keep == 15u && count + 4 <= r.limit) {
                _mm_storeu_ps(r.peakfreq + count, _mm_load_ps(e.freq + g));
                _mm_storeu_ps(r.peakamp + count, _mm_load_ps(e.amp + g));
                _mm_storeu_ps(r.peakre + count, _mm_load_ps(e.are + g));
                _mm_storeu_ps(r.peakim + count, _mm_load_ps(e.aim + g));
                count += 4;
                if (count == r.limit)
                    return count;
                continue;
            }
            for (; keep; keep &= keep - 1) {
                const int i = g + __builtin_ctz(keep);
                r.peakfreq[count] = e.freq[i];
                r.peakamp[count] = e.amp[i];
                r.peakre[count] = e.are[i];
                r.peakim[count] = e.aim[i];
                if (++count == r.limit)
                    return count;
            }
        }
    }
    return count;
}

PB_AVX2 void sincos_lanes(const float *x, int n, float *s, float *c)
{
    for (int i = 0; i < n; i += 4) {
        alignas(16) float xs[4] = {0, 0, 0, 0}, ss[4], cs[4];
        const int m = std::min(4, n - i);
        std::copy(x + i, x + i + m, xs);
        const SinCos t = sincos4(_mm_load_ps(xs));
        _mm_store_ps(ss, t.s);
        _mm_store_ps(cs, t.c);
        std::copy(ss, ss + m, s + i);
        std::copy(cs, cs + m, c + i);
    }
}

PB_AVX2 void window_lanes(const float *x, int n, float *w)
{
    for (int i = 0; i < n; i += 4) {
        alignas(16) float xs[4] = {0, 0, 0, 0}, ws[4];
        const int m = std::min(4, n - i);
        std::copy(x + i, x + i + m, xs);
        const __m128 v = _mm_load_ps(xs);
        _mm_store_ps(ws, window_kernel4(v, sincos4(v).s, bounds()));
        std::copy(ws, ws + m, w + i);
    }
}

}  // namespace

bool pique_blocks_available()
{
    static const bool avx2 = __builtin_cpu_supports("avx2");
    return avx2;
}

int pique_search_blocks(const pique_block_request &r, pique_floats re, pique_floats im)
{
    return search(r, re, im);
}

void pique_sincos_lanes(const float *x, int n, float *s, float *c)
{
    sincos_lanes(x, n, s, c);
}

void pique_window_lanes(const float *x, int n, float *w)
{
    window_lanes(x, n, w);
}
