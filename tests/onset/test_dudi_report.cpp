// dudi~ reports through the runtime: the values of known powers, the bounce
// and velocity checks, and a cancelled capture retried.
#include "tests/onset/dudi_reports.h"

#include <algorithm>
#include <cmath>

namespace {

// Drives dudi~ objects inside the runtime and compares the messages, printed lines and fields that
// result. The first two tests set filter powers by hand, so the expected figures can be worked out
// on paper; the last feeds a signal in and lets the object find the attack itself. That test runs
// twice, because the threshold of the second run is derived from the velocity measured in the
// first.
TEST(DudiReport, ValuesOfKnownPowers)
{
    // The figures follow from the fourth roots of the powers, a negative power counting as zero.
    // Velocity is 50 times the sum of roots, averaged over inputs; temperature is the filter index
    // averaged with the roots as weights. Powers 1 and 81 at filters 1 and 10 have roots 1 and 3,
    // giving 50 x 4 = 200 and (1 + 30) / 4 = 7.75.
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
        // Time moves on here, so a bang that updated attack_time would no longer match t0.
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
            // Spectra follow the report from the last input to the first: with two inputs, input 1
            // is out[1] and input 0 is out[2].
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
    // A velocity equal to either limit passes. The fourth row breaks both limits and expects only
    // the bounce line, which fixes the order of the checks.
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
    // The amplitude doubles every 256 samples, one hop, until it is capped at 10.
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
    // Velocity grows about as the square root of amplitude, so roughly 1.41 times per hop; a limit
    // of 1.2 times refuses the first capture and admits the next.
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

}  // namespace
