// dudi~ reports, learning and matching, control messages, the status print
// and the template file, through the runtime.  Reports of detected attacks
// are staged the way the perform routine stages them (captured powers, hit
// set, clock armed), so that every value is known exactly.
#include "tests/onset/dudi_fixture.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <sstream>
#include <unistd.h>

namespace {

using Powers = std::vector<std::vector<float>>;  // [input][filter]

// A runtime with 1 ms blocks, so that logical times are whole milliseconds.
struct Reports : DudiRun {
    Reports() : DudiRun(48, 48000) {}

    void set_report(dudi_object *x, const Powers &p)
    {
        for (int i = 0; i < x->ninputs; i++)
            for (int j = 0; j < x->nfilters; j++)
                x->inputs[i].report_power[j] =
                    i < (int)p.size() && j < (int)p[i].size() ? p[i][j] : 0.0f;
    }
    // A detected attack with these captured powers, reported after the next
    // block.
    void hit(dudi_object *x, const Powers &p)
    {
        set_report(x, p);
        x->hit = 1;
        clock_delay(x->clock, 0);
        rt->run_blocks(1);
    }
    void wait_ms(int ms) { rt->run_blocks(ms); }
};

float spectrum_value(float p) { return p > 0 ? (float)(100.0 * (double)qrsqrt(qrsqrt(p))) : 0.0f; }

std::string tmpdir()
{
    const char *base = std::getenv("PB_TEST_TMP");
    std::string root = base ? base : "/tmp";
    std::string cmd = "mkdir -p '" + root + "'";
    if (std::system(cmd.c_str()) != 0)
        root = "/tmp";
    std::string templ = root + "/dudiXXXXXX";
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back(0);
    const char *d = mkdtemp(buf.data());
    return d ? d : "/tmp";
}

std::string slurp(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

void spit(const std::string &path, const std::string &text)
{
    std::ofstream f(path, std::ios::binary);
    f << text;
}

int count_lines(const DudiRun &r, const std::string &text)
{
    int n = 0;
    for (const auto &l : r.console)
        n += l.text == text;
    return n;
}

// ---- the report ----------------------------------------------------------

TEST(DudiReport, ValuesOfKnownPowers)
{
    struct Case {
        int ninputs;
        Powers p;
        float vel, temp;
    } cases[] = {
        {1, {{0, 0, 0, 0, 0, 16}}, 100, 5},
        {1, {{16, 0, 0, 0, 0, 0}}, 100, 0},
        {1, {{}}, 0, 0},
        {1, {{-4, 1, 0, 0, 0, 0, 0, 0, 0, 0, 81}}, 200, 7.75f},
        {2, {{0, 0, 0, 0, 0, 16}, {0, 16}}, 100, 3},
    };
    for (const Case &c : cases) {
        Reports r;
        dudi_object *x = r.make(pb::atoms("-nsigs", c.ninputs));
        x->debouncevel = 1e9f;  // the bang ignores both checks
        x->minvel = 1e9f;
        const double t0 = x->attack_time;
        r.wait_ms(5);
        for (int i = 0; i < c.ninputs; i++)
            for (int j = 0; j < 11; j++)
                x->inputs[i].power[j] =
                    j < (int)c.p[i].size() ? c.p[i][j] : 0.0f;
        r.clear();
        r.send(x, "bang");
        ASSERT_EQ(r.out.size(), (size_t)c.ninputs + 1);
        EXPECT_EQ(r.out[0].outlet, c.ninputs);
        EXPECT_EQ(r.out[0].v, (std::vector<float>{-1, c.vel, c.temp}));
        for (int i = 0; i < c.ninputs; i++) {
            const auto &m = r.out[1 + (c.ninputs - 1 - i)];
            EXPECT_EQ(m.outlet, i);
            ASSERT_EQ(m.v.size(), 11u);
            for (int j = 0; j < 11; j++)
                EXPECT_EQ(m.v[j], spectrum_value(j < (int)c.p[i].size() ? c.p[i][j] : 0));
        }
        EXPECT_EQ(x->reported, 1);
        EXPECT_EQ(x->hit, 0);
        EXPECT_EQ(x->debouncevel, 1e9f);
        EXPECT_EQ(x->attack_time, t0);
        EXPECT_EQ(x->ntemplates, 0);
    }
}

TEST(DudiReport, BounceAndVelocityChecks)
{
    const Powers p = {{0, 0, 0, 0, 0, 16}};  // velocity 100
    struct Case {
        float debouncevel, minvel;
        bool passes;
        const char *line;
    } cases[] = {
        {0, 7, true, "dudi out: number 0, vel 100.000000, temperature 5.000000"},
        {100, 100, true, "dudi out: number 0, vel 100.000000, temperature 5.000000"},
        {100.5f, 0, false, "bounce cancelled: vel 100.000000 debounce 100.500000"},
        {100.5f, 200, false, "bounce cancelled: vel 100.000000 debounce 100.500000"},
        {0, 101, false, "low velocity cancelled: vel 100.000000, minvel 101.000000"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        Reports r;
        dudi_object *x = r.make();
        r.send(x, "debug", pb::atoms(1));
        x->debouncevel = c.debouncevel;
        x->minvel = c.minvel;
        r.wait_ms(3);
        r.clear();
        r.hit(x, p);
        EXPECT_EQ(r.texts(), std::vector<std::string>{c.line});
        EXPECT_EQ(r.out.size(), c.passes ? 2u : 0u);
        EXPECT_EQ(x->reported, c.passes ? 1 : 0);
        if (c.passes) {
            EXPECT_EQ(r.out[0].v, (std::vector<float>{0, 100, 5}));
            EXPECT_EQ(x->debouncevel, 100.0f);
            EXPECT_EQ(x->attack_time, r.out[0].ms);
        } else {
            EXPECT_EQ(x->debouncevel, c.debouncevel);
        }
    }
}

// A capture cancelled for low velocity is captured again on the next frame
// while the attack goes on; once reported, that attack is not reported
// again.
TEST(DudiReport, CancelledCaptureRetriedReportedOnce)
{
    auto ramp = [](long i) -> float {
        if (i < 2560)
            return 0.0f;
        double amp = 1e-4 * std::pow(2.0, (double)(i - 2560) / 256.0);
        return (float)(std::min(amp, 10.0) * std::sin(0.3 * (double)i));
    };
    float first_vel;
    double first_ms;
    {
        DudiRun r;
        dudi_object *x = r.make(pb::atoms("-hop", 256));
        x->minvel = 0;
        r.feed(x, 0, ramp);
        r.rt->run_blocks(400);
        ASSERT_EQ(r.attacks(1).size(), 1u);  // the state stays up: reported once
        first_vel = r.attacks(1)[0].v[1];
        first_ms = r.attacks(1)[0].ms;
    }
    DudiRun r;
    dudi_object *x = r.make(pb::atoms("-hop", 256));
    r.send(x, "debug", pb::atoms(1));
    x->minvel = first_vel * 1.2f;
    r.feed(x, 0, ramp);
    r.rt->run_blocks(400);
    int low = 0;
    for (const auto &t : r.texts())
        low += t.rfind("low velocity cancelled", 0) == 0;
    EXPECT_EQ(low, 1);
    auto at = r.attacks(1);
    ASSERT_EQ(at.size(), 1u);
    EXPECT_GT(at[0].v[1], x->minvel);
    EXPECT_NEAR(at[0].ms - first_ms, 256 * 1000.0 / 44100, 1e-9);  // next frame
}

// ---- learning and matching ---------------------------------------------

double length(const dudi_object *x, int group)
{
    double q = 0;
    for (int i = 0; i < x->ninputs; i++)
        for (int j = 0; j < x->nfilters; j++) {
            double v = x->templates[group * x->ninputs + i].values[j];
            q += v * v;
        }
    return std::sqrt(q);
}

TEST(DudiLearn, GroupsSpacingAndNormalising)
{
    Reports r;
    dudi_object *x = r.make(pb::atoms("-nsigs", 2));
    r.send(x, "learn", pb::atoms(2));
    const Powers a = {{0, 0, 16, 1}, {0, 0, 0, 0, 0, 0, 81}};
    const Powers b = {{0, 0, 0, 0, 0, 0, 0, 0, 0, 16}, {0, 0, 0, 0, 0, 0, 0, 0, 81}};

    r.hit(x, a);  // starts group 0: no spacing check on an empty store
    ASSERT_EQ(x->ntemplates, 2);
    EXPECT_EQ(x->learncount, 1);
    ASSERT_EQ(r.attacks(2).size(), 1u);
    EXPECT_EQ(r.attacks(2)[0].v[0], 0.0f);
    EXPECT_NEAR(length(x, 0), 100.0, 1e-3);
    // The stored values: F * s with F = qrsqrt(sum of squares) * 100.
    float q = 0;
    for (float p : {0.f, 0.f, 16.f, 1.f, 0.f, 0.f, 0.f, 0.f, 0.f, 0.f, 0.f,
                    0.f, 0.f, 0.f, 0.f, 0.f, 0.f, 81.f})
        q += spectrum_value(p) * spectrum_value(p);
    const float f = qrsqrt(q) * 100.0f;
    EXPECT_EQ(x->templates[0].values[2], f * spectrum_value(16));
    EXPECT_EQ(x->templates[1].values[6], f * spectrum_value(81));
    const float g0 = x->templates[0].values[2];

    r.wait_ms(149);
    r.clear();
    r.hit(x, b);  // 150 ms after: dropped without a word
    EXPECT_TRUE(r.out.empty());
    EXPECT_TRUE(r.console.empty());
    EXPECT_EQ(x->ntemplates, 2);
    EXPECT_EQ(x->learncount, 1);
    EXPECT_EQ(x->reported, 1);  // unchanged by a cancelled report
    EXPECT_EQ(x->debouncevel, 125.0f);  // set before the spacing check

    x->debouncevel = 0;
    r.wait_ms(49);
    r.hit(x, b);  // exactly 200 ms after the accepted one: dropped too
    EXPECT_EQ(x->learncount, 1);
    EXPECT_TRUE(r.out.empty());

    x->debouncevel = 0;
    r.wait_ms(199);
    r.hit(x, b);  // 400 ms: averaged into group 0
    EXPECT_EQ(x->ntemplates, 2);
    EXPECT_EQ(x->learncount, 0);
    ASSERT_EQ(r.attacks(2).size(), 1u);
    EXPECT_EQ(r.attacks(2)[0].v[0], 0.0f);
    const float qb = spectrum_value(16) * spectrum_value(16) + spectrum_value(81) * spectrum_value(81);
    const float fb = qrsqrt(qb) * 100.0f;
    EXPECT_EQ(x->templates[0].values[2], (1.0f * g0 + fb * 0.0f) / 2.0f);
    EXPECT_EQ(x->templates[0].values[9], (1.0f * 0.0f + fb * spectrum_value(16)) / 2.0f);

    x->debouncevel = 0;
    r.wait_ms(300);
    r.clear();
    r.hit(x, b);  // the next group
    EXPECT_EQ(x->ntemplates, 4);
    EXPECT_EQ(x->learncount, 1);
    ASSERT_EQ(r.attacks(2).size(), 1u);
    EXPECT_EQ(r.attacks(2)[0].v[0], 1.0f);  // best match: its own group

    // forget drops the last group; learn 0 stops and keeps the store.
    r.send(x, "forget");
    EXPECT_EQ(x->ntemplates, 2);
    EXPECT_EQ(x->learncount, 0);
    r.send(x, "learn", pb::atoms(0.5));
    EXPECT_EQ(x->learn, 0);
    EXPECT_EQ(x->ntemplates, 2);
    r.send(x, "learn", pb::atoms(3));
    EXPECT_EQ(x->ntemplates, 0);
    r.send(x, "forget");
    EXPECT_EQ(x->ntemplates, 0);
}

TEST(DudiLearn, ZeroSpectrumLearnsZeros)
{
    Reports r;
    dudi_object *x = r.make();
    x->minvel = 0;
    r.send(x, "learn", pb::atoms(1));
    r.hit(x, {{}});
    ASSERT_EQ(x->ntemplates, 1);
    for (int j = 0; j < 11; j++)
        EXPECT_EQ(x->templates[0].values[j], 0.0f);
    ASSERT_EQ(r.attacks(1).size(), 1u);
    EXPECT_EQ(r.attacks(1)[0].v, (std::vector<float>{0, 0, 0}));
}

std::string write_templates(const std::string &dir, const char *name,
                            const std::string &text)
{
    std::string path = dir + "/" + name;
    spit(path, text);
    return path;
}

TEST(DudiMatch, BestGroupTiesAndBugLines)
{
    const std::string dir = tmpdir();
    Reports r;
    dudi_object *x = r.make(pb::atoms("-nfilters", 3), dir);
    const Powers p = {{16, 1, 0}};
    struct Case {
        const char *file;
        float number;
        int bug2, bug;
    } cases[] = {
        {"1 0 0\n0 1 0\n", 0, 0, 0},
        {"0 1 0\n1 0 0\n", 1, 0, 0},
        {"1 0 0\n1 0 0\n2 0 0\n2 0 0\n", 2, 0, 0},  // ties: the lowest
        {"0 0 5\n", 0, 0, 0},                       // score 0 still wins
        {"-1 0 0\n0 -1 -1\n", 1, 3, 0},  // negatives still score
        {"nan 0 0\n", -1, 0, 1},
        {"-inf 0 0\n", -1, 1, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.file);
        write_templates(dir, "m.txt", c.file);
        r.send(x, "read", pb::atoms("m.txt"));
        x->debouncevel = 0;
        r.wait_ms(10);
        r.clear();
        r.hit(x, p);
        ASSERT_EQ(r.attacks(1).size(), 1u);
        EXPECT_EQ(r.attacks(1)[0].v[0], c.number);
        EXPECT_EQ(count_lines(r, "dudi_tick bug 2"), c.bug2);
        EXPECT_EQ(count_lines(r, "dudi_tick bug"), c.bug);
    }
}

// An example to be averaged into a group that a read has emptied: the bug
// line, and the example starts a group instead.
TEST(DudiLearn, AveragingIntoAnEmptiedStore)
{
    const std::string dir = tmpdir();
    write_templates(dir, "empty.txt", "");
    pb::memory::set_checked(true);
    pb::memory::clear();
    {
        Reports r;
        dudi_object *x = r.make(pb::atoms("-nsigs", 2), dir);
        r.send(x, "learn", pb::atoms(3));
        r.hit(x, {{0, 16}, {1}});
        ASSERT_EQ(x->learncount, 1);
        r.send(x, "read", pb::atoms("empty.txt"));
        EXPECT_EQ(x->ntemplates, 0);
        x->debouncevel = 0;
        r.clear();
        r.hit(x, {{0, 0, 16}, {}});
        EXPECT_EQ(count_lines(r, "dudi_tick bug"), 1);
        EXPECT_EQ(x->ntemplates, 2);
        EXPECT_EQ(x->learncount, 1);
        EXPECT_NEAR(length(x, 0), 100.0, 1e-3);
        ASSERT_EQ(r.attacks(2).size(), 1u);
        EXPECT_EQ(r.attacks(2)[0].v[0], 0.0f);
    }
    EXPECT_EQ(pb::memory::problems(), std::vector<std::string>{});
    EXPECT_EQ(pb::memory::live_blocks(), 0u);
    pb::memory::set_checked(false);
}

// ---- controls and print ------------------------------------------------

TEST(DudiControls, ClampsTable)
{
    const float nan_f = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        const char *sel;
        std::vector<t_atom> args;
        std::function<bool(const dudi_object *)> check;
        bool warns;
    } cases[] = {
        {"thresh", pb::atoms(0, -1),
         [](const dudi_object *x) { return x->lothresh == 0.0001f && x->hithresh == 0.0001f; }, true},
        {"thresh", pb::atoms(3, 2),
         [](const dudi_object *x) { return x->lothresh == 3 && x->hithresh == 2; }, true},
        {"thresh", pb::atoms(1, 8),
         [](const dudi_object *x) { return x->lothresh == 1 && x->hithresh == 8; }, false},
        {"mask", pb::atoms(2.7, 1.5),
         [](const dudi_object *x) { return x->maskperiod == 2 && x->maskdecay == 1; }, false},
        {"mask", pb::atoms(-1, -0.2),
         [](const dudi_object *x) { return x->maskperiod == 0 && x->maskdecay == 0; }, false},
        {"mask", pb::atoms(1e12, 0.25),
         [](const dudi_object *x) { return x->maskperiod == 2147483647 && x->maskdecay == 0.25f; }, false},
        {"debounce", pb::atoms(2),
         [](const dudi_object *x) { return x->debouncedecay == 1; }, false},
        {"debounce", pb::atoms(-3),
         [](const dudi_object *x) { return x->debouncedecay == 0; }, false},
        {"debounce", pb::atoms(0.9),
         [](const dudi_object *x) { return x->debouncedecay == 0.9f; }, false},
        {"minvel", pb::atoms(-5),
         [](const dudi_object *x) { return x->minvel == 0; }, false},
        {"minvel", pb::atoms(12.5),
         [](const dudi_object *x) { return x->minvel == 12.5f; }, false},
        {"attack-frames", {},
         [](const dudi_object *x) { return x->attackframes == 1; }, false},
        {"attack-frames", pb::atoms(20),
         [](const dudi_object *x) { return x->attackframes == 8; }, false},
        {"attack-bins", pb::atoms(3.9),
         [](const dudi_object *x) { return x->attackframes == 3; }, false},
        {"attack-frames", pb::atoms(nan_f),
         [](const dudi_object *x) { return x->attackframes == 1; }, false},
        // A NaN takes the lower bound everywhere: a NaN decay would turn
        // every mask into NaN for good, and nothing grows over a NaN mask.
        {"mask", pb::atoms(3, nan_f),
         [](const dudi_object *x) { return x->maskperiod == 3 && x->maskdecay == 0; }, false},
        {"debounce", pb::atoms(nan_f),
         [](const dudi_object *x) { return x->debouncedecay == 0; }, false},
        {"minvel", pb::atoms(nan_f),
         [](const dudi_object *x) { return x->minvel == 0; }, false},
        {"thresh", pb::atoms(nan_f, nan_f),
         [](const dudi_object *x) { return x->lothresh == 0.0001f && x->hithresh == 0.0001f; }, false},
        {"debug", {}, [](const dudi_object *x) { return x->debug == 0; }, false},
        {"debug", pb::atoms(0.1), [](const dudi_object *x) { return x->debug == 1; }, false},
        {"spew", {}, [](const dudi_object *x) { return x->spew == 0; }, false},
        {"spew", pb::atoms(-2), [](const dudi_object *x) { return x->spew == 1; }, false},
        {"useloudness", {}, [](const dudi_object *x) { return x->useloudness == 0; }, false},
        {"useloudness", pb::atoms(1), [](const dudi_object *x) { return x->useloudness == 1; }, false},
        {"learn", pb::atoms(-4),
         [](const dudi_object *x) { return x->learn == 0 && x->learncount == 0; }, false},
        {"learn", pb::atoms(2.9),
         [](const dudi_object *x) { return x->learn == 2 && x->learncount == 0; }, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.sel);
        Reports r;
        dudi_object *x = r.make(pb::atoms("-spew", 1));
        x->debug = 1;
        x->useloudness = 1;
        x->learncount = 1;
        r.clear();
        r.send(x, c.sel, c.args);
        EXPECT_TRUE(c.check(x));
        std::vector<std::string> want;
        if (c.warns)
            want = {"dudi: warning: low threshold greater than hi threshold"};
        EXPECT_EQ(r.texts(), want);
        EXPECT_TRUE(r.out.empty());
    }
}

TEST(DudiPrint, LinesInOrder)
{
    Reports r;
    dudi_object *x = r.make();
    r.clear();
    r.send(x, "print");
    const std::vector<std::string> base = {
        "thresh 2.500000 5.000000", "mask 4 0.700000", "attack-frames 1",
        "debounce 0.000000",        "minvel 7.000000", "spew 0",
        "useloudness 0",            "number of templates 0"};
    EXPECT_EQ(r.texts(), base);

    r.send(x, "learn", pb::atoms(2));
    r.send(x, "debug", pb::atoms(1));
    x->inputs[0].power[1] = 3;
    x->inputs[0].before[1] = 0.5f;
    x->inputs[0].countup[1] = 7;
    x->attackindex = 5;
    x->inputs[0].mask[5][1] = 2;
    r.clear();
    r.send(x, "print", pb::atoms(1));
    std::vector<std::string> t = r.texts();
    ASSERT_EQ(t.size(), 8u + 1 + 11 + 1 + 11 + 1);
    EXPECT_EQ(t[8], "learn mode");
    EXPECT_EQ(t[9], "pow 0.000000 mask 0.000000 before 0.000000 count 0");
    EXPECT_EQ(t[10], "pow 3.000000 mask 2.000000 before 0.500000 count 7");
    EXPECT_EQ(t[20], "filter details (frequencies are in units of 187.50-Hz. bins):");
    EXPECT_EQ(t[21], " 0  cf 1.00  bw 0.75  nhops 1 hop 64 skip 0 npoints 256");
    EXPECT_EQ(t.back(), "debug mode");

    dudi_object *three = r.make(pb::atoms("-nsigs", 3, "-nfilters", 2));
    r.clear();
    r.send(three, "print", pb::atoms(1));
    t = r.texts();
    ASSERT_EQ(t.size(), 8u + 3 * 3 + 1 + 2);
    EXPECT_EQ(t[8], "input 1:");
    EXPECT_EQ(t[11], "input 2:");
    EXPECT_EQ(t[14], "input 3:");
    EXPECT_EQ(t[17].rfind("filter details", 0), 0u);
}

// ---- template file -----------------------------------------------------

TEST(DudiFile, WriteReadRoundTripAndFormat)
{
    const std::string dir = tmpdir();
    pb::memory::set_checked(true);
    pb::memory::clear();
    {
        Reports r;
        dudi_object *x = r.make(pb::atoms("-nfilters", 3), dir);
        write_templates(dir, "in.txt", "100 0 12.3   7.126\n\n-3.14159 1e3");
        r.clear();
        r.send(x, "read", pb::atoms("in.txt"));
        EXPECT_EQ(r.texts(), std::vector<std::string>{"dudi: read 2 templates"});
        ASSERT_EQ(x->ntemplates, 2);
        EXPECT_EQ(x->templates[1].values[0], 7.126f);
        EXPECT_EQ(x->templates[1].values[2], 1000.0f);
        r.clear();
        r.send(x, "write", pb::atoms("out.txt"));
        EXPECT_EQ(r.texts(), std::vector<std::string>{"dudi: wrote 2 templates"});
        EXPECT_EQ(slurp(dir + "/out.txt"),
                  "100.00   0.00  12.30 \n  7.13  -3.14 1000.00 \n");
        // Read back: the same count, values rounded to two decimals.
        r.send(x, "read", pb::atoms(dir + "/out.txt"));
        ASSERT_EQ(x->ntemplates, 2);
        EXPECT_EQ(x->templates[1].values[0], 7.13f);
        EXPECT_EQ(x->templates[1].values[1], -3.14f);

        // An empty store writes an empty file.
        dudi_object *e = r.make({}, dir);
        r.clear();
        r.send(e, "write", pb::atoms("empty.txt"));
        EXPECT_EQ(r.texts(), std::vector<std::string>{"dudi: wrote 0 templates"});
        EXPECT_EQ(slurp(dir + "/empty.txt"), "");
    }
    EXPECT_EQ(pb::memory::problems(), std::vector<std::string>{});
    EXPECT_EQ(pb::memory::live_blocks(), 0u);
    pb::memory::set_checked(false);
}

TEST(DudiFile, ReadCases)
{
    const std::string dir = tmpdir();
    std::string longline(200000, ' ');
    longline += "1 2 3";
    std::string junk;
    for (int i = 0; i < 4096; i++)
        junk += (char)((i * 131 + 7) & 0xff);
    std::string many;
    for (int i = 0; i < 3000; i++)
        many += "1 2 3 4 5 6 7 8 9 10 11\n";
    // One template past the cap: the store stops there and says so.
    std::string toomany;
    for (int i = 0; i <= DUDI_MAXTEMPLATES; i++)
        toomany += "1\n";
    struct Case {
        const char *name;
        std::string text;
        int ninputs, nfilters;
        int count;  // templates after the read; -1: store unchanged; -2: any
        std::vector<std::string> lines;
    } cases[] = {
        {"seven", "1 1\n2 2\n3 3\n4 4\n5 5\n6 6\n7 7\n", 2, 2, 6,
         {"dudi_read: 1 templates not a multiple of 2; dropping extras",
          "dudi: read 6 templates"}},
        {"empty", "", 1, 11, 0, {"dudi: read 0 templates"}},
        {"words", "no numbers here\n", 1, 3, 0, {"dudi: read 0 templates"}},
        {"token", "1 2 3 4 5 x 6 7 8\n", 1, 3, 1, {"dudi: read 1 templates"}},
        {"partial", "1 2 3 4 5", 1, 3, 1, {"dudi: read 1 templates"}},
        {"regroup", "1 2 3 4\n5 6 7 8\n", 1, 2, 4, {"dudi: read 4 templates"}},
        {"long", longline, 1, 3, 1, {"dudi: read 1 templates"}},
        {"junk", junk, 1, 3, -2, {}},
        {"many", many, 1, 11, 3000, {"dudi: read 3000 templates"}},
        {"toomany", toomany, 3, 1, DUDI_MAXTEMPLATES,
         {"dudi_read: more than 100800 templates; keeping the first 100800",
          "dudi: read 100800 templates"}},
        {"nonfinite", "nan inf -inf\n", 1, 3, 1, {"dudi: read 1 templates"}},
        {"missing", "", 1, 3, -1, {"missing-file.txt: open failed"}},
    };
    write_templates(dir, "seed.txt", "9 9 9 9 9 9 9 9 9 9 9 9 9 9 9 9 9 9 9 9 9 9\n");
    pb::memory::set_checked(true);
    pb::memory::clear();
    {
        Reports r;
        for (const Case &c : cases) {
            SCOPED_TRACE(c.name);
            const std::string name = c.name;
            std::string file = name + ".txt";
            if (name == "missing")
                file = "missing-file.txt";
            else
                write_templates(dir, file.c_str(), c.text);
            dudi_object *x = r.make(pb::atoms("-nsigs", c.ninputs, "-nfilters",
                                              c.nfilters), dir);
            r.send(x, "read", pb::atoms("seed.txt"));  // something to lose
            const int seeded = x->ntemplates;
            ASSERT_GT(seeded, 0);
            r.clear();
            r.send(x, "read", pb::atoms(file));
            if (c.count == -1) {
                EXPECT_EQ(x->ntemplates, seeded);
            } else if (c.count >= 0) {
                EXPECT_EQ(x->ntemplates, c.count);
            }
            if (c.count != -2) {
                EXPECT_EQ(r.texts(), c.lines);
            }
            EXPECT_EQ(x->ntemplates % c.ninputs, 0);
            if (name == "regroup") {
                EXPECT_EQ(x->templates[1].values[0], 3.0f);
                EXPECT_EQ(x->templates[3].values[1], 8.0f);
            }
            if (name == "nonfinite") {
                EXPECT_TRUE(std::isnan(x->templates[0].values[0]));
                EXPECT_EQ(x->templates[0].values[2], -INFINITY);
            }
            if (name == "token") {
                EXPECT_EQ(x->templates[0].values[2], 3.0f);
            }
            // A report against whatever was read never fails.
            x->debouncevel = 0;
            r.wait_ms(300);
            r.hit(x, {{1, 2, 3}, {4, 5}});
            r.rt->destroy(r.obj(x));
        }
    }
    EXPECT_EQ(pb::memory::problems(), std::vector<std::string>{});
    EXPECT_EQ(pb::memory::live_blocks(), 0u);
    pb::memory::set_checked(false);
}

TEST(DudiFile, WriteFailures)
{
    const std::string dir = tmpdir();
    Reports r;
    dudi_object *x = r.make(pb::atoms("-nfilters", 2), dir);
    write_templates(dir, "t.txt", "1 2\n");
    r.send(x, "read", pb::atoms("t.txt"));
    // A missing folder; names whose path does not fit 1000 bytes.
    const std::string cases[] = {"no/such/folder/t.txt", std::string(1200, 'a'),
                                 std::string(1000 - dir.size(), 'b')};
    for (const std::string &name : cases) {
        r.clear();
        r.send(x, "write", pb::atoms(name));
        EXPECT_EQ(r.texts(), std::vector<std::string>{name + ": couldn't create"});
        EXPECT_EQ(x->ntemplates, 1);
    }
    // Nothing was written under a shortened name.
    const std::string check = "test \"$(ls '" + dir + "')\" = t.txt";
    EXPECT_EQ(std::system(check.c_str()), 0);
}

}  // namespace
