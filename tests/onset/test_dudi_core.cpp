// The dudi~ numeric core without the host: filter design, powers and the
// frame analysis, checked against a plain reference written here and
// against the rows of the default bank.
#include "tests/onset/core_fixture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

// ---- a literal reference of the design --------------------------------

struct RefFilter {
    int npoints = 0, hop = 0, skip = 0, nhops = 0;
    float cf = 0, bw = 0;
    std::vector<float> kernel;  // re, im pairs
};

struct RefBank {
    std::vector<RefFilter> filters;
    int designed = 0;
    int why = DUDI_DESIGN_COMPLETE;
};

RefFilter ref_filter(int N, float cf, float bw, int len)
{
    RefFilter f;
    f.cf = cf;
    f.bw = bw;
    f.hop = (int)(N * 0.25 * 0.75 / bw);
    f.npoints = len > N ? N : len;
    int slack = N - f.npoints;
    float q = (float)slack / (float)f.hop;
    f.nhops = (int)((double)q + 1.0);
    f.skip = (int)((slack - f.hop * (f.nhops - 1)) * 0.5);
    float S = 0;
    std::vector<float> w(f.npoints);
    f.kernel.resize(2 * f.npoints);
    for (int i = 0; i < f.npoints; i++) {
        double step = 6.28318 / f.npoints;
        float theta = (float)(i * step);
        w[i] = (float)sin(0.5 * theta);
        float ci = cf * (float)i;
        float p = (float)(ci * (6.28318 / N));
        f.kernel[2 * i] = (float)(w[i] * cos((double)p));
        f.kernel[2 * i + 1] = (float)(w[i] * sin((double)p));
        S = S + w[i];
    }
    float g = (float)(1.0 / (S * sqrt((double)f.nhops)));
    for (float &v : f.kernel)
        v = v * g;
    return f;
}

RefBank ref_bank(int N, int F, float halftones, float O, float firstbin,
                 float minbw)
{
    RefBank b;
    float r = (float)exp(halftones * 0.057762265046662105);
    float k = (r - 1) / (r + 1);
    float m = minbw < 1.5f ? 1.5f : minbw;
    float cf = firstbin < m / 1.5 ? (float)(m / 1.5) : firstbin;
    float bw = O * (k * cf);
    if (bw < m * 0.5)
        bw = (float)(m * 0.5);
    float nyq = (float)(N / 2);
    b.filters.resize(F);
    if (cf > nyq) {
        b.why = DUDI_DESIGN_NYQUIST;
        return b;
    }
    int len = (int)(N * 0.75 / bw);
    if (len <= 3) {
        b.why = DUDI_DESIGN_SHORT;
        return b;
    }
    int d = 0;
    for (;;) {
        b.filters[d] = ref_filter(N, cf, bw, len);
        float cf2 = (cf + bw / O) / (1 - k);
        float bw2 = k * (O * cf2);
        if (m * 0.5 > bw2) {
            bw2 = (float)(m * 0.5);
            cf2 = cf + m / O;
        }
        d++;
        b.designed = d;
        if (d == F)
            return b;
        if (cf2 > nyq) {
            b.why = DUDI_DESIGN_NYQUIST;
            return b;
        }
        len = (int)(N * 0.75 / bw2);
        if (len <= 3) {
            b.why = DUDI_DESIGN_SHORT;
            return b;
        }
        cf = cf2;
        bw = bw2;
    }
}

std::string row(int j, const dudi_filter &f)
{
    char line[200];
    std::snprintf(line, sizeof line,
                  "%2d  cf %.2f  bw %.2f  nhops %d hop %d skip %d npoints %d",
                  j, f.centerfreq, f.bandwidth, f.nhops, f.hop, f.skip,
                  f.npoints);
    return line;
}

bool same_bits(float a, float b) { return std::memcmp(&a, &b, 4) == 0; }

}  // namespace

