// The dudi~ power engines against a literal reference loop, bit for bit:
// every instruction-set level, one buffer and batches of every size, on the
// design's banks and random ones, over noise, subnormals, spikes, NaN and
// infinity.
#include "tests/onset/core_fixture.h"
#include "onset/powers.h"
#include "onset/powers_rows.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

namespace {

float ref_power(const dudi_filter &f, const float *buf)
{
    if (!f.npoints)
        return 0;
    float power = 0;
    for (int a = 0; a < f.nhops; a++) {
        float re = 0, im = 0;
        for (int i = 0; i < f.npoints; i++) {
            float v = buf[f.skip + a * f.hop + i];
            re = re + v * f.kernel[2 * i];
            im = im + v * f.kernel[2 * i + 1];
        }
        float e = re * re + im * im;
        power = power + e;
    }
    return power;
}

// Equal bits; any two NaNs count as equal (which NaN an addition of two
// NaNs returns depends on its operand order, which the compiler may swap).
bool same(float a, float b)
{
    return std::memcmp(&a, &b, 4) == 0 || (std::isnan(a) && std::isnan(b));
}

// The levels the rows engine runs at on this processor: 256-bit vectors,
// and 512-bit where it has them.
std::vector<int> rows_levels()
{
    std::vector<int> v = {DUDI_LEVEL_AVX2};
    if (dudi_powers_level_available() >= DUDI_LEVEL_AVX512)
        v.push_back(DUDI_LEVEL_AVX512);
    return v;
}

struct BankCase {
    int N, F;
    float halftones, overlap, firstbin, minbw;
};

std::vector<BankCase> bank_cases()
{
    std::vector<BankCase> v = {
        {256, 11, 6, 1, 1, 1.5f},   {1024, 11, 6, 1, 1, 1.5f},
        {256, 20, 6, 1, 1, 1.5f},   {100, 11, 6, 1, 1, 1.5f},
        {999, 30, 2.5f, 1, 1, 1.5f}, {512, 50, 1, 1, 1, 1.5f},
        {64, 11, 6, 1, 1, 1.5f},    {4096, 11, 6, 1, 1, 1.5f},
        {16384, 5, 6, 1, 1, 1.5f},  // too long to batch
        // Broadcast groups each of one span, which the schedule stretches
        // to the pass's ends: then only finite frames run there.
        {455, 4, 0.642298f, 3.06965f, 4.52344f, 2.94708f},
    };
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> u(0, 1);
    for (int k = 0; k < 8; k++)
        v.push_back({64 + (int)(u(rng) * 1500), 1 + (int)(u(rng) * 49),
                     0.5f + 11 * u(rng), 1 + 3 * u(rng), 0.5f + 8 * u(rng),
                     1.5f + 6 * u(rng)});
    return v;
}

// Signal kinds: scaled noise, subnormals, sparse spikes, noise with NaN and
// infinities, values whose products overflow.
std::vector<float> signal(int kind, int N, std::mt19937 &rng)
{
    std::uniform_real_distribution<float> u(-1, 1);
    std::vector<float> s((size_t)N);
    const float inf = std::numeric_limits<float>::infinity();
    for (int i = 0; i < N; i++) {
        float v = u(rng);
        switch (kind) {
        case 0: s[i] = v; break;
        case 1: s[i] = v * 3e-39f; break;                  // subnormal
        case 2: s[i] = u(rng) > 0.97f ? v * 1e4f : 0; break;  // spikes
        case 3: {
            float r = u(rng);
            s[i] = r > 0.995f ? std::nanf("") : r < -0.995f ? (v > 0 ? inf : -inf) : v;
            break;
        }
        default: s[i] = v * 3e38f; break;                  // overflow
        }
    }
    return s;
}

}  // namespace

