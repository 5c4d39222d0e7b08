// dudi~'s intake and frame analysis against a model written apart from
// them: the block intake, the filter powers, masks, growth and the attack
// state machine in plain scalar code, step by step as the detector is
// defined.  Random banks and settings (windows, hops below, at and above
// the window, 1 to 8 inputs, many filters, loudness, spew), random blocks of
// noise, silence, bursts, subnormals, spikes, NaN and infinity, every block
// size from one sample to several frames, every engine level with batching
// forced and refused: every frame's bits, growth, powers, masks and
// captures agree bit for bit.
#include "tests/onset/core_fixture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

namespace {

bool same_bits(float a, float b)
{
    return std::memcmp(&a, &b, 4) == 0 || (std::isnan(a) && std::isnan(b));
}

struct Settings {
    int N, hop, inputs, F;
    float halftones, overlap, firstbin, minbw;
    int attackframes, maskperiod, useloudness, spew;
    float maskdecay, hithresh, lothresh, debouncedecay;
};

// The model: one record per filter and input, and the object's counters.
struct ModelFilter {
    float power = 0, before = 0, report_power = 0;
    int countup = 0;
    float mask[8] = {};
};

struct Model {
    Settings c;
    const dudi_filter *bank;
    std::vector<std::vector<float>> buffer;
    std::vector<std::vector<ModelFilter>> st;
    int infill = 0, countdown = 0, attackindex = 0, willattack = 0;
    float debouncevel = 1;

    Model(const Settings &s, const dudi_filter *filters)
        : c(s), bank(filters), buffer(s.inputs, std::vector<float>(s.N)),
          st(s.inputs, std::vector<ModelFilter>(s.F))
    {
    }

    // Power of one filter: per application the (re, im) sums in order of
    // the kernel position, then the applications' squared magnitudes in
    // order, all in float.
    static float power_of(const dudi_filter &f, const float *b)
    {
        if (f.npoints == 0)
            return 0;
        float sum = 0;
        for (int a = 0; a < f.nhops; a++) {
            const float *x = b + f.skip + a * f.hop;
            float re = 0, im = 0;
            for (int i = 0; i < f.npoints; i++) {
                const float pr = x[i] * f.kernel[2 * i];
                const float pi = x[i] * f.kernel[2 * i + 1];
                re = re + pr;
                im = im + pi;
            }
            const float rr = re * re, ii = im * im;
            const float e = rr + ii;
            sum = sum + e;
        }
        return sum;
    }

    // One frame; returns the result bits and the growth.
    int frame(float *growth_out)
    {
        const int p = attackindex;
        const int s = p == 7 ? 0 : p + 1;
        attackindex = s;
        int r = s - c.attackframes;
        if (r < 0)
            r += 8;
        float growth = 0;
        for (int i = 0; i < c.inputs; i++)
            for (int j = 0; j < c.F; j++) {
                const dudi_filter &f = bank[j];
                ModelFilter &h = st[i][j];
                float prev = h.mask[p];
                const int count = h.countup;
                if (f.npoints == 0) {
                    h.countup = 0;
                    h.mask[s] = 0;
                    h.power = 0;
                    continue;
                }
                const float power = power_of(f, buffer[i].data());
                if (willattack == 0)
                    h.before = prev;
                const float ref = h.mask[r];
                if (power > ref) {
                    if (!c.useloudness) {
                        const double term = (double)power / ((double)ref + 1e-15) - 1.0;
                        growth = (float)((double)growth + term);
                    } else {
                        const float q = (float)((double)power / ((double)ref + 1e-15));
                        const float root = dudi_qrsqrt(dudi_qrsqrt(q));
                        growth = growth + (root - 1.0f);
                    }
                }
                if (willattack == 0 && count >= c.maskperiod)
                    prev = prev * c.maskdecay;
                if (power > prev) {
                    prev = power;
                    h.countup = 1;
                } else {
                    h.countup = count + 1;
                }
                h.mask[s] = prev;
                h.power = power;
            }
        int bits = 0;
        if (willattack == 0) {
            if (growth > c.hithresh) {
                for (auto &in : st)
                    for (ModelFilter &h : in) {
                        h.mask[s] = h.power;
                        h.countup = 0;
                    }
                willattack = 1;
                bits |= DUDI_FRAME_ATTACK;
            }
        } else {
            // No report routine runs here, so the attack is never marked
            // reported.
            const int n = willattack;
            if ((n > 4 || growth < c.lothresh) && !c.spew) {
                for (auto &in : st)
                    for (ModelFilter &h : in)
                        h.report_power = h.mask[s];
                bits |= DUDI_FRAME_REPORT;
            }
            willattack = growth < c.lothresh ? 0 : n + 1;
        }
        if (c.spew) {
            for (auto &in : st)
                for (ModelFilter &h : in)
                    h.report_power = h.power;
            bits |= DUDI_FRAME_REPORT;
        }
        debouncevel = debouncevel * c.debouncedecay;
        countdown = c.hop > c.N ? c.hop - c.N : 0;
        if (c.hop < c.N) {
            for (auto &b : buffer)
                for (int k = 0; k < c.N - c.hop; k++)
                    b[k] = b[k + c.hop];
            infill = c.N - c.hop;
        } else {
            infill = 0;
        }
        *growth_out = growth;
        return bits;
    }

