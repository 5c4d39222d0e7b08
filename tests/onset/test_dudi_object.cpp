// dudi~ through the runtime: creation arguments, filter banks and their
// sharing, memory, and attack detection on synthetic signals.
#include "tests/onset/dudi_fixture.h"

#include <cstdio>
#include <limits>

namespace {

const float nan_f = std::numeric_limits<float>::quiet_NaN();

struct CreateCase {
    std::vector<t_atom> args;
    int npoints, hop, ninputs, nfilters;
    float halftones, overlap, firstbin, minbw;
    int spew;
    bool usage;
};

TEST(DudiCreate, ArgumentFormsAndCorrections)
{
    const CreateCase cases[] = {
        {{}, 256, 128, 1, 11, 6, 1, 1, 1.5f, 0, false},
        {pb::atoms(64, 2), 256, 64, 2, 11, 6, 1, 1, 1.5f, 0, false},
        {pb::atoms(0), 256, 128, 1, 11, 6, 1, 1, 1.5f, 0, false},
        {pb::atoms(64), 256, 64, 1, 11, 6, 1, 1, 1.5f, 0, false},
        {pb::atoms(100.9, 3.7, "-npts", 1024), 256, 100, 3, 11, 6, 1, 1, 1.5f, 0, false},
        {pb::atoms("-npts", 32), 256, 128, 1, 11, 6, 1, 1, 1.5f, 0, false},
        {pb::atoms("-npts", 1024), 1024, 128, 1, 11, 6, 1, 1, 1.5f, 0, false},
        {pb::atoms("-npts", 1024, "-hop", 0), 1024, 512, 1, 11, 6, 1, 1, 1.5f, 0, false},
        {pb::atoms("-npts", 999, "-hop", -3), 999, 499, 1, 11, 6, 1, 1, 1.5f, 0, false},
        {pb::atoms("-npts", 100), 100, 128, 1, 11, 6, 1, 1, 1.5f, 0, false},
        {pb::atoms("-nsigs", 12), 256, 128, 8, 11, 6, 1, 1, 1.5f, 0, false},
        {pb::atoms("-nsigs", -2), 256, 128, 1, 11, 6, 1, 1, 1.5f, 0, false},
        {pb::atoms("-hop"), 256, 128, 1, 11, 6, 1, 1, 1.5f, 0, true},
        {pb::atoms("-hop", 64, "-bogus", 1, "-nsigs", 2), 256, 64, 1, 11, 6, 1, 1, 1.5f, 0, true},
        {pb::atoms("-hop", 64, 5, "-nsigs", 2), 256, 64, 1, 11, 6, 1, 1, 1.5f, 0, true},
        {pb::atoms("-NPTS", 512), 256, 128, 1, 11, 6, 1, 1, 1.5f, 0, true},
        {pb::atoms("-halftones", 0.01), 256, 128, 1, 11, 6, 1, 1, 1.5f, 0, false},
        {pb::atoms("-halftones", 0), 256, 128, 1, 11, 6, 1, 1, 1.5f, 0, false},
        {pb::atoms("-halftones", 20), 256, 128, 1, 11, 12, 1, 1, 1.5f, 0, false},
        {pb::atoms("-halftones", 0.011), 256, 128, 1, 11, 0.011f, 1, 1, 1.5f, 0, false},
        {pb::atoms("-overlap", 0.5, "-firstbin", 0.2, "-minbandwidth", 0.3),
         256, 128, 1, 11, 6, 1, 0.5f, 0.3f, 0, false},
        {pb::atoms("-overlap", 2, "-firstbin", 3, "-minbandwidth", 4),
         256, 128, 1, 11, 6, 2, 3, 4, 0, false},
        {pb::atoms("-spew", 0.5), 256, 128, 1, 11, 6, 1, 1, 1.5f, 1, false},
        {pb::atoms("-spew"), 256, 128, 1, 11, 6, 1, 1, 1.5f, 0, true},
        {pb::atoms("-spew", 1, "-spew", 0), 256, 128, 1, 11, 6, 1, 1, 1.5f, 0, false},
        {pb::atoms("-nfilters", 0), 256, 128, 1, 11, 6, 1, 1, 1.5f, 0, false},
        {pb::atoms("-nfilters", 3.9), 256, 128, 1, 3, 6, 1, 1, 1.5f, 0, false},
        {pb::atoms("-npts", "x"), 256, 128, 1, 11, 6, 1, 1, 1.5f, 0, false},
        // Values beyond the int range saturate instead of wrapping.
        {pb::atoms("-hop", 1e12), 256, 2147483647, 1, 11, 6, 1, 1, 1.5f, 0, false},
        {pb::atoms(-1e12, 1e12), 256, 128, 8, 11, 6, 1, 1, 1.5f, 0, false},
        {pb::atoms("-npts", -1e12, "-nsigs", 1e12), 256, 128, 8, 11, 6, 1, 1, 1.5f, 0, false},
        {pb::atoms("-hop", nan_f), 256, 128, 1, 11, 6, 1, 1, 1.5f, 0, false},
    };
    pb::memory::set_checked(true);
    pb::memory::clear();
    {
        DudiRun r;
        int k = 0;
        for (const CreateCase &c : cases) {
            SCOPED_TRACE(testing::Message() << "case " << k++);
            r.clear();
            dudi_object *x = r.make(c.args);
            ASSERT_NE(x, nullptr);
            EXPECT_EQ(x->npoints, c.npoints);
            EXPECT_EQ(x->hop, c.hop);
            EXPECT_EQ(x->ninputs, c.ninputs);
            EXPECT_EQ(x->nfilters, c.nfilters);
            EXPECT_EQ(x->halftones, c.halftones);
            EXPECT_EQ(x->spew, c.spew);
            EXPECT_EQ(x->filterbank->overlap, c.overlap);
            EXPECT_EQ(x->filterbank->firstbin, c.firstbin);
            EXPECT_EQ(x->filterbank->minbandwidth, c.minbw);
            EXPECT_EQ(x->filterbank->nfilters, c.nfilters);
            EXPECT_EQ(r.rt->inlet_count(r.obj(x)), c.ninputs);
            EXPECT_EQ(r.rt->outlet_count(r.obj(x)), c.ninputs + 1);
            for (int i = 0; i < c.ninputs; i++)
                EXPECT_TRUE(r.rt->is_signal_inlet(r.obj(x), i));
            // Defaults of the detection state.
            EXPECT_EQ(x->hithresh, 5.0f);
            EXPECT_EQ(x->lothresh, 2.5f);
            EXPECT_EQ(x->minvel, 7.0f);
            EXPECT_EQ(x->maskdecay, 0.7f);
            EXPECT_EQ(x->maskperiod, 4);
            EXPECT_EQ(x->attackframes, 1);
            EXPECT_EQ(x->ntemplates, 0);
            std::vector<std::string> want;
            if (c.usage)
                want = {"usage is: dudi [-npts #] [-hop #] [-nsigs #] "
                        "[-nfilters #] [-halftones #]",
                        "... [-overlap #] [-firstbin #] [-spew #]"};
            std::vector<std::string> got;
            for (const auto &l : r.console)
                if (l.text.rfind("dudi version", 0) != 0 &&
                    l.text.rfind("dudi~: only using", 0) != 0)
                    got.push_back(l.text);
            EXPECT_EQ(got, want);
            if (c.usage) {
                EXPECT_EQ(r.console[r.console.size() - 2].level,
                          pb::ConsoleLevel::error);
                EXPECT_EQ(r.console.back().level, pb::ConsoleLevel::post);
            }
        }
    }
    EXPECT_EQ(pb::memory::live_blocks(), 0u);
    EXPECT_EQ(pb::memory::problems(), std::vector<std::string>{});
    pb::memory::set_checked(false);
}

// More than 50 filters: limited to 50, said once, designed and keyed as 50.
TEST(DudiCreate, FilterCountLimitedToTableSize)
{
    DudiRun r;
    dudi_object *a = r.make(pb::atoms("-nfilters", 60, "-npts", 4096,
                                      "-halftones", 1));
    dudi_object *b = r.make(pb::atoms("-nfilters", 50, "-npts", 4096,
                                      "-halftones", 1));
    EXPECT_EQ(a->nfilters, 50);
    EXPECT_EQ(a->filterbank->nfilters, 50);
    EXPECT_EQ(a->filterbank, b->filterbank);
    int limited = 0;
    for (const auto &t : r.texts())
        limited += t == "dudi~: at most 50 filters; using 50";
    EXPECT_EQ(limited, 1);
    r.feed(a, 0, burst_at(0, 100000, 0.5));
    r.rt->run_blocks(100);
}

// A window beyond the limit (a typo such as -npts 1e20) is limited, said
// once, and the hop derived from the limited window.
TEST(DudiCreate, WindowLengthLimited)
{
    DudiRun r;
    dudi_object *a = r.make(pb::atoms("-npts", 1e20, "-hop", 0));
    EXPECT_EQ(a->npoints, 1048576);
    EXPECT_EQ(a->hop, 524288);
    EXPECT_EQ(a->filterbank->npoints, 1048576);
    dudi_object *b = r.make(pb::atoms("-npts", 1048576));  // at the limit: no line
    EXPECT_EQ(b->npoints, 1048576);
    int limited = 0;
    for (const auto &t : r.texts()) limited += t == "dudi~: at most 1048576 points; using 1048576";
    EXPECT_EQ(limited, 1);
}

std::vector<std::string> filter_rows(DudiRun &r, dudi_object *x)
{
    r.clear();
    r.send(x, "print", pb::atoms(1));
    std::vector<std::string> rows;
    bool in = false;
    for (const auto &t : r.texts()) {
        if (in)
            rows.push_back(t);
        if (t.rfind("filter details", 0) == 0)
            in = true;
        if (t == "debug mode" || t == "learn mode")
            break;
    }
    return rows;
}

TEST(DudiBank, PrintedRowsAndEarlyStops)
{
    DudiRun r;
    dudi_object *d = r.make();
    std::vector<std::string> rows = filter_rows(r, d);
    ASSERT_EQ(rows.size(), 11u);
    EXPECT_EQ(rows[0], " 0  cf 1.00  bw 0.75  nhops 1 hop 64 skip 0 npoints 256");
    EXPECT_EQ(rows[1], " 1  cf 2.50  bw 0.75  nhops 1 hop 64 skip 0 npoints 256");
    EXPECT_EQ(rows[2], " 2  cf 4.00  bw 0.75  nhops 1 hop 64 skip 0 npoints 256");
    EXPECT_EQ(rows[3], " 3  cf 5.73  bw 0.98  nhops 2 hop 48 skip 6 npoints 195");
    EXPECT_EQ(rows[10], "10  cf 64.87  bw 11.13  nhops 60 hop 4 skip 1 npoints 17");

    dudi_object *big = r.make(pb::atoms("-npts", 1024));
    std::vector<std::string> brows = filter_rows(r, big);
    ASSERT_EQ(brows.size(), 11u);
    EXPECT_EQ(brows[0], " 0  cf 1.00  bw 0.75  nhops 1 hop 256 skip 0 npoints 1024");
    for (int j = 0; j < 11; j++)  // same centers and bandwidths
        EXPECT_EQ(brows[j].substr(0, 24), rows[j].substr(0, 24)) << j;

    struct Stop {
        std::vector<t_atom> args;
        const char *line;
        int designed, nfilters;
    } stops[] = {
        {pb::atoms("-nfilters", 20), "dudi~: only using 12 filters (ran past Nyquist)", 12, 20},
        {pb::atoms("-npts", 64), "dudi~: only using 8 filters (ran past Nyquist)", 8, 11},
        {pb::atoms("-firstbin", 200), "dudi~: only using 0 filters (ran past Nyquist)", 0, 11},
        {pb::atoms("-minbandwidth", 150), "dudi~: only using 0 filters (kernels got too short)", 0, 11},
    };
    for (const Stop &s : stops) {
        SCOPED_TRACE(s.line);
        r.clear();
        dudi_object *x = r.make(s.args);
        EXPECT_EQ(r.texts(), std::vector<std::string>{s.line});
        std::vector<std::string> srows = filter_rows(r, x);
        ASSERT_EQ((int)srows.size(), s.nfilters);
        for (int j = s.designed; j < s.nfilters; j++) {
            char want[100];
            std::snprintf(want, sizeof want,
                          "%2d  cf 0.00  bw 0.00  nhops 0 hop 0 skip 0 npoints 0", j);
            EXPECT_EQ(srows[j], want);
        }
        // Empty filters stay at power 0 and the object keeps working.
        r.feed(x, 0, burst_at(1000, 2000, 0.5));
        r.rt->run_blocks(40);
        for (int j = s.designed; j < s.nfilters; j++)
            EXPECT_EQ(x->inputs[0].power[j], 0.0f);
        r.rt->destroy(r.obj(x));
    }
}

TEST(DudiBank, SharedByEqualKeysFreedWithLastUser)
{
    pb::memory::set_checked(true);
    pb::memory::clear();
    {
        DudiRun r;
        dudi_object *a = r.make();
        const std::size_t one = pb::memory::live_blocks();
        dudi_object *b = r.make(pb::atoms("-nsigs", 3));  // not in the key
        EXPECT_EQ(a->filterbank, b->filterbank);
        EXPECT_EQ(a->filterbank->refcount, 2);
        dudi_object *c = r.make(pb::atoms("-minbandwidth", 1));
        dudi_object *e = r.make(pb::atoms("-minbandwidth", 1.2));
        EXPECT_NE(c->filterbank, e->filterbank);  // both design with 1.5
        EXPECT_NE(c->filterbank, a->filterbank);
        EXPECT_EQ(c->filterbank->refcount, 1);

        r.rt->destroy(r.obj(a));
        EXPECT_EQ(b->filterbank->refcount, 1);
        r.feed(b, 0, tone_at(3000, 1000, 0.5));
        r.rt->run_blocks(100);
        EXPECT_EQ(r.attacks(3).size(), 1u);  // b still works
        r.rt->destroy(r.obj(b));
        r.rt->destroy(r.obj(e));
        r.rt->destroy(r.obj(c));
        EXPECT_EQ(pb::memory::live_blocks(), 0u);
        // A new object designs a new bank of the same size as the first.
        dudi_object *f = r.make();
        EXPECT_EQ(pb::memory::live_blocks(), one);
        EXPECT_EQ(f->filterbank->refcount, 1);
    }
    EXPECT_EQ(pb::memory::live_blocks(), 0u);
    EXPECT_EQ(pb::memory::problems(), std::vector<std::string>{});
    pb::memory::set_checked(false);
}

// ---- detection -----------------------------------------------------------

// Frame k (from 0) ends after sample npoints + hop k, that is in block
// (npoints + hop k - 1) / block; a report armed there goes out after that
// block's signal pass, at the block's logical time.
double frame_ms(int k, int npoints = 256, int hop = 128, int block = 64)
{
    long end = npoints + (long)hop * k;
    long blk = (end - 1) / block;
    return (double)blk * block * 1000.0 / 44100.0;
}

TEST(DudiDetect, ToneAfterSilenceReportedOnceAtTheNextQuietFrame)
{
    DudiRun r;
    // Frames without overlap: frame k reads samples 256 k .. 256 k + 255.
    dudi_object *x = r.make(pb::atoms("-hop", 256));
    r.send(x, "debug", pb::atoms(1));
    r.feed(x, 0, tone_at(2560, 1000, 0.5));
    r.rt->run_blocks(300);
    auto at = r.attacks(1);
    ASSERT_EQ(at.size(), 1u);
    EXPECT_EQ(at[0].v[0], 0.0f);  // no templates: group 0
    EXPECT_GT(at[0].v[1], 7.0f);
    // Detected in frame 10, captured in frame 11 (steady: no growth).
    EXPECT_DOUBLE_EQ(at[0].ms, frame_ms(11, 256, 256));
    int attacks = 0;
    for (const auto &t : r.texts())
        attacks += t.rfind("attack: growth = ", 0) == 0;
    EXPECT_EQ(attacks, 1);
    // Spectrum list first for input 0 after the main list, 11 values.
    ASSERT_EQ(r.out.size(), 2u);
    EXPECT_EQ(r.out[0].outlet, 1);
    EXPECT_EQ(r.out[1].outlet, 0);
    EXPECT_EQ(r.out[1].v.size(), 11u);
    EXPECT_EQ(x->reported, 1);
    EXPECT_EQ(x->willattack, 0);
}

// Amplitude doubling every frame keeps growth above lothresh: the capture
// comes five frames after the detection.
TEST(DudiDetect, GrowingSignalCapturedFiveFramesAfterDetection)
{
    DudiRun r;
    dudi_object *x = r.make(pb::atoms("-hop", 256));
    const long start = 2560;
    r.feed(x, 0, [=](long i) -> float {
        if (i < start)
            return 0.0f;
        double amp = 1e-3 * std::pow(2.0, (double)(i - start) / 256.0);
        if (amp > 1e3)
            amp = 1e3;
        return (float)(amp * std::sin(2 * M_PI * 3000 * (double)i / 44100.0));
    });
    r.rt->run_blocks(200);
    auto at = r.attacks(1);
    ASSERT_GE(at.size(), 1u);
    EXPECT_DOUBLE_EQ(at[0].ms, frame_ms(15, 256, 256));
}

// A filter whose power stays constant adds no growth: one attack only,
// however long the tone lasts; with attackframes 8 too.
TEST(DudiDetect, SteadyToneAddsNoGrowth)
{
    for (int frames : {1, 8}) {
        DudiRun r;
        dudi_object *x = r.make();
        r.send(x, "attack-frames", pb::atoms(frames));
        r.feed(x, 0, [](long i) {
            // Period 64 samples: every window sees the same samples.
            return (float)(0.5 * std::sin(2 * M_PI * (double)i / 64.0) +
                           0.25 * std::sin(2 * M_PI * (double)i / 16.0));
        });
        r.rt->run_blocks(400);
        EXPECT_EQ(r.attacks(1).size(), 1u) << frames;
    }
}

// Two inputs: growth sums over both, a detection resets the masks of both,
// and the spectra go out from the last input to the first.
TEST(DudiDetect, TwoInputs)
{
    DudiRun r;
    dudi_object *x = r.make(pb::atoms("-nsigs", 2));
    r.feed(x, 1, tone_at(2000, 2000, 0.3));
    r.rt->run_blocks(200);
    ASSERT_EQ(r.out.size(), 3u);
    EXPECT_EQ(r.out[0].outlet, 2);
    EXPECT_EQ(r.out[1].outlet, 1);
    EXPECT_EQ(r.out[2].outlet, 0);
    // Input 0 is silent: its spectrum is all zeros, the velocity halves.
    for (float v : r.out[2].v)
        EXPECT_EQ(v, 0.0f);
    float total = 0;
    for (float v : r.out[1].v)
        total += v;
    EXPECT_FLOAT_EQ(r.out[0].v[1], (float)(total * 0.25));
}

// Spew: every frame reports with template -1.  Frame ends follow hop, also
// when hop exceeds npoints or is not a multiple of the block.
TEST(DudiDetect, FrameTimingBySpew)
{
    struct Case {
        int npoints, hop, block;
    } cases[] = {{256, 128, 64}, {256, 512, 64}, {256, 100, 64}, {100, 300, 64}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.npoints << " " << c.hop);
        DudiRun r(c.block);
        dudi_object *x = r.make(pb::atoms("-npts", c.npoints, "-hop", c.hop,
                                          "-spew", 1));
        r.feed(x, 0, burst_at(0, 1 << 30, 0.1));
        r.rt->run_blocks(60);
        // As sample positions: the times are sums of block durations.
        std::vector<long> want;
        for (int k = 0;; k++) {
            long end = c.npoints + (long)c.hop * k;
            if ((end - 1) / c.block >= 60)  // past the blocks run
                break;
            double ms = frame_ms(k, c.npoints, c.hop, c.block);
            want.push_back(std::lround(ms * 44.1));
        }
        std::vector<long> got;
        for (const auto &m : r.attacks(1)) {
            got.push_back(std::lround(m.ms * 44.1));
            EXPECT_EQ(m.v[0], -1.0f);
        }
        // Several frames in one block report once.
        want.erase(std::unique(want.begin(), want.end()), want.end());
        EXPECT_EQ(got, want);
    }
}

