// dudi~ learning and matching through the runtime: groups, their spacing
// and normalising, the best group of a report, and a store a read emptied.
#include "tests/onset/dudi_reports.h"

#include <cmath>

namespace {

int count_lines(const DudiRun &r, const std::string &text)
{
    int n = 0;
    for (const auto &l : r.console)
        n += l.text == text;
    return n;
}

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

}  // namespace