// One buffer through dudi_bank_powers (at AVX2 and above with the rows
// engine and with the four-lane one), and batches of 1 to 2 x 16 + 3
// buffers through dudi_bank_powers_many with batching forced and refused:
// every power equals the reference's.
TEST(DudiPowers, EveryEngineMatchesTheReference)
{
    std::mt19937 rng(7);
    const int sizes[] = {1, 2, 3, 5, 8, 9, 16, 17, 35};
    for (const BankCase &c : bank_cases()) {
        SCOPED_TRACE(testing::Message() << "N " << c.N << " F " << c.F << " ht "
                                        << c.halftones << " O " << c.overlap);
        CoreBank b(c.N, c.F, c.halftones, c.overlap, c.firstbin, c.minbw);
        // Buffers of every kind; each reference computed once.
        std::vector<std::vector<float>> bufs;
        for (int k = 0; k < 35; k++)
            bufs.push_back(signal(k % 5, c.N, rng));
        std::vector<float> want(bufs.size() * (size_t)c.F);
        for (size_t k = 0; k < bufs.size(); k++)
            for (int j = 0; j < c.F; j++) {
                want[k * c.F + j] = ref_power(b.filters[j], bufs[k].data());
                ASSERT_TRUE(same(dudi_filter_power(&b.filters[j], bufs[k].data()),
                                 want[k * c.F + j]));
            }
        std::vector<const float *> ptr;
        for (auto &v : bufs)
            ptr.push_back(v.data());
        for (int level : engine_levels())
        for (int rows : {1, 0}) {
            if (!rows && level < DUDI_LEVEL_AVX2)
                continue;
            SCOPED_TRACE(testing::Message() << "level " << level << " rows " << rows);
            ASSERT_EQ(dudi_plan_set_level(b.bank.plan, level), level);
            dudi_plan_set_rows(b.bank.plan, rows);
            std::vector<float> got(c.F);
            for (size_t k = 0; k < bufs.size(); k++) {
                dudi_bank_powers(&b.bank, c.F, ptr[k], got.data());
                for (int j = 0; j < c.F; j++)
                    ASSERT_TRUE(same(got[j], want[k * c.F + j]))
                        << "one buffer, kind " << k % 5 << " filter " << j
                        << ": " << got[j] << " vs " << want[k * c.F + j];
            }
            for (int batch_min : {1, 1 << 20}) {
                dudi_plan_set_batch_min(b.bank.plan, batch_min);
                for (int n : sizes) {
                    std::vector<float> many((size_t)n * c.F, -1.0f);
                    // Start at a varying buffer so each size sees every kind.
                    const int o = n % 5;
                    dudi_bank_powers_many(&b.bank, c.F, ptr.data() + o, n, many.data());
                    for (int k = 0; k < n; k++)
                        for (int j = 0; j < c.F; j++)
                            ASSERT_TRUE(same(many[(size_t)k * c.F + j],
                                             want[(size_t)(k + o) * c.F + j]))
                                << "batch of " << n << " (min " << batch_min
                                << "), buffer " << k << " filter " << j;
                }
            }
        }
    }
}

// Frames batched within a block give the same frames as one at a time:
// every input's powers, masks and the frame bits, for blocks from one
// sample to many frames, one and eight inputs, and hops below and above the
// window.  The reference holds one window per input, so it shifts after
// every frame; the others slide their windows along longer buffers: the
// size the plug-in gives, and one a little longer than a window, where the
// held samples move back nearly every frame and blocks that do not fit are
// taken frame by frame.
TEST(DudiPowers, BatchedIntakeMatchesFrameByFrame)
{
    struct Case { int N, hop, inputs, block; } cases[] = {
        {256, 128, 1, 64},   {256, 128, 1, 1024}, {256, 128, 8, 64},
        {256, 128, 3, 4096}, {256, 100, 2, 1000}, {256, 300, 1, 2048},
        {1024, 128, 1, 4096}, {256, 1, 1, 333},   {64, 64, 8, 512},
        // Eight frames a block and nine in turn; three frames of eight
        // inputs, sixteen lanes and eight where there are 512-bit vectors.
        {256, 128, 1, 1100}, {256, 128, 8, 384},
    };
    static std::vector<int> *sink;
    auto done = [](dudi_object *, int bits, float g) {
        sink->push_back(bits);
        int gb;
        std::memcpy(&gb, &g, 4);
        sink->push_back(gb);
    };
    for (const Case &c : cases) {
        for (int size : {dudi_buffer_samples(c.N, c.block), c.N + c.block / 2 + 1}) {
            SCOPED_TRACE(testing::Message() << "N " << c.N << " hop " << c.hop
                                            << " inputs " << c.inputs << " block "
                                            << c.block << " buffer " << size);
            // a: frame by frame (batching refused); b: batched where possible.
            CoreObject a(c.N, c.hop, c.inputs, 11, c.block);
            CoreObject b(c.N, c.hop, c.inputs, 11, c.block, size);
            b.use_frames();
            dudi_plan_set_batch_min(a.bank.bank.plan, 1 << 20);
            std::mt19937 rng(3);
            std::uniform_real_distribution<float> u(-1, 1);
            std::vector<int> bits_a, bits_b;
            const int total = 20000;
            for (int t = 0; t < total; t += c.block) {
                // Bursts now and then so attacks happen.
                float amp = (t / c.block) % 7 == 3 ? 20.0f : 0.05f;
                for (int i = 0; i < c.inputs; i++)
                    for (int s = 0; s < c.block; s++)
                        a.sig[i][s] = b.sig[i][s] = amp * u(rng);
                sink = &bits_a;
                dudi_intake(&a.x, c.block, done);
                sink = &bits_b;
                dudi_intake(&b.x, c.block, done);
                ASSERT_EQ(a.x.infill, b.x.infill);
                ASSERT_EQ(a.x.countdown, b.x.countdown);
                ASSERT_LE(b.x.bufstart + c.N, size);
            }
            ASSERT_EQ(bits_a, bits_b);
            EXPECT_GT(bits_a.size(), 20u);
            for (int i = 0; i < c.inputs; i++) {
                for (int j = 0; j < 11; j++) {
                    const FilterState p = a.state(i, j), q = b.state(i, j);
                    EXPECT_TRUE(p.same_as(q)) << "input " << i << " filter " << j;
                }
                EXPECT_EQ(0, std::memcmp(dudi_window(&a.x, i), dudi_window(&b.x, i),
                                         sizeof(float) * (size_t)a.x.infill));
            }
            EXPECT_EQ(a.x.willattack, b.x.willattack);
        }
    }
}

