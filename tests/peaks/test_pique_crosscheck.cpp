// pique's search against a search written apart from it, step by step as
// the peak finder is defined (every windowed power formed where it is used,
// no shortcuts), on random spectra: noise, tones on and between bins, ties,
// subnormals, huge values, NaN and infinity; fit test on and off, limits from
// one peak up.  Counts and every stored value agree bit for bit.  Then the
// block search against the scan by bin on the same kinds of spectra and
// more, in every layout the host uses.
#include "peaks/peakblocks.h"
#include "peaks/peaksearch.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

namespace {

const float PI = 3.14159f;

float kernel(float x)
{
    const double xd = x;
    if (xd > -0.01 && xd < 0.01)
        return 1;
    if ((xd > 3.14 && xd < 3.143) || (xd > -3.143 && xd < -3.14))
        return 0.5f;
    const float s = (float)std::sin(xd);
    const float a = s / x;
    const float b = s / (x + PI);
    const float c = s / (x - PI);
    const float bc = b + c;
    return a - (float)(0.5 * (double)bc);
}

struct Spectrum {
    const float *re, *im;
    // Windowed value of bin m; for the power of bin 1 the imaginary part of
    // bin 0 reads as 0 (zero_im0).
    void H(int m, bool zero_im0, float *hr, float *hi) const
    {
        const float sr = re[m - 1] + re[m + 1];
        const float im0 = (m == 1 && zero_im0) ? 0.0f : im[m - 1];
        const float si = im0 + im[m + 1];
        *hr = re[m] + (float)(-0.5 * (double)sr);
        *hi = im[m] + (float)(-0.5 * (double)si);
    }
    float P(int m) const
    {
        if (m == 0)
            return 0;
        float hr, hi;
        H(m, true, &hr, &hi);
        return hr * hr + hi * hi;
    }
    float binerror(int m, float x, float scale, float are, float aim) const
    {
        const float w = kernel(x);
        const float s = (float)std::sin((double)x);
        const float c = (float)std::cos((double)x);
        float hr, hi;
        H(m, false, &hr, &hi);
        const float er = (are * c + aim * s) * w - scale * hr;
        const float ei = (aim * c - are * s) * w - scale * hi;
        return er * er + ei * ei;
    }
};

int reference(int N, const float *re, const float *im, float sr, float errthresh,
              int limit, float *freq, float *amp, float *pre, float *pim)
{
    const int h = N / 2;
    const float invn = 1.0f / (float)N;
    const float binhz = sr * invn;
    float T = 0;
    for (int i = 0; i < h; i++)
        T = T + (re[i] * re[i] + im[i] * im[i]);
    const float theta = (float)((double)T * 1e-5);
    const bool fit = errthresh > 0;
    const Spectrum X{re, im};
    int count = 0;
    for (int k = 2; k <= h - 4; k++) {
        const float p = X.P(k);
        if (X.P(k - 1) >= p || X.P(k + 1) >= p || X.P(k - 2) >= p || X.P(k + 2) >= p ||
            theta > p)
            continue;
        const float dre = re[k - 1] - re[k + 1];
        const float dim = im[k - 1] - im[k + 1];
        const double num =
            (double)dre * (2.0 * re[k] - re[k - 1] - re[k + 1]) +
            (double)dim * (2.0 * im[k] - im[k - 1] - im[k + 1]);
        const float d = (float)(num / (4.0 * (double)p));
        if ((double)d > 0.7 || (double)d < -0.7)
            continue;
        const float phi = PI * d;
        const float w = kernel(phi);
        const float sp = (float)std::sin((double)phi);
        const float cp = (float)std::cos((double)phi);
        const float scale = (1.0f / w) * (2.0f * invn);
        const float a = scale * (float)std::sqrt((double)p);
        float hr, hi;
        X.H(k, true, &hr, &hi);
        const float are = (hr * cp - hi * sp) * scale;
        const float aim = (hr * sp + hi * cp) * scale;
        if (fit) {
            const float e1 = X.binerror(k - 1, phi + PI, invn + invn, are, aim);
            const float e2 = X.binerror(k + 1, phi - PI, invn + invn, are, aim);
            const float E = e1 + e2;
            if (E / (a * a) > errthresh)
                continue;
        }
        freq[count] = ((float)k + d) * binhz;
        amp[count] = a;
        pre[count] = are;
        pim[count] = aim;
        if (++count == limit)
            break;
    }
    return count;
}

bool same_bits(float a, float b)
{
    return std::memcmp(&a, &b, 4) == 0 || (std::isnan(a) && std::isnan(b));
}

// A spectrum of one of several kinds.
void draw(int kind, int N, std::mt19937 &rng, std::vector<float> &re, std::vector<float> &im)
{
    std::uniform_real_distribution<float> u(-1, 1);
    const int h = N / 2;
    re.assign(N, 0.0f);
    im.assign(N, 0.0f);
    const float inf = std::numeric_limits<float>::infinity();
    auto tone = [&](double bin, double a, double ph) {
        for (int m = 0; m < h; m++) {
            // A windowless tone's spectrum, roughly: a sinc around bin.
            const double x = M_PI * (m - bin);
            const double v = std::fabs(x) < 1e-9 ? 1.0 : std::sin(x) / x;
            re[m] += (float)(a * v * std::cos(ph + x));
            im[m] += (float)(a * v * std::sin(ph + x));
        }
    };
    switch (kind) {
    case 0:  // noise
        for (int m = 0; m < h; m++)
            re[m] = u(rng), im[m] = u(rng);
        break;
    case 1:  // tones, on and off bins, over quiet noise
        for (int m = 0; m < h; m++)
            re[m] = 1e-3f * u(rng), im[m] = 1e-3f * u(rng);
        for (int t = 0; t < 1 + (int)(rng() % 6); t++)
            tone(2 + (h - 6) * (0.5 + 0.5 * u(rng)) * (rng() % 3 ? 1.0 : 0.0) +
                     (rng() % 2 ? 0.5 : 0.0),
                 N * (0.5 + 0.5 * u(rng)), 3 * u(rng));
        break;
    case 2:  // few levels: many ties
        for (int m = 0; m < h; m++)
            re[m] = (float)(rng() % 3), im[m] = (float)(rng() % 2);
        break;
    case 3:  // subnormal
        for (int m = 0; m < h; m++)
            re[m] = 1e-39f * u(rng), im[m] = 1e-39f * u(rng);
        break;
    case 4:  // huge values: products overflow
        for (int m = 0; m < h; m++)
            re[m] = 3e37f * u(rng), im[m] = 3e19f * u(rng);
        break;
    case 5:  // noise with NaN and infinity here and there
        for (int m = 0; m < h; m++) {
            re[m] = u(rng), im[m] = u(rng);
            const float r = u(rng);
            if (r > 0.97f)
                re[m] = std::nanf("");
            else if (r < -0.97f)
                im[m] = r < -0.985f ? inf : -inf;
        }
        break;
    case 6:  // single bins
        for (int t = 0; t < 3; t++) {
            const int m = (int)(rng() % h);
            re[m] = u(rng), im[m] = u(rng);
        }
        break;
    case 8:  // all zero
        break;
    case 9:  // a few bins loud enough that windowed powers overflow while
             // the total stays finite
        for (int m = 0; m < h; m++)
            re[m] = 1e-3f * u(rng), im[m] = 1e-3f * u(rng);
        for (int t = 0; t < 2; t++) {
            const int m = 2 + (int)(rng() % (h - 4));
            re[m] = 7e18f * (u(rng) > 0 ? 1 : -1);
            im[m] = 7e18f * u(rng);
        }
        break;
    default:  // values about 2^64, below and above
        for (int m = 0; m < h; m++)
            re[m] = 1.8446744e19f * (1 + u(rng)), im[m] = 1.8446744e19f * u(rng);
        break;
    }
}

}  // namespace