TEST(DudiDesign, DefaultBankRows)
{
    CoreBank b(256, 11);
    EXPECT_EQ(b.designed, 11);
    EXPECT_EQ(b.why, DUDI_DESIGN_COMPLETE);
    EXPECT_EQ(row(0, b.filters[0]),
              " 0  cf 1.00  bw 0.75  nhops 1 hop 64 skip 0 npoints 256");
    EXPECT_EQ(row(1, b.filters[1]),
              " 1  cf 2.50  bw 0.75  nhops 1 hop 64 skip 0 npoints 256");
    EXPECT_EQ(row(2, b.filters[2]),
              " 2  cf 4.00  bw 0.75  nhops 1 hop 64 skip 0 npoints 256");
    EXPECT_EQ(row(3, b.filters[3]),
              " 3  cf 5.73  bw 0.98  nhops 2 hop 48 skip 6 npoints 195");
    EXPECT_EQ(row(10, b.filters[10]),
              "10  cf 64.87  bw 11.13  nhops 60 hop 4 skip 1 npoints 17");
    // The first three centers step by minbandwidth / overlap, exactly.
    EXPECT_EQ(b.filters[0].centerfreq, 1.0f);
    EXPECT_EQ(b.filters[1].centerfreq, 2.5f);
    EXPECT_EQ(b.filters[2].centerfreq, 4.0f);
    EXPECT_EQ(b.filters[2].bandwidth, 0.75f);

    CoreBank big(1024, 11);
    EXPECT_EQ(big.designed, 11);
    EXPECT_EQ(big.filters[0].npoints, 1024);
    EXPECT_EQ(big.filters[0].hop, 256);
    EXPECT_EQ(big.filters[0].nhops, 1);
    for (int j = 0; j < 11; j++) {
        EXPECT_TRUE(same_bits(big.filters[j].centerfreq,
                              b.filters[j].centerfreq)) << j;
        EXPECT_TRUE(same_bits(big.filters[j].bandwidth,
                              b.filters[j].bandwidth)) << j;
    }
}

// Every field and kernel value, bit for bit, against the literal reference;
// applications always stay inside the window.
TEST(DudiDesign, MatchesReferenceBitForBit)
{
    struct Case {
        int N, F;
        float halftones, overlap, firstbin, minbw;
        int designed, why;
    } cases[] = {
        {256, 11, 6, 1, 1, 1.5f, 11, DUDI_DESIGN_COMPLETE},
        {1024, 11, 6, 1, 1, 1.5f, 11, DUDI_DESIGN_COMPLETE},
        {256, 20, 6, 1, 1, 1.5f, 12, DUDI_DESIGN_NYQUIST},
        {64, 11, 6, 1, 1, 1.5f, 8, DUDI_DESIGN_NYQUIST},
        {256, 11, 6, 1, 200, 1.5f, 0, DUDI_DESIGN_NYQUIST},
        {256, 11, 6, 1, 1, 150, 0, DUDI_DESIGN_SHORT},
        {100, 11, 6, 1, 1, 1.5f, -1, -1},
        {999, 30, 2.5f, 1.7f, 0.5f, 3, -1, -1},
        {512, 50, 1, 2, 1, 1, -1, -1},
        {4096, 50, 0.3f, 1, 3, 1.5f, -1, -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "N " << c.N << " F " << c.F
                                        << " ht " << c.halftones);
        CoreBank b(c.N, c.F, c.halftones, c.overlap, c.firstbin, c.minbw);
        RefBank r = ref_bank(c.N, c.F, c.halftones, c.overlap, c.firstbin,
                             c.minbw);
        if (c.designed >= 0) {
            EXPECT_EQ(b.designed, c.designed);
            EXPECT_EQ(b.why, c.why);
        }
        ASSERT_EQ(b.designed, r.designed);
        EXPECT_EQ(b.why, r.why);
        for (int j = 0; j < c.F; j++) {
            const dudi_filter &f = b.filters[j];
            const RefFilter &g = r.filters[j];
            ASSERT_EQ(f.npoints, g.npoints) << j;
            if (!f.npoints) {
                EXPECT_EQ(f.kernel, nullptr);
                continue;
            }
            EXPECT_EQ(f.hop, g.hop) << j;
            EXPECT_EQ(f.skip, g.skip) << j;
            EXPECT_EQ(f.nhops, g.nhops) << j;
            EXPECT_TRUE(same_bits(f.centerfreq, g.cf)) << j;
            EXPECT_TRUE(same_bits(f.bandwidth, g.bw)) << j;
            EXPECT_GE(f.skip, 0);
            EXPECT_LE(f.skip + f.hop * (f.nhops - 1) + f.npoints, c.N) << j;
            EXPECT_EQ(std::memcmp(f.kernel, g.kernel.data(),
                                  sizeof(float) * 2 * f.npoints), 0) << j;
        }
    }
}