// The rows engine itself: it takes every finite frame (so the comparisons
// above really ran it) and gives the reference's bits; a frame with an
// infinity where a broadcast lane reads it before its application begins
// is left to the four-lane engine, which matters: the lane would turn
// inf x 0 into a NaN in a filter whose own windows never see the infinity.
TEST(DudiPowers, RowsEngineTakesFiniteFramesAndLeavesInfinities)
{
    if (dudi_powers_level_available() < DUDI_LEVEL_AVX2)
        GTEST_SKIP() << "the rows engine needs AVX2; this processor lacks it";
    std::mt19937 rng(5);
    for (const BankCase &c : bank_cases()) {
        SCOPED_TRACE(testing::Message() << "N " << c.N << " F " << c.F);
        CoreBank b(c.N, c.F, c.halftones, c.overlap, c.firstbin, c.minbw);
        const dudi_rows *rows = b.bank.plan->rows;
        ASSERT_NE(rows, nullptr);
        std::vector<float> got(c.F);
        for (int level : rows_levels())
            for (int kind : {0, 1, 2, 4, 3}) {
                std::vector<float> s = signal(kind, c.N, rng);
                // Infinities and NaN (kind 3) are left where a lane may
                // multiply one by a zero kernel value.
                const bool finite = std::all_of(s.begin(), s.end(), [](float v) {
                    return std::isfinite(v);
                });
                const int ran = dudi_rows_powers(rows, level, c.F, s.data(), got.data());
                ASSERT_EQ(ran, finite || !rows->finite_only) << "kind " << kind;
                for (int j = 0; ran && j < c.F; j++)
                    ASSERT_TRUE(same(got[j], ref_power(b.filters[j], s.data())))
                        << "level " << level << " kind " << kind << " filter " << j;
            }
    }
    // The defaults' bank: the first sample infinite.  Filter 3's windows
    // start at sample 6, so its power stays finite.
    CoreBank b(256, 11);
    std::vector<float> s = signal(0, 256, rng);
    s[0] = std::numeric_limits<float>::infinity();
    ASSERT_TRUE(std::isfinite(ref_power(b.filters[3], s.data())));
    std::vector<float> got(11);
    for (int level : rows_levels())
        EXPECT_EQ(dudi_rows_powers(b.bank.plan->rows, level, 11, s.data(), got.data()), 0);
    dudi_bank_powers(&b.bank, 11, s.data(), got.data());
    for (int j = 0; j < 11; j++)
        EXPECT_TRUE(same(got[j], ref_power(b.filters[j], s.data()))) << "filter " << j;
}

