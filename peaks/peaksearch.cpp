// peaksearch.cpp: the peak search of pique (see peaksearch.h).
//
// Precision is part of the result.  Values carried between steps are floats;
// sin, cos and sqrt are taken in double on the float argument and rounded to
// float; the constants -0.5, 1e-5, 4.0, 0.01, 3.14, 3.143 and 0.7 are double,
// so products with them are formed in double and rounded to float, and
// comparisons against them widen the float to double.
#include "peaks/peaksearch.h"

#include "peaks/peakblocks.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

// Contiguous floats.
struct Dense {
    const float *p;
    float operator[](std::ptrdiff_t i) const { return p[i]; }
    Dense at(std::ptrdiff_t m) const { return {p + m}; }
};

// Floats `stride` bytes apart, each read with memcpy so that the words they
// sit in may be of any type.
struct Strided {
    const unsigned char *p;
    std::ptrdiff_t stride;
    float operator[](std::ptrdiff_t i) const
    {
        float v;
        std::memcpy(&v, p + i * stride, sizeof v);
        return v;
    }
    Strided at(std::ptrdiff_t m) const { return {p + m * stride, stride}; }
};

// b - 0.5 (a + c): the Hann kernel (-1/2, 1, -1/2) applied to one component.
inline float windowed(float a, float b, float c)
{
    return b + (float)(-0.5 * (double)(a + c));
}

// Windowed power of bin m (reads bins m - 1 .. m + 1).
template <typename V>
inline float windowed_power(const V &re, const V &im, int m)
{
    float hr = windowed(re[m - 1], re[m], re[m + 1]);
    float hi = windowed(im[m - 1], im[m], im[m + 1]);
    return hr * hr + hi * hi;
}

inline float sin_f(float x) { return (float)std::sin((double)x); }
inline float cos_f(float x) { return (float)std::cos((double)x); }

// The window kernel with sin x already at hand (the callers need it too).
inline float window_kernel(float x, float s)
{
    double xd = x;
    if (xd > -0.01 && xd < 0.01)
        return 1.0f;
    if ((xd > 3.14 && xd < 3.143) || (xd > -3.143 && xd < -3.14))
        return 0.5f;
    float q0 = s / x;
    float q1 = s / (x + pique_pi);
    float q2 = s / (x - pique_pi);
    return q0 + (float)(-0.5 * (double)(q1 + q2));
}

// re and im positioned at bin m.
template <typename V>
float binerror(const V &re, const V &im, float x, float scale, float are,
               float aim)
{
    float s = sin_f(x);
    float c = cos_f(x);
    float w = window_kernel(x, s);
    float mre = (are * c + aim * s) * w;
    float mim = (aim * c - are * s) * w;
    float hre = windowed(re[-1], re[0], re[1]);
    float him = windowed(im[-1], im[0], im[1]);
    // The scaled measurement is left unrounded until the difference.
    float ere = (float)((double)mre - (double)scale * (double)hre);
    float eim = (float)((double)mim - (double)scale * (double)him);
    return ere * ere + eim * eim;
}

// What the estimation of one candidate needs besides the bin.
template <typename V>
struct SearchContext {
    V re, im;
    float binhz;      // Hz per bin
    float twoinvn;    // 2 / N
    float errthresh;  // fit threshold
    bool fit;         // errthresh > 0
    float *peakfreq, *peakamp, *peakre, *peakim;
};