// A single-application kernel is normalised by its window sum alone: its
// real parts at center 0 would sum to 1; here the window sum is checked
// through the magnitudes, which are w[i] * g.
TEST(DudiDesign, SingleApplicationNormalisation)
{
    CoreBank b(256, 11);
    const dudi_filter &f = b.filters[0];
    ASSERT_EQ(f.nhops, 1);
    double sum = 0;
    for (int i = 0; i < f.npoints; i++)
        sum += std::hypot((double)f.kernel[2 * i], (double)f.kernel[2 * i + 1]);
    EXPECT_NEAR(sum, 1.0, 1e-5);
    const dudi_filter &h = b.filters[10];  // 60 applications
    sum = 0;
    for (int i = 0; i < h.npoints; i++)
        sum += std::hypot((double)h.kernel[2 * i], (double)h.kernel[2 * i + 1]);
    EXPECT_NEAR(sum, 1.0 / std::sqrt(60.0), 1e-5);
}

// ---- powers ------------------------------------------------------------

// A tone at a filter's center gives that filter the most power.
TEST(DudiPower, ToneLandsInItsFilter)
{
    CoreBank b(256, 11);
    for (int target : {0, 4, 8}) {
        std::vector<float> buf(256);
        float cf = b.filters[target].centerfreq;
        for (int i = 0; i < 256; i++)
            buf[i] = (float)std::cos(2 * M_PI * cf * i / 256.0);
        std::vector<float> p(11);
        dudi_bank_powers(&b.bank, 11, buf.data(), p.data());
        int best = 0;
        for (int j = 1; j < 11; j++)
            if (p[j] > p[best])
                best = j;
        EXPECT_EQ(best, target);
    }
}

// ---- frames ------------------------------------------------------------

namespace {

// Fills every input buffer of o with a tone of period 64 samples (so every
// window holds the same samples) and returns the filter powers it gives.
std::vector<float> load_tone(CoreObject &o, float amp)
{
    for (auto &b : o.buffers)
        for (int i = 0; i < o.x.npoints; i++)
            b[i] = (float)(amp * std::sin(2 * M_PI * i / 64.0));
    std::vector<float> p(o.x.nfilters);
    dudi_bank_powers(o.x.filterbank, o.x.nfilters, o.buffers[0].data(), p.data());
    return p;
}

float frame(CoreObject &o, int *bits = nullptr)
{
    float g;
    int b = dudi_analyse_frame(&o.x, &g);
    if (bits)
        *bits = b;
    return g;
}

}  // namespace

// Growth: sum over filters of power / (ref + 1e-15) - 1, in double, rounded
// per step; the loudness form takes the fourth root in float.
TEST(DudiFrame, GrowthArithmetic)
{
    for (int loud : {0, 1}) {
        CoreObject o(256, 256, 2);
        o.x.hithresh = 1e30f;
        o.x.useloudness = loud;
        std::vector<float> p = load_tone(o, 0.5f);
        // Input 0: filter 3 over a third of its power, filter 5 over a
        // reference equal to it, the rest far above.  Input 1: filter 4 over
        // a zero reference.
        for (int n = 0; n < 2; n++)
            for (int j = 0; j < 11; j++)
                o.state(n, j).mask[0] = 1e30f;
        o.state(0, 3).mask[0] = p[3] / 3;
        o.state(0, 5).mask[0] = p[5];
        o.state(1, 4).mask[0] = 0;
        float want = 0;
        auto add = [&](float pw, float ref) {
            if (loud) {
                float q = (float)((double)pw / ((double)ref + 1e-15));
                want = want + ((float)(1.0 / std::sqrt((double)(float)(1.0 / std::sqrt((double)q)))) - 1.0f);
            } else {
                want = (float)((double)want + ((double)pw / ((double)ref + 1e-15) - 1.0));
            }
        };
        add(p[3], p[3] / 3);
        add(p[4], 0);
        float g = frame(o);
        EXPECT_TRUE(same_bits(g, want)) << g << " vs " << want;
        if (!loud) {
            EXPECT_GT(g, 1e9f);  // the zero reference dominates
        }
        // The power-3-over-1 term alone: 2, or the fourth root of 3 minus 1.
        CoreObject t(256, 256);
        t.x.hithresh = 1e30f;
        t.x.useloudness = loud;
        std::vector<float> tp = load_tone(t, 0.5f);
        for (int j = 0; j < 11; j++)
            t.state(0, j).mask[0] = 1e30f;
        t.state(0, 2).mask[0] = tp[2] / 3;
        EXPECT_NEAR(frame(t), loud ? std::pow(3.0, 0.25) - 1 : 2.0, 1e-5);
    }
}

