// Scoring: the matching on hand-worked cases and against an exhaustive
// search, the figures computed from it, and every onset file form read.
#include "pipeline/scoring.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace {

using pbpipe::MatchPair;

// One hand-worked matching. Times and window are in seconds, and the expected pairs must come out
// in exactly the listed order, since the lists are compared whole.
struct MatchCase {
    const char *name;
    std::vector<double> ref, det;
    double window;
    // Pairs are listed in order of reference time, but the indices point into the lists as given.
    // For references 3.0, 1.0, 2.0 the first pair is therefore {1, 1}, the reference at 1.0.
    std::vector<std::pair<std::size_t, std::size_t>> pairs;  // (ref index, det index)
};

TEST(Scoring, MatchingCases)
{
    // The two inclusive-edge rows hold only if times are compared after rounding. In doubles 1.05
    // - 1.0 comes out slightly above 0.05, so a plain subtraction against the window would drop
    // the pair.
    const MatchCase cases[] = {
        {"both empty", {}, {}, 0.05, {}},
        {"no references", {}, {1.0, 2.0}, 0.05, {}},
        {"no detections", {1.0, 2.0}, {}, 0.05, {}},
        {"all matched", {1.0, 2.0, 3.0}, {1.01, 1.98, 3.0}, 0.05, {{0, 0}, {1, 1}, {2, 2}}},
        {"late edge, inclusive", {1.0}, {1.05}, 0.05, {{0, 0}}},
        {"early edge, inclusive", {1.0}, {0.95}, 0.05, {{0, 0}}},
        {"just past the late edge", {1.0}, {1.0501}, 0.05, {}},
        {"just past the early edge", {1.0}, {0.9499}, 0.05, {}},
        {"zero window: equal times only", {1.0, 2.0}, {1.0, 2.001}, 0.0, {{0, 0}}},
        {"two detections equally near: the earlier", {1.0}, {0.99, 1.01}, 0.05, {{0, 0}}},
        {"duplicate detections: one pairs", {1.0}, {1.0, 1.0}, 0.05, {{0, 0}}},
        {"one detection midway between two references: the earlier", {1.0, 1.04}, {1.02}, 0.05,
         {{0, 0}}},
        {"one detection between two references: the nearer", {1.0, 1.03}, {1.02}, 0.05, {{1, 0}}},
        {"the nearer of two detections, not the first", {1.0}, {0.951, 1.002}, 0.05, {{0, 1}}},
        // Pairing nearest first would take (1.05, 1.04) and leave both others out.
        {"most pairs before nearest pairs", {1.0, 1.05}, {1.04, 1.08}, 0.05, {{0, 0}, {1, 1}}},
        {"unsorted lists, indices as given", {3.0, 1.0, 2.0}, {2.01, 0.99, 3.0}, 0.05,
         {{1, 1}, {2, 0}, {0, 2}}},
    };
    for (const auto &c : cases) {
        auto got = pbpipe::match_onsets(c.ref, c.det, c.window);
        std::vector<std::pair<std::size_t, std::size_t>> pairs;
        // Copied into std::pair so that one == covers the count, the indices and the order of the
        // pairs.
        for (auto &p : got) pairs.emplace_back(p.ref, p.det);
        EXPECT_EQ(pairs, c.pairs) << c.name;
    }
}