// Each input's frames followed from one to the next: its layouts kept
// where frames overlap by three quarters, and the applications of the row
// filters whose hop divides the frame hop taken over from the frame
// before.  Every frame's powers equal the reference's, over windows and
// hops for which a frame lays out one column or a quarter of them, takes
// over one application or all but one, the phase of a frame's first
// sample moving by every amount, the held columns moved back to the start
// of the store many times, frames forgotten now and then, and frames
// holding infinities or NaN (left to the four-lane engine, the next
// computed whole).
TEST(DudiPowers, RowsFramesTakeTheLayoutsOn)
{
    if (dudi_powers_level_available() < DUDI_LEVEL_AVX2)
        GTEST_SKIP() << "the rows engine needs AVX2; this processor lacks it";
    struct Case {
        int N, F, hop;
        float halftones = 6, overlap = 1, firstbin = 1, minbw = 1.5f;
    };
    std::vector<Case> cases = {
        {256, 11, 64}, {256, 11, 1}, {256, 11, 37}, {1024, 11, 128},
        {1024, 11, 256}, {100, 11, 9}, {999, 30, 96}, {512, 50, 64},
        {4096, 11, 1024}, {2048, 11, 300},
        {256, 11, 128}, {256, 11, 8}, {256, 11, 96}, {1024, 11, 136},
        {1024, 11, 816}, {512, 50, 144},
    };
    std::mt19937 rng(9);
    // Random banks, each with a hop that its row filter with the most
    // applications divides.
    for (const BankCase &c : bank_cases()) {
        CoreBank b(c.N, c.F, c.halftones, c.overlap, c.firstbin, c.minbw);
        const dudi_filter *most = nullptr;
        for (const dudi_filter &f : b.filters)
            if (f.npoints && f.nhops >= row_min_hops && (!most || f.nhops > most->nhops))
                most = &f;
        if (most && c.N <= 2048)
            cases.push_back({c.N, c.F, most->hop * (1 + (int)(rng() % (most->nhops - 1))),
                             c.halftones, c.overlap, c.firstbin, c.minbw});
    }
    int kept = 0, taking = 0;
    const std::vector<int> levels = rows_levels();
    for (const Case &c : cases) {
        CoreBank b(c.N, c.F, c.halftones, c.overlap, c.firstbin, c.minbw);
        const dudi_rows *rows = b.bank.plan->rows;
        ASSERT_NE(rows, nullptr);
        const int ninputs = 2, nframes = 240;
        dudi_rows_frames *f = dudi_rows_frames_new(rows, c.hop, ninputs,
                                                   CoreBank::malloc_bytes);
        ASSERT_NE(f, nullptr) << "N " << c.N << " hop " << c.hop;
        // Layouts kept at three quarters' overlap; applications taken over
        // for every row filter whose hop divides the frame hop and which
        // has more applications than a frame hop holds.
        EXPECT_EQ(f->keep_rows != 0, c.hop <= c.N / 4) << "N " << c.N << " hop " << c.hop;
        int ntakes = 0;
        for (const dudi_filter &g : b.filters)
            ntakes += g.npoints && g.nhops >= row_min_hops && c.hop % g.hop == 0 &&
                      c.hop / g.hop < g.nhops;
        EXPECT_EQ(f->ntakes, ntakes) << "N " << c.N << " hop " << c.hop;
        kept += f->keep_rows != 0;
        taking += ntakes > 0;
        // Input 0 noise; input 1 noise with an infinity and a NaN a third
        // of the way, and subnormals in its second half.
        std::vector<std::vector<float>> sig(ninputs);
        const size_t len = (size_t)c.N + (size_t)nframes * c.hop;
        for (int i = 0; i < ninputs; i++)
            sig[i] = signal(0, (int)len, rng);
        {
            std::vector<float> tiny = signal(1, (int)(len - len / 2), rng);
            std::copy(tiny.begin(), tiny.end(), sig[1].begin() + (ptrdiff_t)(len / 2));
            sig[1][len / 3] = std::numeric_limits<float>::infinity();
            sig[1][len / 3 + 3] = std::nanf("");
        }
        std::vector<float> got(c.F);
        int whole = 0;
        for (int k = 0; k < nframes; k++) {
            if (k % 53 == 17)
                dudi_rows_frames_forget(f);
            for (int i = 0; i < ninputs; i++) {
                SCOPED_TRACE(testing::Message() << "N " << c.N << " F " << c.F << " hop "
                                                << c.hop << " frame " << k << " input " << i);
                const float *buf = sig[i].data() + (size_t)k * c.hop;
                const bool finite = std::all_of(buf, buf + c.N, [](float v) {
                    return std::isfinite(v);
                });
                // The vector width changing from frame to frame: the
                // state kept is the same for every width.
                const int level = levels[(size_t)(k + i) % levels.size()];
                const int ran = dudi_rows_frames_powers(rows, f, level, i, c.F, buf,
                                                        got.data());
                if (!ran) {
                    ASSERT_FALSE(finite);
                    whole++;
                    dudi_bank_powers(&b.bank, c.F, buf, got.data());
                }
                for (int j = 0; j < c.F; j++)
                    ASSERT_TRUE(same(got[j], ref_power(b.filters[j], buf))) << "filter " << j;
            }
        }
        EXPECT_EQ(whole > 0, rows->finite_only != 0) << "N " << c.N << " hop " << c.hop;
        dudi_rows_frames_free(f, CoreBank::free_bytes);
    }
    EXPECT_GE(kept, 8);
    EXPECT_GE(taking, 8);
    // None where frames overlap by less than three quarters and no row
    // filter's hop divides the frame hop, or where frames do not overlap.
    CoreBank b(256, 11);
    for (int hop : {65, 256, 300})
        EXPECT_EQ(dudi_rows_frames_new(b.bank.plan->rows, hop, 1, CoreBank::malloc_bytes),
                  nullptr) << "hop " << hop;
}