// attackframes n compares with the mask n frames back: slot s - n (mod 8);
// 8 reads the slot about to be written.
TEST(DudiFrame, ReferenceSlot)
{
    for (int n = 1; n <= 8; n++) {
        CoreObject o(256, 256);
        o.x.hithresh = 1e30f;
        o.x.attackframes = n;
        o.x.attackindex = 5;  // this frame writes slot 6
        std::vector<float> p = load_tone(o, 0.5f);
        for (int j = 0; j < 11; j++)
            for (int k = 0; k < 8; k++)
                o.state(0, j).mask[k] = 1e30f;
        const int r = (6 - n + 8) % 8;
        o.state(0, 0).mask[r] = p[0] / 3;
        EXPECT_NEAR(frame(o), 2.0, 1e-5) << n;
        EXPECT_EQ(o.x.attackindex, 6);
    }
}

// Masks: a raised mask holds for maskperiod - 1 frames, then decays by
// maskdecay every frame until the power passes it; a power equal to the mask
// does not raise it.
TEST(DudiFrame, MaskHoldAndDecay)
{
    for (int period : {4, 0, 1}) {
        CoreObject o(256, 256);
        o.x.hithresh = 1e30f;
        o.x.maskperiod = period;
        std::vector<float> p = load_tone(o, 0.5f);
        frame(o);  // raised: countup 1
        const int j = 2;
        EXPECT_EQ(o.state(0, j).countup, 1);
        float want = p[j];
        EXPECT_EQ(o.state(0, j).mask[o.x.attackindex], want);
        // Same power: held (or decayed and raised back to the same value).
        for (int k = 0; k < 6; k++) {
            load_tone(o, 0.5f);
            frame(o);
            EXPECT_EQ(o.state(0, j).mask[o.x.attackindex], want);
        }
        // Silence: powers 0, the mask decays after its hold.
        int count = o.state(0, j).countup;
        for (int k = 0; k < 8; k++) {
            std::fill(o.buffers[0].begin(), o.buffers[0].end(), 0.0f);
            frame(o);
            if (count >= period)
                want = want * 0.7f;
            count++;
            EXPECT_EQ(o.state(0, j).mask[o.x.attackindex], want)
                << "period " << period << " frame " << k;
            EXPECT_EQ(o.state(0, j).countup, count);
            EXPECT_EQ(o.state(0, j).power, 0.0f);
        }
    }
    // Steady power with the default hold: countup cycles 1..4, a power
    // equal to the held mask leaves it counting.
    CoreObject o(256, 256);
    o.x.hithresh = 1e30f;
    std::vector<int> counts;
    for (int k = 0; k < 9; k++) {
        load_tone(o, 0.5f);
        frame(o);
        counts.push_back(o.state(0, 2).countup);
    }
    EXPECT_EQ(counts, (std::vector<int>{1, 2, 3, 4, 1, 2, 3, 4, 1}));
}