// The matching has the most pairs and the smallest total error that any
// one-to-one matching within the window has: checked against every
// matching of small random lists, times on a coarse grid so that ties and
// window edges come up often.
TEST(Scoring, MatchingIsOptimal)
{
    // A fixed seed repeats the same lists on every run with the same standard library, so a trial
    // number in a failure message can be run again.
    std::mt19937 rng(12345);
    const double window = 0.05;
    for (int trial = 0; trial < 3000; trial++) {
        // At most six a side keeps the full search cheap: six against six has 13327 one-to-one
        // matchings even if every pair fits. A count of 0 also brings in empty lists. Ticks of 10
        // ms make the window exactly five ticks wide.
        std::uniform_int_distribution<int> count(0, 6), tick(0, 40);
        std::vector<double> ref(std::size_t(count(rng))), det(std::size_t(count(rng)));
        for (auto &t : ref) t = tick(rng) * 0.01;
        for (auto &t : det) t = tick(rng) * 0.01;
        // Whole nanoseconds make the edge and the sums exact. Ticks 6 and 1 give 60000000 -
        // 10000000 = 50000000, equal to the window, so the pair fits. Costs added this way can be
        // compared for equality, which sums of doubles could not.
        auto ns = [](double t) { return std::llround(t * 1e9); };
        const long long w = ns(window);

        // Zero pairs at zero cost is the empty matching, which is always allowed, so the search
        // starts from a valid result.
        std::size_t best_pairs = 0;
        long long best_cost = 0;
        std::vector<char> used(det.size(), 0);
        // Decides reference i, then recurses to the next one, carrying the pairs and cost so far.
        // It is a std::function because the lambda has to call itself by name.
        std::function<void(std::size_t, std::size_t, long long)> search =
            [&](std::size_t i, std::size_t pairs, long long cost) {
                if (i == ref.size()) {
                    // The pair count decides first and the cost only breaks ties. For references
                    // 1.0, 1.05 and detections 1.04, 1.08, two pairs costing 40 + 30 ms beat the
                    // single pair costing 10 ms.
                    if (pairs > best_pairs || (pairs == best_pairs && cost < best_cost))
                        best_pairs = pairs, best_cost = cost;
                    return;
                }
                // Leaving the reference out is tried even when a detection fits. Without this
                // branch a reference with nothing in reach would stop the recursion before the
                // end, and no matching would be recorded.
                search(i + 1, pairs, cost);
                for (std::size_t j = 0; j < det.size(); j++) {
                    long long e = std::llabs(ns(det[j]) - ns(ref[i]));
                    if (used[j] || e > w) continue;
                    used[j] = 1;
                    search(i + 1, pairs + 1, cost + e);
                    // Freed again so that the next choice for this reference, and other choices
                    // for earlier ones, find the detection available.
                    used[j] = 0;
                }
            };
        search(0, 0, 0);

        auto got = pbpipe::match_onsets(ref, det, window);
        std::vector<char> ref_seen(ref.size(), 0), det_seen(det.size(), 0);
        long long cost = 0;
        for (auto &p : got) {
            // The index checks are ASSERTs because the lines below index with these values; a
            // failure must leave the test before that happens.
            ASSERT_LT(p.ref, ref.size());
            ASSERT_LT(p.det, det.size());
            ASSERT_FALSE(ref_seen[p.ref] || det_seen[p.det]) << "trial " << trial;
            ref_seen[p.ref] = det_seen[p.det] = 1;
            long long e = std::llabs(ns(det[p.det]) - ns(ref[p.ref]));
            ASSERT_LE(e, w);
            cost += e;
        }
        // Only the count and the total cost are compared, not the pairs themselves: with ties,
        // several matchings can be equally good.
        ASSERT_EQ(got.size(), best_pairs) << "trial " << trial;
        ASSERT_EQ(cost, best_cost) << "trial " << trial;
    }
}

TEST(Scoring, FiguresOfAScore)
{
    struct Case {
        const char *name;
        std::vector<double> ref, det;
        double p, r, f;
    };
    // With no detections precision is 1, and with no references recall is 1, in place of 0 / 0.
    // When nothing pairs, F is 0 although precision + recall is 0 too. In the last row F is 2 *
    // 0.5 * (2/3) / (0.5 + 2/3) = 4/7.
    const Case cases[] = {
        {"both empty: nothing missed, nothing false", {}, {}, 1, 1, 1},
        {"only detections", {}, {1.0}, 0, 1, 0},
        {"only references", {1.0}, {}, 1, 0, 0},
        {"nothing pairs", {1.0}, {2.0}, 0, 0, 0},
        {"2 of 3 references, 2 of 4 detections", {1, 2, 3}, {0.5, 1.01, 2.05, 3.2}, 0.5, 2.0 / 3,
         4.0 / 7},
    };
    for (const auto &c : cases) {
        auto s = pbpipe::score_onsets(c.ref, c.det, 0.05);
        EXPECT_DOUBLE_EQ(s.precision(), c.p) << c.name;
        EXPECT_DOUBLE_EQ(s.recall(), c.r) << c.name;
        EXPECT_DOUBLE_EQ(s.f_measure(), c.f) << c.name;
    }

    // The last row's detections again, now out of order: the spurious times must still come out
    // ascending.
    auto s = pbpipe::score_onsets({1, 2, 3}, {3.2, 0.5, 1.01, 2.05}, 0.05);
    EXPECT_EQ(s.references, 3u);
    EXPECT_EQ(s.detections, 4u);
    EXPECT_EQ(s.matched, 2u);
    EXPECT_EQ(s.missed, std::vector<double>({3.0}));
    EXPECT_EQ(s.spurious, std::vector<double>({0.5, 3.2}));
    ASSERT_EQ(s.errors.size(), 2u);
    // Errors are detection minus reference, so late is positive. A tolerance is needed because
    // 1.01 - 1 is not exactly the double 0.01.
    EXPECT_NEAR(s.errors[0], 0.01, 1e-12);
    EXPECT_NEAR(s.errors[1], 0.05, 1e-12);

    // A total pools the counts: 2 + 1 pairs of 3 + 2 references.
    auto other = pbpipe::score_onsets({5, 6}, {5.02}, 0.05);
    // Detections pool as well, 4 + 1 = 5, hence precision 3/5. Averaging the two recalls would
    // give (2/3 + 1/2) / 2, about 0.583, instead of 0.6.
    s.add(other);
    EXPECT_EQ(s.matched, 3u);
    EXPECT_DOUBLE_EQ(s.recall(), 3.0 / 5);
    EXPECT_DOUBLE_EQ(s.precision(), 3.0 / 5);
    EXPECT_EQ(s.missed, std::vector<double>({3.0, 6.0}));
}