// One object's frames through its frame state, which takes over the
// applications a frame shares with the frame before: every frame's powers
// equal the reference's, at every level whose lanes hold whole frames (one
// input a lane per frame, or several frames of 1, 2 or 4 inputs a chunk),
// frames handed over in runs of 1 to 35 (chunks filled in part) and the
// latest frame now and then forgotten, over signals that pass through
// subnormals, spikes, NaN, infinity and overflowing products.
TEST(DudiPowers, FramesTakeOverExactly)
{
    struct Case { int N, F, hop; } cases[] = {
        {256, 11, 128}, {256, 11, 64}, {256, 11, 32}, {1024, 11, 96},
        {1024, 11, 768}, {512, 30, 96}, {64, 11, 12}, {4096, 11, 1104},
    };
    // Long runs first, so that with 512-bit vectors sixteen lanes take
    // over from sixteen before the short runs turn to eight lanes (which
    // the long runs after them keep).
    const int runs[] = {17, 35, 3, 2, 8, 1, 5, 16, 9, 1};
    std::mt19937 rng(5);
    for (const Case &c : cases) {
        CoreBank b(c.N, c.F);
        for (int ni : {1, 2, 4, 8, 16}) {
            SCOPED_TRACE(testing::Message() << "N " << c.N << " F " << c.F << " hop "
                                            << c.hop << " inputs " << ni);
            // A signal per input long enough for every level's runs.
            const int nframes = 100;
            std::vector<int> levels = engine_levels();
            // Each input goes through every kind of signal, a few frames of
            // each, so that every lane meets NaN, infinity and subnormals
            // coming into and leaving its windows.
            const int len = c.N + (int)levels.size() * nframes * c.hop;
            std::vector<std::vector<float>> sig(ni);
            for (int i = 0; i < ni; i++)
                for (int part = 0; (int)sig[i].size() < len; part++) {
                    const std::vector<float> p = signal((i + part) % 5, 7 * c.hop, rng);
                    sig[i].insert(sig[i].end(), p.begin(), p.end());
                }
            // One frame state through every level, widest first, the frames
            // going on from one level to the next: what a level kept is not
            // taken over by another.
            dudi_frames *r = dudi_frames_new(b.filters.data(), c.F, c.N, c.hop, ni,
                                             CoreBank::malloc_bytes);
            ASSERT_NE(r, nullptr);  // every case has a filter to take over
            std::reverse(levels.begin(), levels.end());
            int k0 = 0;
            for (int level : levels) {
                if (level == DUDI_LEVEL_SCALAR)
                    continue;
                SCOPED_TRACE(testing::Message() << "level " << level);
                ASSERT_EQ(dudi_plan_set_level(b.bank.plan, level), level);
                ASSERT_EQ(dudi_frames_fit(r, level) != 0, dudi_batch_lanes(level) % ni == 0);
                if (dudi_frames_fit(r, level)) {
                    for (int k = 0, run = 0; k < nframes; run++) {
                        const int m = std::min(runs[run % 10], nframes - k);
                        if (run % 7 == 6)
                            dudi_frames_forget(r);
                        std::vector<const float *> bufs;
                        for (int f = 0; f < m; f++)
                            for (int i = 0; i < ni; i++)
                                bufs.push_back(sig[i].data() + (size_t)(k0 + k + f) * c.hop);
                        std::vector<float> got(bufs.size() * c.F, -1.0f);
                        dudi_frames_powers(r, b.bank.plan->batch, level, c.F, bufs.data(),
                                           (int)bufs.size(), got.data());
                        for (size_t q = 0; q < bufs.size(); q++)
                            for (int j = 0; j < c.F; j++)
                                ASSERT_TRUE(same(got[q * c.F + j],
                                                 ref_power(b.filters[j], bufs[q])))
                                    << "frame " << k0 + k + (int)q / ni << " input "
                                    << q % ni << " filter " << j;
                        k += m;
                    }
                    k0 += nframes;
                }
            }
            dudi_frames_free(r, CoreBank::free_bytes);
        }
    }
}