// Detection resets every mask of every input to its power and freezes the
// masks and "before" until the attack ends; capture takes the masks.
TEST(DudiFrame, AttackStateMachine)
{
    CoreObject o(256, 256, 2);
    int bits;
    frame(o, &bits);  // silence
    EXPECT_EQ(bits, 0);
    std::vector<float> p = load_tone(o, 0.5f);
    float g = frame(o, &bits);
    EXPECT_GT(g, 5.0f);
    EXPECT_EQ(bits, DUDI_FRAME_ATTACK);
    EXPECT_EQ(o.x.willattack, 1);
    for (int n = 0; n < 2; n++)
        for (int j = 0; j < 11; j++) {
            EXPECT_EQ(o.state(n, j).countup, 0);
            EXPECT_EQ(o.state(n, j).mask[o.x.attackindex], p[j]);
        }
    // Louder by 4x power in every filter: growth 33, no capture yet; the
    // masks follow the peak, "before" stays at the pre-attack mask (0).
    std::vector<float> p2 = load_tone(o, 1.0f);
    g = frame(o, &bits);
    EXPECT_EQ(bits, 0);
    EXPECT_EQ(o.x.willattack, 2);
    EXPECT_EQ(o.state(0, 2).mask[o.x.attackindex], p2[2]);
    EXPECT_EQ(o.state(0, 2).before, 0.0f);
    // Back to the first level: growth 0 < lothresh: captured, idle again.
    load_tone(o, 0.5f);
    g = frame(o, &bits);
    EXPECT_EQ(g, 0.0f);
    EXPECT_EQ(bits, DUDI_FRAME_REPORT);
    EXPECT_EQ(o.x.hit, 1);
    EXPECT_EQ(o.x.willattack, 0);
    for (int n = 0; n < 2; n++)
        EXPECT_EQ(o.state(n, 2).report_power, p2[2]);
    // Spew captures the powers with hit 0 and never captures an attack.
    o.x.spew = 1;
    std::fill(o.buffers[0].begin(), o.buffers[0].end(), 0.0f);
    std::fill(o.buffers[1].begin(), o.buffers[1].end(), 0.0f);
    frame(o, &bits);
    EXPECT_EQ(bits, DUDI_FRAME_REPORT);
    EXPECT_EQ(o.x.hit, 0);
    EXPECT_EQ(o.state(1, 2).report_power, 0.0f);
}

// Debounce velocity decays once per frame; the buffer shift keeps the last
// npoints - hop samples in order.
TEST(DudiFrame, DebounceDecayAndShift)
{
    CoreObject o(256, 100);
    o.x.debouncevel = 50;
    o.x.debouncedecay = 0.5f;
    for (int i = 0; i < 256; i++)
        o.buffers[0][i] = (float)i;
    frame(o);
    EXPECT_EQ(o.x.debouncevel, 25.0f);
    EXPECT_EQ(o.x.infill, 156);
    EXPECT_EQ(o.x.countdown, 0);
    for (int i = 0; i < 156; i++)
        ASSERT_EQ(o.buffers[0][i], (float)(i + 100));
    CoreObject far(256, 600);
    frame(far);
    EXPECT_EQ(far.x.infill, 0);
    EXPECT_EQ(far.x.countdown, 344);
}