TEST(PiqueCrossCheck, SearchMatchesAModelOfTheDefinition)
{
    std::mt19937 rng(1221);
    const int sizes[] = {8, 11, 12, 13, 16, 31, 64, 100, 257, 1024, 4096};
    const float thresholds[] = {0, -1, 1e-9f, 1e-3f, 0.05f, 1, 1e30f};
    int accepted = 0;
    for (int trial = 0; trial < 3000; trial++) {
        const int N = sizes[trial % 11];
        const int kind = (trial / 11) % 8;
        std::vector<float> re, im;
        draw(kind, N, rng, re, im);
        const float errthresh = thresholds[rng() % 7];
        const int limit = rng() % 4 ? 1000 : 1 + (int)(rng() % 4);
        const float sr = rng() % 2 ? 44100.0f : 8000.0f + (float)(rng() % 90000);
        std::vector<float> w(4 * (size_t)limit, -7), g(4 * (size_t)limit, -7);
        const int nw = reference(N, re.data(), im.data(), sr, errthresh, limit, &w[0],
                                 &w[limit], &w[2 * limit], &w[3 * limit]);
        const int ng = pique_search(N, re.data(), im.data(), sr, errthresh, limit, &g[0],
                                    &g[limit], &g[2 * limit], &g[3 * limit]);
        SCOPED_TRACE(testing::Message() << "trial " << trial << " N " << N << " kind "
                                        << kind << " errthresh " << errthresh
                                        << " limit " << limit);
        ASSERT_EQ(ng, nw);
        for (int q = 0; q < 4; q++)
            for (int i = 0; i < nw; i++)
                ASSERT_TRUE(same_bits(g[q * limit + i], w[q * limit + i]))
                    << "peak " << i << " field " << q << ": " << g[q * limit + i]
                    << " vs " << w[q * limit + i];
        accepted += nw;
    }
    EXPECT_GT(accepted, 1000);
}