    // One block of n samples per input; calls done(bits, growth) per frame.
    template <class Done>
    void block(const std::vector<std::vector<float>> &sig, int n, Done done)
    {
        if (countdown >= n) {
            countdown -= n;
            return;
        }
        int o = 0;
        if (countdown > 0) {
            o = countdown;
            n -= countdown;
            countdown = 0;
        }
        while (n > 0) {
            const int m = std::min(n, c.N - infill);
            for (int i = 0; i < c.inputs; i++)
                for (int k = 0; k < m; k++)
                    buffer[i][infill + k] = sig[i][o + k];
            infill += m;
            if (infill == c.N) {
                float g;
                const int bits = frame(&g);
                done(bits, g);
            }
            n -= m;
            o += m;
        }
    }
};

// What each frame leaves: bits, growth, and per filter and input the power,
// the new mask, countup, before and the captured power.
struct Trace {
    std::vector<int> bits;
    std::vector<float> values;
    std::vector<int> counts;
};

// The object under test, built as dudi_new and dudi_dsp leave it.
struct Subject {
    std::vector<dudi_input> inputs;
    std::vector<std::vector<float>> buffers;
    dudi_object x{};

    Subject(const Settings &c, dudi_filterbank *bank, int block)
        : inputs(c.inputs),
          buffers(c.inputs, std::vector<float>(dudi_buffer_samples(c.N, block)))
    {
        for (int i = 0; i < c.inputs; i++) {
            inputs[i] = dudi_input{};
            inputs[i].buffer = buffers[i].data();
        }
        x.npoints = c.N;
        x.hop = c.hop;
        x.nfilters = c.F;
        x.halftones = c.halftones;
        x.hithresh = c.hithresh;
        x.lothresh = c.lothresh;
        x.maskdecay = c.maskdecay;
        x.maskperiod = c.maskperiod;
        x.attackframes = c.attackframes;
        x.useloudness = c.useloudness;
        x.spew = c.spew;
        x.debouncevel = 1;
        x.debouncedecay = c.debouncedecay;
        x.filterbank = bank;
        x.inputs = inputs.data();
        x.ninputs = c.inputs;
        x.sr = 44100;
        x.bufsize = (int)buffers[0].size();
        x.frames = dudi_frames_new(bank->filters, c.F, c.N, c.hop, c.inputs,
                                   CoreBank::malloc_bytes);
        x.rowframes = dudi_rows_frames_new(bank->plan->rows, c.hop, c.inputs,
                                           CoreBank::malloc_bytes);
    }
    ~Subject()
    {
        dudi_frames_free(x.frames, CoreBank::free_bytes);
        dudi_rows_frames_free(x.rowframes, CoreBank::free_bytes);
    }
    Subject(const Subject &) = delete;
};

void record(Trace &t, int bits, float g, int attackindex,
            const std::vector<std::vector<const ModelFilter *>> *model,
            const dudi_object *x, int inputs, int F)
{
    t.bits.push_back(bits);
    t.values.push_back(g);
    for (int i = 0; i < inputs; i++)
        for (int j = 0; j < F; j++) {
            float pw, mk, bf, rp;
            int cu;
            if (model) {
                const ModelFilter &h = *(*model)[i][j];
                pw = h.power, mk = h.mask[attackindex], bf = h.before,
                rp = h.report_power, cu = h.countup;
            } else {
                const dudi_input &h = x->inputs[i];
                pw = h.power[j], mk = h.mask[attackindex][j], bf = h.before[j],
                rp = h.report_power[j], cu = h.countup[j];
            }
            t.values.insert(t.values.end(), {pw, mk, bf, rp});
            t.counts.push_back(cu);
        }
}

// A block of one of several kinds, the same for every input but scaled.
void fill_block(std::vector<std::vector<float>> &sig, int n, std::mt19937 &rng)
{
    std::uniform_real_distribution<float> u(-1, 1);
    std::uniform_int_distribution<int> kind_of(0, 9);
    const float inf = std::numeric_limits<float>::infinity();
    const int kind = kind_of(rng);
    for (size_t i = 0; i < sig.size(); i++) {
        const float gain = 1.0f + (float)i * 0.37f;
        for (int k = 0; k < n; k++) {
            const float v = u(rng);
            float s;
            switch (kind) {
            case 0: s = 0; break;                                // silence
            case 1: s = v * 3e-39f; break;                       // subnormal
            case 2: s = u(rng) > 0.98f ? v * 1e3f : 0; break;    // spikes
            case 3: s = v * 30; break;                           // burst
            case 4: {                                            // NaN, inf
                const float w = u(rng);
                s = w > 0.999f ? std::nanf("") : w < -0.999f ? inf : v;
                break;
            }
            default: s = v * 0.05f; break;                       // quiet noise
            }
            sig[i][k] = s * gain;
        }
    }
}

Settings random_settings(std::mt19937 &rng, int k)
{
    std::uniform_real_distribution<float> u(0, 1);
    Settings c{};
    // Windows mostly short (the model is slow), now and then long.
    c.N = k == 4 ? 1100 + (int)(u(rng) * 500) : 64 + (int)(u(rng) * 500);
    switch (k % 5) {
    case 0: c.hop = 1 + (int)(u(rng) * c.N * 0.5f); break;
    case 1: c.hop = c.N; break;
    case 2: c.hop = c.N + 1 + (int)(u(rng) * c.N * 2); break;
    case 3: c.hop = std::max(1, c.N / 2 + (int)(u(rng) * 7) - 3); break;
    default: c.hop = std::max(16, (int)(u(rng) * c.N)); break;
    }
    c.inputs = 1 + (int)(u(rng) * (c.N > 1000 ? 2 : 8));
    c.F = 1 + (int)(u(rng) * 50);
    c.halftones = 0.02f + 11.98f * u(rng);
    c.overlap = 1 + 3 * u(rng);
    c.firstbin = 0.5f + 6 * u(rng);
    c.minbw = u(rng) > 0.5f ? 1.5f : 1.5f + 8 * u(rng);
    c.attackframes = 1 + (int)(u(rng) * 8);
    c.maskperiod = (int)(u(rng) * 7);
    c.maskdecay = 0.3f + 0.69f * u(rng);
    c.useloudness = u(rng) > 0.7f;
    c.spew = u(rng) > 0.85f;
    c.hithresh = c.useloudness ? 0.5f + 4 * u(rng) : 2 + 20 * u(rng);
    c.lothresh = c.hithresh * (0.2f + 0.7f * u(rng));
    c.debouncedecay = 0.9f + 0.09f * u(rng);
    return c;
}

}  // namespace