TEST(Scoring, PerReferenceLabel)
{
    // kick at 1 and 3 (3 is missed), snare at 2 (detected 4 ms late), one unlabelled onset.
    std::vector<pbpipe::Event> ref = {{1.0, "kick"}, {2.0, "snare"}, {3.0, "kick"}, {4.0, ""}};
    std::map<std::string, pbpipe::LabelScore> by;
    pbpipe::add_by_label(ref, {0.998, 2.004, 4.0, 5.0}, 0.05, by);
    pbpipe::add_by_label({{1.0, "snare"}}, {}, 0.05, by);  // a second file adds to the totals
    // The size is checked before the lookups below, because operator[] on a map inserts a missing
    // key. The detection at 5.0 pairs with nothing and must not create an entry.
    ASSERT_EQ(by.size(), 3u);
    EXPECT_EQ(by["kick"].references, 2u);
    EXPECT_EQ(by["kick"].matched, 1u);
    ASSERT_EQ(by["kick"].errors.size(), 1u);
    // Early detections keep their negative sign: 0.998 - 1.0.
    EXPECT_NEAR(by["kick"].errors[0], -0.002, 1e-12);
    // One snare from each call; the second call had no detections, so it raises the references and
    // leaves the matches at 1.
    EXPECT_EQ(by["snare"].references, 2u);
    EXPECT_EQ(by["snare"].matched, 1u);
    EXPECT_NEAR(by["snare"].errors[0], 0.004, 1e-12);
    EXPECT_EQ(by[""].references, 1u);
    EXPECT_EQ(by[""].matched, 1u);
}

TEST(Scoring, TimingStatistics)
{
    // |errors| sorted: 1 2 3 4 ms; 95th percentile at rank 0.95 * 3 = 2.85.
    auto t = pbpipe::timing_stats({0.001, -0.002, 0.003, -0.004});
    EXPECT_EQ(t.n, 4u);
    EXPECT_NEAR(t.mean_abs, 0.0025, 1e-15);
    EXPECT_NEAR(t.median_abs, 0.0025, 1e-15);
    // Rank 2.85 lies between the third and fourth values: 3 + 0.85 * (4 - 3) = 3.85 ms.
    EXPECT_NEAR(t.p95_abs, 0.00385, 1e-15);
    // The bias averages the signed errors, (1 - 2 + 3 - 4) / 4 = -0.5 ms, so early and late ones
    // cancel here but not in the mean above.
    EXPECT_NEAR(t.bias, -0.0005, 1e-15);

    // With one value the percentile rank is 0.95 * 0 = 0, so every size figure is that value, and
    // only the bias keeps the sign.
    t = pbpipe::timing_stats({-0.007});
    EXPECT_DOUBLE_EQ(t.mean_abs, 0.007);
    EXPECT_DOUBLE_EQ(t.median_abs, 0.007);
    EXPECT_DOUBLE_EQ(t.p95_abs, 0.007);
    EXPECT_DOUBLE_EQ(t.bias, -0.007);

    t = pbpipe::timing_stats({});
    EXPECT_EQ(t.n, 0u);
    // No errors gives NaN, since 0 would read as perfect timing. NaN is unequal even to itself, so
    // isnan has to do the check.
    EXPECT_TRUE(std::isnan(t.mean_abs) && std::isnan(t.median_abs) && std::isnan(t.p95_abs) &&
                std::isnan(t.bias));
}