// The two mask paths (plain, and eight filters to a vector) give the same
// state, growth and bits frame after frame, on powers and masks full of
// the values where a lane could go astray: NaN, infinities, zeros of both
// signs, subnormals, powers equal to their masks or their references,
// counts at the saturation; with undesigned filters, rows ending inside a
// vector, attacks, and every mode.
TEST(DudiFrame, MaskPathsAgree)
{
    struct Case {
        int N, F, inputs, loud, attackframes, period;
        float decay;
        int spew;
    };
    const Case cases[] = {
        {256, 11, 1, 0, 1, 4, 0.7f, 0},   {256, 11, 8, 1, 3, 0, 0.7f, 0},
        {256, 50, 3, 0, 8, 1, 1.0f, 0},   {1024, 5, 2, 1, 2, INT_MAX, 0.5f, 1},
        {256, 13, 7, 0, 1, 4, 0.7f, 0},   {256, 11, 8, 0, 1, 4, 0.7f, 0},
    };
    const float inf = INFINITY, nan = NAN;
    const float odd[] = {nan, -nan, inf, -inf, 0.0f, -0.0f, 1e-45f, 3e-39f,
                         -2e-40f, 1.17549435e-38f, 3.4e38f, 1.0f, -1.0f};
    const int counts[] = {0, 1, 3, 4, 5, INT_MAX - 1, INT_MAX, -3};
    std::vector<int> wide;
    for (int level : engine_levels())
        if (level >= DUDI_LEVEL_AVX2)
            wide.push_back(level);
    for (int level : wide)
        for (const Case &c : cases) {
            CoreObject a(c.N, c.N / 2, c.inputs, c.F), b(c.N, c.N / 2, c.inputs, c.F);
            dudi_plan_set_level(a.bank.bank.plan, DUDI_LEVEL_SSE2);
            ASSERT_EQ(dudi_plan_set_level(b.bank.bank.plan, level), level);
            std::mt19937 rng(c.F * 100 + c.inputs);
            auto pick = [&](int n) { return (int)(rng() % (unsigned)n); };
            // Mostly within a few octaves, so that powers rise over their
            // masks about as often as not; an odd value one time in
            // `rare` (a mask at infinity or NaN stays there until an
            // attack).
            auto value = [&](int rare) {
                if (pick(rare) == 0)
                    return odd[pick((int)std::size(odd))];
                return std::ldexp(1.0f + (float)pick(1000) / 1000, pick(4));
            };
            for (CoreObject *o : {&a, &b}) {
                o->x.useloudness = c.loud;
                o->x.attackframes = c.attackframes;
                o->x.maskperiod = c.period;
                o->x.maskdecay = c.decay;
                o->x.spew = c.spew;
                o->x.debouncedecay = 0.9f;
            }
            for (int n = 0; n < c.inputs; n++)
                for (int j = 0; j < c.F; j++) {
                    const float m = value(4);
                    const int cu = counts[pick((int)std::size(counts))];
                    for (CoreObject *o : {&a, &b}) {
                        for (int k = 0; k < DUDI_NMASK; k++)
                            o->state(n, j).mask[k] = k % 3 ? m : -m;
                        o->state(n, j).countup = cu;
                    }
                }
            std::vector<float> powers((size_t)c.inputs * c.F);
            int attacks = 0;
            for (int f = 0; f < 300; f++) {
                const int p = a.x.attackindex;
                const int r = (p + 1 - c.attackframes + DUDI_NMASK) % DUDI_NMASK;
                const bool burst = pick(9) == 0;
                for (int n = 0; n < c.inputs; n++)
                    for (int j = 0; j < c.F; j++) {
                        float &v = powers[(size_t)n * c.F + j];
                        switch (pick(8)) {
                        case 0: v = a.state(n, j).mask[p]; break;
                        case 1: v = a.state(n, j).mask[r]; break;
                        default: v = value(20); break;
                        }
                        if (burst)
                            v = v * 1e6f;
                    }
                int bits[2];
                float growth[2];
                CoreObject *o[2] = {&a, &b};
                for (int i = 0; i < 2; i++) {
                    dudi_ahead ahead{powers.data(), 1, 0};
                    o[i]->x.ahead = &ahead;
                    bits[i] = dudi_analyse_frame(&o[i]->x, &growth[i]);
                    o[i]->x.ahead = nullptr;
                }
                attacks += (bits[0] & DUDI_FRAME_ATTACK) != 0;
                ASSERT_EQ(bits[0], bits[1]) << "frame " << f;
                ASSERT_TRUE(same_bits(growth[0], growth[1]))
                    << "frame " << f << ": " << growth[0] << " vs " << growth[1];
                ASSERT_EQ(a.x.willattack, b.x.willattack);
                ASSERT_EQ(a.x.hit, b.x.hit);
                ASSERT_EQ(a.x.attackindex, b.x.attackindex);
                for (int n = 0; n < c.inputs; n++)
                    for (int j = 0; j < c.F; j++)
                        ASSERT_TRUE(a.state(n, j).same_as(b.state(n, j)))
                            << "level " << level << " F " << c.F << " inputs "
                            << c.inputs << " frame " << f << " input " << n
                            << " filter " << j;
            }
            EXPECT_GT(attacks, 3) << "F " << c.F << " inputs " << c.inputs;
        }
}