TEST(DudiCrossCheck, IntakeAndFramesMatchAModelOfTheDefinition)
{
    std::mt19937 rng(20261221);
    const int blocks[] = {1, 3, 64, 100, 1024, 4096};
    const std::vector<int> levels = engine_levels();
    for (int k = 0; k < 8; k++) {
        const Settings c = random_settings(rng, k);
        CoreBank bank(c.N, c.F, c.halftones, c.overlap, c.firstbin, c.minbw);
        // A few frames for long windows and hops, dozens for short ones
        // (the model is slow, and the test runs under the sanitizers too).
        int total = std::min(8 * std::max(c.hop, c.N), 12000);
        total = std::min(total, c.N + (c.N > 1000 ? 5 : 30) * c.hop);
        // Three block sizes per case, every size over the cases: one sample
        // or three, below the hop, well above it.
        for (int bi = k % 2; bi < 6; bi += 2) {
            const int block = blocks[bi];
            if (block == 1 && c.N > 600)
                continue;
            SCOPED_TRACE(testing::Message()
                         << "case " << k << ": N " << c.N << " hop " << c.hop
                         << " inputs " << c.inputs << " F " << c.F << " ht "
                         << c.halftones << " O " << c.overlap << " first "
                         << c.firstbin << " minbw " << c.minbw << " frames back "
                         << c.attackframes << " loud " << c.useloudness
                         << " spew " << c.spew << " block " << block);
            // The blocks, drawn once for the model and every engine run.
            std::vector<std::vector<std::vector<float>>> sound;
            for (int t = 0; t < total; t += block) {
                std::vector<std::vector<float>> sig(c.inputs, std::vector<float>(block));
                fill_block(sig, block, rng);
                sound.push_back(std::move(sig));
            }
            Model m(c, bank.filters.data());
            std::vector<std::vector<const ModelFilter *>> view(c.inputs);
            for (int i = 0; i < c.inputs; i++)
                for (int j = 0; j < c.F; j++)
                    view[i].push_back(&m.st[i][j]);
            Trace want;
            for (const auto &sig : sound)
                m.block(sig, block, [&](int bits, float g) {
                    record(want, bits, g, m.attackindex, &view, nullptr, c.inputs, c.F);
                });
            ASSERT_GE(want.bits.size(), 3u);

            // Every level, batching forced or refused by turns (over the
            // block sizes each level sees both).
            for (int level : levels)
                for (int batch_min : {((bi + level) % 2) ? 1 : 1 << 20}) {
                    SCOPED_TRACE(testing::Message() << "level " << level
                                                    << " batch from " << batch_min);
                    ASSERT_EQ(dudi_plan_set_level(bank.bank.plan, level), level);
                    dudi_plan_set_batch_min(bank.bank.plan, batch_min);
                    Subject s(c, &bank.bank, block);
                    static Trace *sink;
                    static int sink_inputs, sink_filters;
                    Trace got;
                    sink = &got;
                    sink_inputs = c.inputs;
                    sink_filters = c.F;
                    auto done = [](dudi_object *x, int bits, float g) {
                        record(*sink, bits, g, x->attackindex, nullptr, x,
                               sink_inputs, sink_filters);
                    };
                    // Now and then the next frame's powers handed over (the
                    // model's), as a host computing them ahead does: the
                    // frame states must not take the frame after it on
                    // from the one before.
                    const size_t per_frame = 1 + 4 * (size_t)c.inputs * (size_t)c.F;
                    std::vector<float> row((size_t)c.inputs * (size_t)c.F);
                    dudi_ahead ahead{row.data(), 1, 0};
                    for (size_t b = 0; b < sound.size(); b++) {
                        const auto &sig = sound[b];
                        for (int i = 0; i < c.inputs; i++)
                            s.inputs[i].signal = const_cast<float *>(sig[i].data());
                        const size_t f = got.bits.size();
                        s.x.ahead = nullptr;
                        if (b % 7 == 3 && f < want.bits.size()) {
                            for (size_t q = 0; q < row.size(); q++)
                                row[q] = want.values[f * per_frame + 1 + 4 * q];
                            ahead.next = 0;
                            s.x.ahead = &ahead;
                        }
                        dudi_intake(&s.x, block, done);
                    }
                    s.x.ahead = nullptr;
                    ASSERT_EQ(got.bits.size(), want.bits.size());
                    for (size_t f = 0; f < want.bits.size(); f++)
                        ASSERT_EQ(got.bits[f], want.bits[f]) << "frame " << f;
                    ASSERT_EQ(got.counts, want.counts);
                    for (size_t v = 0; v < want.values.size(); v++)
                        ASSERT_TRUE(same_bits(got.values[v], want.values[v]))
                            << "value " << v << ": " << got.values[v] << " vs "
                            << want.values[v];
                    EXPECT_EQ(s.x.infill, m.infill);
                    EXPECT_EQ(s.x.countdown, m.countdown);
                    EXPECT_EQ(s.x.willattack, m.willattack);
                    EXPECT_TRUE(same_bits(s.x.debouncevel, m.debouncevel));
                    for (int i = 0; i < c.inputs; i++)
                        ASSERT_EQ(0, std::memcmp(dudi_window(&s.x, i), m.buffer[i].data(),
                                                 sizeof(float) * (size_t)m.infill))
                            << "input " << i;
                }
        }
    }
}
