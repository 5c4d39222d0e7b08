// dudi~ control messages through the runtime: every value clamped, and the
// status print.
#include "tests/onset/dudi_reports.h"

#include <functional>
#include <limits>

namespace {

TEST(DudiControls, ClampsTable)
{
    const float nan_f = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        const char *sel;
        // Empty braces send the selector with no atoms, which tests the value a missing argument
        // falls back to.
        std::vector<t_atom> args;
        std::function<bool(const dudi_object *)> check;
        // The warning goes by the values as sent, not as stored: thresh 0 -1 warns although both
        // end up at 0.0001, while thresh 3 2 warns and is still stored unchanged. Two NaNs do not
        // warn, since no comparison with a NaN holds.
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
        // A runtime per row keeps one row's settings and console lines out of the next.
        Reports r;
        // Spew, debug, useloudness and learncount start nonzero, so the rows that expect 0 fail if
        // the message leaves the field untouched.
        dudi_object *x = r.make(pb::atoms("-spew", 1));
        x->debug = 1;
        x->useloudness = 1;
        x->learncount = 1;
        // Drops whatever creation printed, so the comparisons below see this one message alone.
        r.clear();
        r.send(x, c.sel, c.args);
        EXPECT_TRUE(c.check(x));
        std::vector<std::string> want;
        if (c.warns)
            want = {"dudi: warning: low threshold greater than hi threshold"};
        // Compares the whole list, so a row without a warning also fails on any stray console
        // line.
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
    // Without an argument, print stops after these eight lines, which also fix the defaults of a
    // plain object.
    const std::vector<std::string> base = {
        "thresh 2.500000 5.000000", "mask 4 0.700000", "attack-frames 1",
        "debounce 0.000000",        "minvel 7.000000", "spew 0",
        "useloudness 0",            "number of templates 0"};
    EXPECT_EQ(r.texts(), base);

    r.send(x, "learn", pb::atoms(2));
    r.send(x, "debug", pb::atoms(1));
    // Four different values in filter 1 show which field each printed column comes from; filter 0
    // keeps its zeros.
    x->inputs[0].power[1] = 3;
    x->inputs[0].before[1] = 0.5f;
    x->inputs[0].countup[1] = 7;
    // The printed mask is the one in the slot attackindex points to, so the 2 has to go into slot
    // 5 to appear.
    x->attackindex = 5;
    x->inputs[0].mask[5][1] = 2;
    r.clear();
    r.send(x, "print", pb::atoms(1));
    std::vector<std::string> t = r.texts();
    // Eight settings, the learn line, 11 filter states, the details heading, 11 detail rows and
    // the debug line: 33 in all, so the heading is t[20].
    ASSERT_EQ(t.size(), 8u + 1 + 11 + 1 + 11 + 1);
    EXPECT_EQ(t[8], "learn mode");
    EXPECT_EQ(t[9], "pow 0.000000 mask 0.000000 before 0.000000 count 0");
    EXPECT_EQ(t[10], "pow 3.000000 mask 2.000000 before 0.500000 count 7");
    // The bin width is the sample rate over the window: 48000 / 256 = 187.5 Hz.
    EXPECT_EQ(t[20], "filter details (frequencies are in units of 187.50-Hz. bins):");
    EXPECT_EQ(t[21], " 0  cf 1.00  bw 0.75  nhops 1 hop 64 skip 0 npoints 256");
    EXPECT_EQ(t.back(), "debug mode");

    dudi_object *three = r.make(pb::atoms("-nsigs", 3, "-nfilters", 2));
    r.clear();
    r.send(three, "print", pb::atoms(1));
    t = r.texts();
    // With several inputs each block of states gets its own heading, so an input takes 1 + 2 lines
    // and the headings fall at 8, 11 and 14. Learn and debug are off here and add no line.
    ASSERT_EQ(t.size(), 8u + 3 * 3 + 1 + 2);
    EXPECT_EQ(t[8], "input 1:");
    EXPECT_EQ(t[11], "input 2:");
    EXPECT_EQ(t[14], "input 3:");
    // rfind from position 0 tests only that the line begins this way.
    EXPECT_EQ(t[17].rfind("filter details", 0), 0u);
}

}  // namespace
