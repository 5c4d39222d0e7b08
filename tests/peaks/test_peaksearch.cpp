// Tests of the peak search on hand-made spectra and on exact DFTs of
// sinusoids.
#include "peaks/peaksearch.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <limits>
#include <vector>

namespace {

struct Peak {
    float freq, amp, re, im;
};

// A spectrum of n points, zero unless set.
struct Spectrum {
    explicit Spectrum(int n) : n(n), re(n, 0.0f), im(n, 0.0f) {}
    Spectrum &set(int bin, float r, float i = 0.0f)
    {
        re[bin] = r;
        im[bin] = i;
        return *this;
    }
    int n;
    std::vector<float> re, im;
};

constexpr float kSr = 48000.0f;
constexpr float kSentinel = -12345.0f;

// Runs the search and checks that entries past the count are left alone.
std::vector<Peak> search(const Spectrum &s, float errthresh = 0.0f,
                         int limit = 1000, float sr = kSr)
{
    std::vector<float> f(limit + 1, kSentinel), a(limit + 1, kSentinel),
        r(limit + 1, kSentinel), i(limit + 1, kSentinel);
    int count = pique_search(s.n, s.re.data(), s.im.data(), sr, errthresh,
                             limit, f.data(), a.data(), r.data(), i.data());
    EXPECT_GE(count, 0);
    EXPECT_LE(count, limit);
    std::vector<Peak> out;
    for (int k = 0; k < count; k++)
        out.push_back({f[k], a[k], r[k], i[k]});
    for (int k = count; k <= limit; k++) {
        EXPECT_EQ(f[k], kSentinel);
        EXPECT_EQ(a[k], kSentinel);
        EXPECT_EQ(r[k], kSentinel);
        EXPECT_EQ(i[k], kSentinel);
    }
    return out;
}

// Exact (double) DFT of a cos(2 pi f n / N + phase), rounded to float.
Spectrum sinusoid_dft(int n, double bins, double amp, double phase)
{
    std::vector<double> x(n);
    for (int t = 0; t < n; t++)
        x[t] = amp * std::cos(2.0 * M_PI * bins * t / n + phase);
    Spectrum s(n);
    for (int k = 0; k < n / 2; k++) {
        std::complex<double> acc = 0.0;
        for (int t = 0; t < n; t++) {
            double ang = -2.0 * M_PI * (double)(((long long)k * t) % n) / n;
            acc += x[t] * std::complex<double>(std::cos(ang), std::sin(ang));
        }
        s.set(k, (float)acc.real(), (float)acc.imag());
    }
    return s;
}

TEST(PeakSearch, ExaminesBinsTwoToHalfMinusFour)
{
    // A single bin is found exactly when it lies in 2 .. h - 4.  Elements
    // h .. n - 1 hold huge values: reading any of them would swamp the power
    // threshold and hide every peak.
    for (int n : {8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 24, 33}) {
        const int h = n / 2;
        for (int k0 = 0; k0 < h; k0++) {
            Spectrum s(n);
            for (int i = h; i < n; i++)
                s.set(i, 1e20f, -1e20f);
            s.set(k0, 1.0f);
            auto peaks = search(s);
            bool want = k0 >= 2 && k0 <= h - 4;
            ASSERT_EQ(peaks.size(), want ? 1u : 0u) << "n " << n << " bin " << k0;
            if (want) {
                EXPECT_FLOAT_EQ(peaks[0].freq, k0 * kSr / n);
            }
        }
    }
}

TEST(PeakSearch, SingleBinGivesFrequencyAmplitudeAndComplexAmplitude)
{
    struct Case {
        int n, k0;
        float vre, vim, sr;
    };
    const Case cases[] = {
        {64, 2, 3.0f, -4.0f, 48000.0f},
        {64, 17, -0.5f, 0.0f, 44100.0f},
        {64, 28, 0.0f, 7.0f, 48000.0f},  // h - 4
        {1001, 300, 1e-3f, 2e-3f, 96000.0f},
    };
    for (const Case &c : cases) {
        Spectrum s(c.n);
        s.set(c.k0, c.vre, c.vim);
        for (float thresh : {0.0f, 1e-9f}) {
            auto peaks = search(s, thresh, 1000, c.sr);
            ASSERT_EQ(peaks.size(), 1u) << c.n << " " << c.k0;
            float mag = std::sqrt(c.vre * c.vre + c.vim * c.vim);
            EXPECT_FLOAT_EQ(peaks[0].freq, c.k0 * (c.sr / c.n));
            EXPECT_FLOAT_EQ(peaks[0].amp, 2.0f * mag / c.n);
            EXPECT_FLOAT_EQ(peaks[0].re, 2.0f * c.vre / c.n);
            EXPECT_FLOAT_EQ(peaks[0].im, 2.0f * c.vim / c.n);
        }
    }
}

TEST(PeakSearch, StrictComparisonsFindNothing)
{
    struct Case {
        const char *what;
        Spectrum s;
    };
    const int n = 64;
    Case cases[] = {
        {"all zero", Spectrum(n)},
        {"bin 1 only", Spectrum(n).set(1, 5.0f, 1.0f)},
        {"bin h - 3 only", Spectrum(n).set(29, 5.0f)},
        {"bin h - 1 only", Spectrum(n).set(31, 5.0f)},
        // Equal windowed powers in two neighbouring bins: a tie rejects both.
        {"adjacent tie", Spectrum(n).set(10, 1.0f).set(11, 1.0f)},
        // Bins 10 and 12 set: P[10] = P[11] = P[12], a stretch of equals.
        {"equal stretch", Spectrum(n).set(10, 2.0f).set(12, 2.0f)},
    };
    for (Case &c : cases)
        EXPECT_TRUE(search(c.s).empty()) << c.what;
}

TEST(PeakSearch, PowerThresholdIsInclusive)
{
    // Bins 10 and 50 bring a total power of 1599984, so with the weak bin 30
    // at 4 (windowed power 16) T = 1600000 and the threshold is exactly 16.
    Spectrum s(128);
    s.set(10, 1262.0f, 10.0f).set(50, 78.0f, 34.0f).set(30, 4.0f);
    ASSERT_EQ((float)(1600000.0 * 1e-5), 16.0f);
    auto at_threshold = search(s);
    ASSERT_EQ(at_threshold.size(), 3u);
    EXPECT_FLOAT_EQ(at_threshold[1].freq, 30 * kSr / 128);

    s.set(30, 3.999f);  // just under the threshold
    auto below = search(s);
    ASSERT_EQ(below.size(), 2u);
    EXPECT_FLOAT_EQ(below[1].freq, 50 * kSr / 128);
}

TEST(PeakSearch, OffsetLimitDropsWithoutCounting)
{
    // Bin 20 holds 1 and one neighbour c of the same sign: the offset is
    // c / (2 - c) away from the neighbour (a sinusoid's neighbours alternate
    // in sign).  Past 0.7 bin the candidate is dropped.
    struct Case {
        int side;  // -1: c in bin 19, +1: c in bin 21
        float c;
        bool kept;
    };
    const Case cases[] = {
        {+1, 0.8f, true},    // +0.667
        {+1, 0.85f, false},  // +0.739
        {-1, 0.8f, true},    // -0.667
        {-1, 0.85f, false},  // -0.739
    };
    for (const Case &c : cases) {
        Spectrum s(64);
        s.set(20, 1.0f).set(20 + c.side, c.c);
        s.set(26, 1.0f);  // a clean peak above it
        auto peaks = search(s, 0.0f, 1);
        ASSERT_EQ(peaks.size(), 1u);
        float want = c.kept ? (20.0f - c.side * c.c / (2.0f - c.c)) * kSr / 64
                            : 26 * kSr / 64;
        EXPECT_NEAR(peaks[0].freq, want, 1e-3f) << c.side << " " << c.c;
    }
}

TEST(PeakSearch, OffsetDenominatorIsAFloatProduct)
{
    // 4 P[k] is formed in double and rounded to float like every product
    // with a double constant.  Bins 20 and 21 of 1.2e19 and 3e18 give
    // P[20] = 1.1e38, so 4 P[20] overflows to infinity and the offset comes
    // out 0 (kept in double it would be -1/7).  The total power stays finite.
    Spectrum s(64);
    s.set(20, 1.2e19f).set(21, 3e18f);
    auto peaks = search(s);
    ASSERT_EQ(peaks.size(), 1u);
    EXPECT_EQ(peaks[0].freq, 20 * kSr / 64);
    const float hre = 1.2e19f + (float)(-0.5 * (double)3e18f);
    EXPECT_EQ(peaks[0].amp, (2.0f / 64) * hre);
    EXPECT_EQ(peaks[0].re, hre * (2.0f / 64));
    EXPECT_EQ(peaks[0].im, 0.0f);

    // Well inside the range the same layout gives the offset -1/7.
    s.set(20, 1.2f).set(21, 0.3f);
    peaks = search(s);
    ASSERT_EQ(peaks.size(), 1u);
    EXPECT_NEAR(peaks[0].freq, (20.0f - 1.0f / 7) * kSr / 64, 1e-2f);
}

TEST(PeakSearch, NonFiniteInputFollowsTheComparisons)
{
    // A NaN in bin 24 makes the total power and the threshold NaN, so no bin
    // is below the threshold (the weak bin 10 is found), and bins 23 to 25,
    // whose powers are NaN, are rejected by no comparison: they come out as
    // peaks of NaN frequency.  An infinity makes the threshold infinite:
    // nothing is found.
    for (float bad : {NAN, INFINITY, -INFINITY}) {
        Spectrum s(64);
        s.set(10, 1e-3f).set(20, 1e3f).set(24, bad);
        auto peaks = search(s);
        if (!std::isnan(bad)) {
            EXPECT_TRUE(peaks.empty()) << bad;
            continue;
        }
        ASSERT_EQ(peaks.size(), 5u);
        EXPECT_FLOAT_EQ(peaks[0].freq, 10 * kSr / 64);
        EXPECT_FLOAT_EQ(peaks[1].freq, 20 * kSr / 64);
        for (int i = 2; i < 5; i++)
            EXPECT_TRUE(std::isnan(peaks[i].freq));
    }
}

TEST(PeakSearch, LimitStopsTheScan)
{
    // Three peaks, strongest last: the limit takes the lowest bins first.
    Spectrum s(128);
    s.set(10, 1.0f).set(20, 2.0f).set(30, 3.0f);
    for (int limit : {1, 2, 3, 4}) {
        auto peaks = search(s, 0.0f, limit);
        ASSERT_EQ(peaks.size(), (size_t)std::min(limit, 3));
        for (size_t i = 0; i < peaks.size(); i++) {
            EXPECT_FLOAT_EQ(peaks[i].freq, (10.0f * (i + 1)) * kSr / 128);
            EXPECT_FLOAT_EQ(peaks[i].amp, 2.0f * (i + 1) / 128);
        }
    }
}

TEST(PeakSearch, FitTestDropsBroadPeakWithoutCounting)
{
    // Bins 19..21 = 0.3, 1, 0.3: no offset, but the neighbours are too big
    // for one sinusoid.  Its fit ratio is 0.045 / 0.49 = 0.0918.
    Spectrum s(64);
    s.set(19, 0.3f).set(20, 1.0f).set(21, 0.3f);
    s.set(26, 0.5f);  // a perfect single-bin peak above it
    struct Case {
        float errthresh;
        bool broad_kept;
    };
    const Case cases[] = {
        {0.0f, true}, {-1.0f, true}, {0.05f, false}, {0.1f, true}};
    for (const Case &c : cases) {
        auto peaks = search(s, c.errthresh, 1);
        ASSERT_EQ(peaks.size(), 1u);
        EXPECT_FLOAT_EQ(peaks[0].freq, (c.broad_kept ? 20 : 26) * kSr / 64)
            << c.errthresh;
    }
}

TEST(PeakSearch, ImaginaryPartOfBinZero)
{
    // It is left out of P[1], so bin 2 stays a candidate however large it
    // is, but the fit test of bin 2 reads it (fit ratio 1 here).
    struct Case {
        float im0, errthresh;
        bool found;
    };
    const Case cases[] = {
        {0.0f, 0.5f, true},
        {2.0f, 0.0f, true},
        {2.0f, 2.0f, true},
        {2.0f, 0.5f, false},
    };
    for (const Case &c : cases) {
        Spectrum s(32);
        s.set(0, 0.0f, c.im0).set(2, 1.0f);
        EXPECT_EQ(search(s, c.errthresh).size(), c.found ? 1u : 0u)
            << c.im0 << " " << c.errthresh;
    }
}

TEST(PeakSearch, SinusoidOnBin)
{
    struct Case {
        int n, k0;
        double amp, phase;
    };
    const Case cases[] = {
        {64, 2, 1.0, 0.3},
        {64, 28, 0.25, -2.0},
        {1024, 100, 3.0, 1.0},
        {1024, 508, 0.01, 3.0},
    };
    for (const Case &c : cases) {
        Spectrum s = sinusoid_dft(c.n, c.k0, c.amp, c.phase);
        // Accepted under a fit threshold of 1e-9.
        auto peaks = search(s, 1e-9f);
        ASSERT_EQ(peaks.size(), 1u) << c.n << " " << c.k0;
        EXPECT_NEAR(peaks[0].freq, c.k0 * kSr / c.n, 1e-6 * c.k0 * kSr / c.n);
        EXPECT_NEAR(peaks[0].amp, c.amp, 1e-5 * c.amp);
        float xre = s.re[c.k0] * 2.0f / c.n, xim = s.im[c.k0] * 2.0f / c.n;
        EXPECT_NEAR(peaks[0].re, xre, 1e-5 * c.amp);
        EXPECT_NEAR(peaks[0].im, xim, 1e-5 * c.amp);
        EXPECT_NEAR(peaks[0].re, c.amp * std::cos(c.phase), 1e-5 * c.amp);
        EXPECT_NEAR(peaks[0].im, c.amp * std::sin(c.phase), 1e-5 * c.amp);
    }
}

TEST(PeakSearch, SinusoidBetweenBins)
{
    struct Case {
        int n;
        double bins, amp, phase;
    };
    const Case cases[] = {
        {32, 3.3, 1.0, 0.0},     {32, 10.8, 2.0, 1.0},
        {256, 40.25, 0.5, -1.0}, {256, 122.6, 1.0, 2.5},
        {4096, 7.1, 1.0, 0.7},   {4096, 1000.45, 0.1, -2.2},
    };
    for (const Case &c : cases) {
        Spectrum s = sinusoid_dft(c.n, c.bins, c.amp, c.phase);
        // Accepted under a fit threshold of 0.001.
        auto peaks = search(s, 0.001f);
        ASSERT_EQ(peaks.size(), 1u) << c.n << " " << c.bins;
        EXPECT_NEAR(peaks[0].freq / (kSr / c.n), c.bins, 0.02) << c.n;
        EXPECT_NEAR(peaks[0].amp, c.amp, 0.01 * c.amp) << c.n << " " << c.bins;
    }
}

TEST(PeakSearch, WindowKernel)
{
    // Closed form in double for comparison away from the special ranges.
    auto formula = [](double x) {
        double p = pique_pi;
        return std::sin(x) / x - 0.5 * (std::sin(x) / (x + p) + std::sin(x) / (x - p));
    };
    struct Case {
        float x;
        float want;  // exact; NAN: compare with the formula
    };
    const Case cases[] = {
        {0.0f, 1.0f},       {0.005f, 1.0f},     {-0.0099f, 1.0f},
        // 0.01f is just below 0.01 and 3.14f just above 3.14: the bounds are
        // compared in double.
        {0.01f, 1.0f},      {-0.01f, 1.0f},
        {pique_pi, 0.5f},   {-pique_pi, 0.5f},  {3.14f, 0.5f},
        {3.143f, 0.5f},     {-3.14f, 0.5f},     {-3.143f, 0.5f},
        {0.0101f, NAN},     {1.0f, NAN},        {-2.0f, NAN},
        {3.1399f, NAN},     {3.1431f, NAN},     {5.0f, NAN},
    };
    for (const Case &c : cases) {
        float w = pique_window(c.x);
        if (std::isnan(c.want))
            EXPECT_NEAR(w, formula(c.x), 1e-5) << c.x;
        else
            EXPECT_EQ(w, c.want) << c.x;
    }
    // Continuous across the replaced ranges.
    EXPECT_NEAR(pique_window(0.0101f), 1.0f, 1e-4);
    EXPECT_NEAR(pique_window(3.1431f), 0.5f, 2e-3);
    EXPECT_NEAR(pique_window(-3.1399f), 0.5f, 2e-3);
}

TEST(PeakSearch, BinErrorOfAMatchingSinusoid)
{
    // A single bin v at 10: its neighbours hold -v/2 windowed, which is what
    // a sinusoid of amplitude (2/N) v one bin away (x = +-pi) predicts.
    const int n = 64;
    Spectrum s(n);
    s.set(10, 3.0f, 1.0f);
    const float scale = 2.0f / n, are = 3.0f * scale, aim = 1.0f * scale;
    for (int m : {9, 11}) {
        float x = m == 9 ? pique_pi : -pique_pi;
        float e = pique_binerror(&s.re[m], &s.im[m], x, scale, are, aim);
        // Not zero: sin(pi) is 2.5e-6 for the single-precision pi.
        EXPECT_LT(e, 1e-11f * (are * are + aim * aim));
        // Off by a factor two in amplitude: the error is |A/2|^2.
        float e2 = pique_binerror(&s.re[m], &s.im[m], x, scale, 2 * are, 2 * aim);
        EXPECT_NEAR(e2, 0.25f * (are * are + aim * aim), 1e-6f * are * are);
    }
}

}  // namespace