TEST(Scoring, ReadsEveryOnsetFileForm)
{
    struct Case {
        const char *name;
        std::string text;
        std::vector<double> times;
        std::vector<std::string> labels;
    };
    // Some rows hold bait for a loose parser: a comma inside a quoted file name, a file called
    // time.wav ahead of the real "time" key, and a backslash line whose numbers are not an onset.
    // A template number serves as the label where there is one.
    const Case cases[] = {
        {"plain list, comments, blank lines, CR ends, byte-order mark",
         "\xEF\xBB\xBF# onsets\r\n0.5\r\n\r\n  1.25  \r\n2\r\n", {0.5, 1.25, 2}, {"", "", ""}},
        {"text output of patchbay onsets",
         "#       time template  velocity temperature\n"
         "      1.0975        0     64.91       2.975\n"
         "# groove.wav\n"
         "      1.4023        2     46.48       6.597\n",
         {1.0975, 1.4023}, {"0", "2"}},
        {"time and label", "1.0 kick\n1.5 snare\n", {1.0, 1.5}, {"kick", "snare"}},
        {"label track, an editor's frequency lines, labels with spaces",
         "1.097521\t1.097521\t0\n\\\t200.000000\t4000.000000\n2.5\t2.75\tfloor tom\n",
         {1.097521, 2.5}, {"0", "floor tom"}},
        {"label track without end time", "1.5\tkick\n", {1.5}, {"kick"}},
        {"csv with a header, quoted file names",
         "file,time,template,velocity,temperature\n"
         "\"a,b.wav\",1.5,2,60.1,3\n"
         "take2.wav,2.25,0,40,5\n",
         {1.5, 2.25}, {"2", "0"}},
        {"json lines",
         "{\"file\":\"time.wav\",\"time\":1.097521,\"template\":3,\"velocity\":64.9}\n"
         "{\"time\": 2.5, \"label\": \"open \\\"hat\\\"\"}\n",
         {1.097521, 2.5}, {"3", "open \"hat\""}},
        {"nothing but comments", "# none\n\n", {}, {}},
    };
    for (const auto &c : cases) {
        std::vector<pbpipe::Event> ev;
        std::string err;
        ASSERT_TRUE(pbpipe::parse_events(c.text, ev, err)) << c.name << ": " << err;
        // Stops the test on a wrong count, as the loop below indexes the expected lists by the
        // position in ev.
        ASSERT_EQ(ev.size(), c.times.size()) << c.name;
        for (std::size_t i = 0; i < ev.size(); i++) {
            EXPECT_DOUBLE_EQ(ev[i].time, c.times[i]) << c.name;
            EXPECT_EQ(ev[i].label, c.labels[i]) << c.name;
        }
    }
}

TEST(Scoring, RejectsLinesWithoutATime)
{
    struct Case {
        const char *text, *error;
    };
    // Line numbers start at 1 and count the CSV header. 1e10 s would be 1e19 ns, above the roughly
    // 9.2e18 a 64-bit integer holds; -2e9 s would still fit but is refused too, so the accepted
    // range is narrower than the integer's.
    const Case cases[] = {
        {"1.0\nkick 2.0\n", "line 2: 'kick' is not a time in seconds"},
        {"1.0\nnan\n", "line 2: 'nan' is not a time in seconds"},
        {"1.0,kick\n", "line 1: '1.0,kick' is not a time in seconds"},
        {"{\"file\":\"a.wav\"}\n", "line 1: a JSON line without \"time\""},
        {"{\"time\":\"soon\"}\n", "line 1: \"time\" is 'soon', not a time in seconds"},
        // Beyond what matching in whole nanoseconds holds (it overflowed).
        {"1.0\n1e300\n", "line 2: '1e300' is not a time in seconds"},
        {"{\"time\": -2e9}\n", "line 1: \"time\" is '-2e9', not a time in seconds"},
        {"file,time\na.wav,1e10\n", "line 2: '1e10' is not a time"},
        {"file,time\na.wav,late\n", "line 2: 'late' is not a time"},
        {"file,time\na.wav\n", "line 2: no time column"},
    };
    for (const auto &c : cases) {
        std::vector<pbpipe::Event> ev;
        std::string err;
        EXPECT_FALSE(pbpipe::parse_events(c.text, ev, err)) << c.text;
        // The whole message is compared, so any rewording in the parser has to be repeated in this
        // table.
        EXPECT_EQ(err, c.error) << c.text;
    }
    std::vector<pbpipe::Event> ev;
    std::string err;
    EXPECT_FALSE(pbpipe::read_events("/nonexistent/onsets.txt", ev, err));
    // The part after the path is the system's own wording for a missing file.
    EXPECT_EQ(err, "/nonexistent/onsets.txt: No such file or directory");
}

}  // namespace