// The block search (where the processor has it) and the scan by bin store
// the same peaks to the bit, and touch nothing past the count.  Sizes cross
// the block of 256 bins; layouts are plain floats, the host's one float per
// 8-byte word, and a wider stride.
TEST(PiqueCrossCheck, BlockSearchMatchesTheScanByBin)
{
    if (!pique_blocks_available())
        GTEST_SKIP() << "this processor has no AVX2: the block search never runs here";
    struct Kind {
        int draw;           // a kind of draw()
        const char *name;
    };
    const Kind kinds[] = {{0, "noise"},     {1, "tones"},     {2, "ties"},
                          {3, "subnormal"}, {4, "huge"},      {5, "NaN and inf"},
                          {6, "single bins"}, {7, "about 2^64"}, {8, "all zero"},
                          {9, "overflowing powers"}};
    const int sizes[] = {12, 13, 64, 257, 516, 519, 520, 1031, 4096};
    const float thresholds[] = {0, 1e-9f, 0.01f, 1e30f};
    const int strides[] = {1, 2, 3};  // floats from one element to the next
    std::mt19937 rng(77);
    int stored = 0;
    for (const Kind &kind : kinds)
        for (int N : sizes)
            for (int rep = 0; rep < 3; rep++) {
                std::vector<float> re, im;
                draw(kind.draw, N, rng, re, im);
                const int stride = strides[rep];
                std::vector<float> sre(N * stride, NAN), sim(N * stride, NAN);
                for (int i = 0; i < N; i++)
                    sre[i * stride] = re[i], sim[i * stride] = im[i];
                const pique_floats fre{sre.data(), stride * sizeof(float)};
                const pique_floats fim{sim.data(), stride * sizeof(float)};
                for (float errthresh : thresholds) {
                    const int limit = rep == 2 ? 1 + (int)(rng() % 5) : N;
                    std::vector<float> w(4 * (size_t)limit, -7), g(4 * (size_t)limit, -7);
                    const int nw = pique_search_by_bin(N, fre, fim, 44100, errthresh, limit,
                                                       &w[0], &w[limit], &w[2 * limit],
                                                       &w[3 * limit]);
                    const int ng = pique_search(N, fre, fim, 44100, errthresh, limit, &g[0],
                                                &g[limit], &g[2 * limit], &g[3 * limit]);
                    SCOPED_TRACE(testing::Message() << kind.name << " N " << N << " stride "
                                                    << stride << " errthresh " << errthresh
                                                    << " limit " << limit);
                    ASSERT_EQ(ng, nw);
                    for (size_t i = 0; i < g.size(); i++)
                        ASSERT_TRUE(same_bits(g[i], w[i]))
                            << "field " << i / limit << " entry " << i % limit << ": " << g[i]
                            << " vs " << w[i];
                    stored += nw;
                }
            }
    EXPECT_GT(stored, 5000);
}