namespace {

TEST(PeakSearch, StridedRunsGiveTheSameBits)
{
    // The host hands arrays out one float per wider word.
    struct Word {
        float f;
        float pad;
    };
    Spectrum s = sinusoid_dft(256, 40.3, 1.0, 0.5);
    for (int k = 60; k < 120; k += 7)
        s.set(k, s.re[k] + 30.0f, s.im[k] - 20.0f);
    std::vector<Word> wre(s.n), wim(s.n);
    for (int i = 0; i < s.n; i++) {
        wre[i] = {s.re[i], NAN};
        wim[i] = {s.im[i], NAN};
    }
    for (float thresh : {0.0f, 0.05f}) {
        float f1[20], a1[20], r1[20], i1[20], f2[20], a2[20], r2[20], i2[20];
        int c1 = pique_search(s.n, s.re.data(), s.im.data(), kSr, thresh, 20,
                              f1, a1, r1, i1);
        int c2 = pique_search(s.n, pique_floats{wre.data(), sizeof(Word)},
                              pique_floats{wim.data(), sizeof(Word)}, kSr,
                              thresh, 20, f2, a2, r2, i2);
        ASSERT_EQ(c1, c2);
        ASSERT_GT(c1, 3);
        for (int k = 0; k < c1; k++) {
            EXPECT_EQ(f1[k], f2[k]);
            EXPECT_EQ(a1[k], a2[k]);
            EXPECT_EQ(r1[k], r2[k]);
            EXPECT_EQ(i1[k], i2[k]);
        }
    }
}

}  // namespace