// A block holding several frames: one report, with the last frame's powers.
TEST(DudiDetect, SeveralFramesInOneBlock)
{
    DudiRun r(256);
    dudi_object *x = r.make(pb::atoms("-hop", 64, "-spew", 1));
    r.feed(x, 0, burst_at(0, 1 << 30, 0.3));
    r.rt->run_blocks(3);
    auto at = r.attacks(1);
    ASSERT_EQ(at.size(), 3u);
    EXPECT_EQ(x->attackindex, (1 + 4 + 4) % 8);
    const auto &spectrum = r.out.back().v;
    for (int j = 0; j < 11; j++) {
        float p = x->inputs[0].power[j];
        EXPECT_EQ(spectrum[j], (float)(100.0 * (double)qrsqrt(qrsqrt(p)))) << j;
    }
}

// "bang" between detection and capture marks the attack reported.
TEST(DudiDetect, BangBeforeCaptureSuppressesTheAttack)
{
    DudiRun r;
    dudi_object *x = r.make(pb::atoms("-hop", 256));
    r.feed(x, 0, [](long i) -> float {
        if (i < 2560)
            return 0.0f;
        double amp = 1e-3 * std::pow(2.0, (double)(i - 2560) / 256.0);
        return (float)(std::min(amp, 1e3) * std::sin(0.3 * (double)i));
    });
    r.rt->run_blocks(44);  // frame 10 detected the attack
    ASSERT_EQ(x->willattack, 1);
    r.send(x, "bang");
    ASSERT_EQ(r.attacks(1).size(), 1u);
    EXPECT_EQ(r.attacks(1)[0].v[0], -1.0f);
    r.rt->run_blocks(200);
    EXPECT_EQ(r.attacks(1).size(), 1u);
}

TEST(DudiDetect, PerformAllocatesNothing)
{
    pb::memory::set_checked(true);
    pb::memory::clear();
    {
        DudiRun r;
        dudi_object *x = r.make(pb::atoms("-nsigs", 2));
        r.send(x, "learn", pb::atoms(1));
        r.feed(x, 0, burst_at(3000, 3000, 0.5));
        r.feed(x, 1, burst_at(30000, 3000, 0.5, 7));
        const std::uint64_t before = pb::memory::perform_allocations();
        r.rt->run_blocks(1000);
        EXPECT_EQ(pb::memory::perform_allocations(), before);
        EXPECT_EQ(x->ntemplates, 4);  // reports did run (and learn)
    }
    EXPECT_EQ(pb::memory::live_blocks(), 0u);
    EXPECT_EQ(pb::memory::problems(), std::vector<std::string>{});
    pb::memory::set_checked(false);
}

}  // namespace