// Estimates the candidate at bin k (windowed power pk) and, unless the offset
// limit or the fit test drops it, stores it as peak number `slot`.  Kept out
// of line: candidates are rare, and the scan loop stays free of spills.
// Finite: as for scan.
template <bool Finite, typename V>
[[gnu::noinline]] bool estimate_candidate(const SearchContext<V> &c, int k,
                                          float pk, int slot)
{
    const V &re = c.re, &im = c.im;
    // Fractional offset toward higher bins, formed in double from the float
    // differences of the outer bins; 4 P[k] is a product with a double
    // constant, so it is rounded to float like the others.
    const float dre = re[k - 1] - re[k + 1];
    const float dim = im[k - 1] - im[k + 1];
    const double cre =
        2.0 * (double)re[k] - (double)re[k - 1] - (double)re[k + 1];
    const double cim =
        2.0 * (double)im[k] - (double)im[k - 1] - (double)im[k + 1];
    const float d = (float)(((double)dre * cre + (double)dim * cim) /
                            (double)(float)(4.0 * (double)pk));
    if ((double)d > 0.7 || (double)d < -0.7)
        return false;

    const float phi = pique_pi * d;
    const float sphi = sin_f(phi);
    const float cphi = cos_f(phi);
    const float w = window_kernel(phi, sphi);
    const float scale = (1.0f / w) * c.twoinvn;
    const float amp = scale * (float)std::sqrt((double)pk);
    const float hre = windowed(re[k - 1], re[k], re[k + 1]);
    const float him = windowed(im[k - 1], im[k], im[k + 1]);
    const float are = (hre * cphi - him * sphi) * scale;
    const float aim = (hre * sphi + him * cphi) * scale;
    if (c.fit) {
        // The neighbours lie d + 1 and d - 1 bins from the sinusoid.
        const float a2 = amp * amp;
        const float e1 = binerror(re.at(k - 1), im.at(k - 1), phi + pique_pi,
                                  c.twoinvn, are, aim);
        // With every bin below 2^64 the second error is a sum of squares of
        // finite values: at least 0 and never NaN.  The sum can then only
        // be at least e1, and its quotient by a2 at least e1 / a2 (rounding
        // is monotone), so a first error too large on its own already
        // decides the test, and its trigonometry can be spared.
        if (Finite && e1 / a2 > c.errthresh)
            return false;
        const float e = e1 + binerror(re.at(k + 1), im.at(k + 1),
                                      phi - pique_pi, c.twoinvn, are, aim);
        if (e / a2 > c.errthresh)
            return false;
    }
    c.peakfreq[slot] = ((float)k + d) * c.binhz;
    c.peakamp[slot] = amp;
    c.peakre[slot] = are;
    c.peakim[slot] = aim;
    return true;
}

// The scan over bins 2 .. h - 4 with the rolling window P[k-2] .. P[k+2],
// given the threshold theta.  Returns the number of peaks stored.
//
// Bin k is passed over when a neighbour within two bins has at least its
// power p2, or p2 is below theta; every comparison is the rejecting one, so
// a NaN rejects nothing.  With Finite set the caller guarantees that no
// windowed power is NaN, and the test becomes one comparison against the
// largest of the neighbours and the float just below theta (p2 >= theta is
// p2 > that float).  Otherwise the five comparisons are made as written.
template <bool Finite, typename V>
int scan(const SearchContext<V> &ctx, int h, float theta, int limit)
{
    const V &re = ctx.re, &im = ctx.im;
    // P[0] counts as 0, and P[1] takes the imaginary part of bin 0 as 0.
    float p0 = 0.0f;
    float p1;
    {
        float hr = windowed(re[0], re[1], re[2]);
        float hi = windowed(0.0f, im[1], im[2]);
        p1 = hr * hr + hi * hi;
    }
    float p2 = windowed_power(re, im, 2);
    float p3 = windowed_power(re, im, 3);
    const float below_theta = std::nextafter(theta, -INFINITY);

    int count = 0;
    for (int k = 2; k <= h - 4; k++) {
        const float p4 = windowed_power(re, im, k + 2);
        bool candidate;
        if constexpr (Finite) {
            const float m = std::max(std::max(p0, p1), std::max(p3, p4));
            candidate = p2 > std::max(m, below_theta);
        } else {
            // Combined without branches: each comparison alone is
            // unpredictable on noise.
            candidate = !((p1 >= p2) | (p3 >= p2) | (p0 >= p2) | (p4 >= p2) |
                          (theta > p2));
        }
        if (candidate && estimate_candidate<Finite>(ctx, k, p2, count) &&
            ++count == limit)
            break;
        p0 = p1;
        p1 = p2;
        p2 = p3;
        p3 = p4;
    }
    return count;
}