// A second, separately written optimum: every one-to-one matching of small
// random lists (unsorted, with equal times, pairs exactly a window apart in
// decimal) tried in turn; the matcher's pairs are valid, as many and with
// as small a total error, and come in reference time order.
TEST(Scoring, MatchingAgainstEveryMatching)
{
    std::mt19937 rng(5150);
    // Taken in turn by trial number, 500 trials each. At 0.001 only equal or neighbouring
    // milliseconds can pair.
    const double windows[] = {0.05, 0.03, 0.001};
    for (int trial = 0; trial < 1500; trial++) {
        const double window = windows[trial % 3];
        std::vector<double> ref((size_t)(rng() % 7)), det((size_t)(rng() % 7));
        // Times in whole milliseconds over 0.2 s: dense enough to compete.
        for (double &t : ref)
            t = (double)(rng() % 200) / 1000;
        for (double &t : det)
            t = (double)(rng() % 200) / 1000;
        const std::int64_t w_ns = std::llround(window * 1e9);
        auto ns = [](double t) { return std::llround(t * 1e9); };
        // Used both by the search and to check the matcher's pairs, so the two share one inclusive
        // window rule.
        auto fits = [&](size_t r, size_t d) {
            return std::llabs(ns(det[d]) - ns(ref[r])) <= w_ns;
        };
        // Best (pairs, total error in ns) over every matching.
        int best_n = 0;
        std::int64_t best_err = 0;
        std::vector<int> used(det.size(), 0);
        std::function<void(size_t, int, std::int64_t)> walk = [&](size_t r, int n,
                                                                  std::int64_t err) {
            if (r == ref.size()) {
                if (n > best_n || (n == best_n && err < best_err))
                    best_n = n, best_err = err;
                return;
            }
            // Skips reference r; the loop after it tries each free detection within reach instead.
            walk(r + 1, n, err);
            for (size_t d = 0; d < det.size(); d++)
                if (!used[d] && fits(r, d)) {
                    used[d] = 1;
                    walk(r + 1, n + 1, err + std::llabs(ns(det[d]) - ns(ref[r])));
                    used[d] = 0;
                }
        };
        walk(0, 0, 0);
        const std::vector<pbpipe::MatchPair> got = pbpipe::match_onsets(ref, det, window);
        SCOPED_TRACE(testing::Message() << "trial " << trial << " window " << window);
        std::vector<int> ref_used(ref.size(), 0), det_used(det.size(), 0);
        std::int64_t err = 0;
        for (size_t i = 0; i < got.size(); i++) {
            const pbpipe::MatchPair &p = got[i];
            ASSERT_LT(p.ref, ref.size());
            ASSERT_LT(p.det, det.size());
            ASSERT_TRUE(fits(p.ref, p.det));
            // The post-increment yields the count before this pair: 0 on first use, 1 if the same
            // reference turns up again.
            ASSERT_EQ(ref_used[p.ref]++, 0);
            ASSERT_EQ(det_used[p.det]++, 0);
            if (i) {
                // Less-or-equal, because references with equal times can each have a pair.
                ASSERT_LE(ref[got[i - 1].ref], ref[p.ref]);
            }
            err += std::llabs(ns(det[p.det]) - ns(ref[p.ref]));
        }
        ASSERT_EQ((int)got.size(), best_n);
        // Exact equality works because both totals are sums of whole nanoseconds.
        ASSERT_EQ(err, best_err);
    }
}