// The search; when `blocks` is given (the same runs of floats as re and im)
// and the processor can, the block search does the scan of a spectrum of
// finite total power.
template <typename V>
int search(int n, const V &re, const V &im, float sr, float errthresh,
           int limit, float *peakfreq, float *peakamp, float *peakre,
           float *peakim, const pique_floats *blocks)
{
    const int h = n / 2;
    // Bins 2 .. h - 4 are examined; below h = 6 there are none.
    if (h < 6 || limit < 1)
        return 0;

    const float invn = 1.0f / (float)n;
    const SearchContext<V> ctx{re,        im,      sr * invn, 2.0f * invn,
                               errthresh, errthresh > 0.0f,   peakfreq,
                               peakamp,   peakre,  peakim};

    // Unwindowed power of the searched half, bin 0 with both parts.
    float total = 0.0f;
    for (int i = 0; i < h; i++)
        total += re[i] * re[i] + im[i] * im[i];
    const float theta = (float)((double)total * 1e-5);

    // A finite total means every element read is below 2^64 in magnitude,
    // so no windowed power can be NaN (at worst it overflows to infinity).
    if (std::isfinite(total)) {
        if (blocks && pique_blocks_available()) {
            const pique_block_request r{h,     ctx.binhz, ctx.twoinvn, theta,   errthresh,
                                        limit, peakfreq,  peakamp,     peakre,  peakim};
            return pique_search_blocks(r, blocks[0], blocks[1]);
        }
        return scan<true>(ctx, h, theta, limit);
    }
    return scan<false>(ctx, h, theta, limit);
}

}  // namespace

float pique_window(float x)
{
    return window_kernel(x, sin_f(x));
}

float pique_binerror(const float *re, const float *im, float x, float scale,
                     float are, float aim)
{
    return binerror(Dense{re}, Dense{im}, x, scale, are, aim);
}

int pique_search(int n, const float *re, const float *im, float sr,
                 float errthresh, int limit, float *peakfreq, float *peakamp,
                 float *peakre, float *peakim)
{
    const pique_floats blocks[2] = {{re, sizeof(float)}, {im, sizeof(float)}};
    return search(n, Dense{re}, Dense{im}, sr, errthresh, limit, peakfreq,
                  peakamp, peakre, peakim, blocks);
}

namespace {

int search_floats(int n, pique_floats re, pique_floats im, float sr,
                  float errthresh, int limit, float *peakfreq, float *peakamp,
                  float *peakre, float *peakim, bool blocks)
{
    const pique_floats runs[2] = {re, im};
    const pique_floats *b = blocks ? runs : nullptr;
    if (re.stride == sizeof(float) && im.stride == sizeof(float)) {
        const float *r = static_cast<const float *>(re.base);
        const float *i = static_cast<const float *>(im.base);
        return search(n, Dense{r}, Dense{i}, sr, errthresh, limit, peakfreq,
                      peakamp, peakre, peakim, b);
    }
    auto view = [](pique_floats f) {
        return Strided{static_cast<const unsigned char *>(f.base),
                       (std::ptrdiff_t)f.stride};
    };
    return search(n, view(re), view(im), sr, errthresh, limit, peakfreq,
                  peakamp, peakre, peakim, b);
}

}  // namespace

int pique_search(int n, pique_floats re, pique_floats im, float sr,
                 float errthresh, int limit, float *peakfreq, float *peakamp,
                 float *peakre, float *peakim)
{
    return search_floats(n, re, im, sr, errthresh, limit, peakfreq, peakamp,
                         peakre, peakim, true);
}

int pique_search_by_bin(int n, pique_floats re, pique_floats im, float sr,
                        float errthresh, int limit, float *peakfreq,
                        float *peakamp, float *peakre, float *peakim)
{
    return search_floats(n, re, im, sr, errthresh, limit, peakfreq, peakamp,
                         peakre, peakim, false);
}
