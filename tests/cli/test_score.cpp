// patchbay score and patchbay tune through the real binary: the table and
// JSON output on hand-worked files, totals over several pairs, every output
// format of patchbay onsets read back to the same score, a tuning whose
// settings file scores as reported, and the error paths.
#include "cli_run.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

namespace {

using pbtest::Result;

const std::string patchbay = PB_BINARY_DIR "/bin/patchbay";
const std::string drumkit = PB_BINARY_DIR "/bin/pb-drumkit";

class Score : public ::testing::Test {
protected:
    static std::string dir;

    static void SetUpTestSuite()
    {
        const char *base = std::getenv("PB_TEST_TMP");
        std::string root = base ? base : "/tmp";
        std::system(("mkdir -p " + pbtest::quote(root)).c_str());
        std::string tmpl = root + "/score-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir = tmpl;
    }
    static void TearDownTestSuite() { std::system(("rm -rf " + pbtest::quote(dir)).c_str()); }

    static std::string file(const std::string &name, const std::string &text)
    {
        std::string path = dir + "/" + name;
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }

    static Result score(std::vector<std::string> args, const std::string &in = "/dev/null")
    {
        args.insert(args.begin(), {patchbay, "score"});
        return pbtest::run_command(dir, args, in);
    }

    // The numbers of a row of patchbay tune's report: refs dets pairs P R F
    // p95 bias objective sparse.
    static std::vector<double> tune_row(const std::string &out, const std::string &what)
    {
        auto p = out.find(what);
        EXPECT_NE(p, std::string::npos) << out;
        std::istringstream in(out.substr(p == std::string::npos ? out.size() : p + what.size()));
        std::vector<double> v(10);
        for (auto &x : v) in >> x;
        return v;
    }
};
std::string Score::dir;

const char header[] =
    "# window 50 ms; P, R, F in %; timing of the pairs in ms: mean, median and 95th percentile "
    "of |detection - reference|, bias: mean of detection - reference\n"
    "#   refs   dets  pairs       P       R       F    mean  median     p95    bias  files\n";

TEST_F(Score, TableOfPairsAndTotal)
{
    // a: 1.0 pairs with 1.01 (+10 ms), 2.0 with 2.05 (+50 ms, the window's
    // edge), 3.0 is missed, 0.5 and 3.2 are false.  b: 2 of 2 pairs, -4 and +2 ms.
    auto ra = file("a.ref", "1.0\n2.0\n3.0\n");
    auto da = file("a.det", "1.01\t1.01\t0\n2.05\t2.05\t1\n3.2\t3.2\t0\n0.5\t0.5\t1\n");
    auto rb = file("b.ref", "# two hits\n10\n11\n");
    auto db = file("b.det", "10.002\n10.996\n");

    Result r = score({ra, da});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, header + std::string("       3      4      2   50.00   66.67   57.14   30.00   "
                                          "30.00   48.00  +30.00  ") +
                         ra + " " + da + "\n");

    // Pooled counts: 4 pairs of 5 references and 6 detections; errors
    // +10 +50 -4 +2 ms: |e| sorted 2 4 10 50, p95 at rank 2.85 = 44.
    r = score({ra, da, rb, db, "--unmatched"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              header +
                  std::string("       3      4      2   50.00   66.67   57.14   30.00   30.00   "
                              "48.00  +30.00  ") +
                  ra + " " + da +
                  "\n"
                  "       2      2      2  100.00  100.00  100.00    3.00    3.00    3.90   -1.00  " +
                  rb + " " + db +
                  "\n"
                  "       5      6      4   66.67   80.00   72.73   16.50    7.00   44.00  +14.50  "
                  "total\n"
                  "# unmatched: missed reference onsets and false detections, seconds\n"
                  "missed     3.000000  " +
                  ra + "\nfalse      0.500000  " + da + "\nfalse      3.200000  " + da + "\n");

    // Per reference label: a.det's labels track; every reference of a.ref is unlabelled.
    auto rl = file("a.labels", "1.0\t1.0\tkick\n2.0\t2.0\tsnare\n3.0\t3.0\tkick\n");
    r = score({"--by-label", rl, da});
    EXPECT_NE(r.out.find("# by reference label, over all pairs: references, pairs, recall %, mean |error| "
                         "and bias in ms\n"
                         "label kick                  2      1   50.00   10.00  +10.00\n"
                         "label snare                 1      1  100.00   50.00  +50.00\n"),
              std::string::npos)
        << r.out;

    // A wider window takes 3.2 for 3.0.
    r = score({"--window", "200", ra, da});
    EXPECT_NE(r.out.find("       3      4      3   75.00  100.00   85.71"), std::string::npos)
        << r.out;
}

TEST_F(Score, JsonOutput)
{
    auto ref = file("j.ref", "1.0\n2.0\n");
    auto det = file("j.det", "1.004\n");
    auto none = file("j.none", "");
    Result r = score({"--format", "json", "--unmatched", ref, det, ref, none});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "{\"window_ms\":50,\"pairs\":[\n"
              "{\"reference_file\":\"" + ref + "\",\"detection_file\":\"" + det +
                  "\",\"references\":2,\"detections\":1,\"matched\":1,\"precision\":1.000000,"
                  "\"recall\":0.500000,\"f\":0.666667,\"timing_ms\":{\"mean_abs\":4.0000,"
                  "\"median_abs\":4.0000,\"p95_abs\":4.0000,\"bias\":4.0000},\"missed\":[2.000000],"
                  "\"false\":[]},\n"
                  "{\"reference_file\":\"" + ref + "\",\"detection_file\":\"" + none +
                  "\",\"references\":2,\"detections\":0,\"matched\":0,\"precision\":1.000000,"
                  "\"recall\":0.000000,\"f\":0.000000,\"timing_ms\":{\"mean_abs\":null,"
                  "\"median_abs\":null,\"p95_abs\":null,\"bias\":null},\"missed\":[1.000000,2.000000],"
                  "\"false\":[]}],\n"
                  "\"total\":{\"references\":4,\"detections\":1,\"matched\":1,\"precision\":1.000000,"
                  "\"recall\":0.250000,\"f\":0.400000,\"timing_ms\":{\"mean_abs\":4.0000,"
                  "\"median_abs\":4.0000,\"p95_abs\":4.0000,\"bias\":4.0000},\"missed\":[2.000000,"
                  "1.000000,2.000000],\"false\":[]}}\n");
}

// The reference of pb-drumkit against what patchbay onsets prints in each
// of its formats: csv, json and labels carry the same times, so the same
// score; the text table rounds times to 0.1 ms, so the same counts.
TEST_F(Score, ReadsEveryFormatOfOnsets)
{
    std::string wav = dir + "/groove.wav", truth = dir + "/groove.truth";
    Result g = pbtest::run_command(dir, {drumkit, "--train", "0", "--bars", "2", "--seed", "3",
                                         "--truth", truth, wav});
    ASSERT_EQ(g.status, 0) << g.err;
    std::string json_of[4];
    const char *formats[] = {"csv", "json", "labels", "text"};
    for (int k = 0; k < 4; k++) {
        Result o = pbtest::run_command(dir, {patchbay, "onsets", "-q", "--format", formats[k], wav});
        ASSERT_EQ(o.status, 0) << o.err;
        std::string det = file(std::string("groove.") + formats[k], o.out);
        Result s = score({"--format", "json", truth, det});
        ASSERT_EQ(s.status, 0) << formats[k] << ": " << s.err;
        json_of[k] = s.out.substr(s.out.find("\"total\""));
        if (k == 2) {
            // The same detections piped in.
            Result p = score({"--format", "json", truth, "-"}, det);
            EXPECT_EQ(p.out.substr(p.out.find("\"total\"")), json_of[k]);
        }
    }
    EXPECT_EQ(json_of[1], json_of[0]);
    EXPECT_EQ(json_of[2], json_of[0]);
    auto counts = [](const std::string &j) { return j.substr(0, j.find(",\"precision\"")); };
    EXPECT_EQ(counts(json_of[3]), counts(json_of[0]));
    EXPECT_NE(json_of[0].find("\"references\":18,"), std::string::npos) << json_of[0];
}

TEST_F(Score, Errors)
{
    auto ref = file("e.ref", "1.0\n");
    auto bad = file("e.bad", "1.0\nsoon\n");
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string err;  // a part of standard error
    };
    const Case cases[] = {
        {{}, 2, "no files given"},
        {{ref}, 2, "files come in pairs, REF DETECTIONS; '" + ref + "' has no detections"},
        {{"--window", "-1", ref, ref}, 2, "--window: '-1' is not a window in milliseconds"},
        {{"--window", ref, ref}, 2, "is not a window in milliseconds"},
        {{"--format", "csv", ref, ref}, 2, "--format: 'csv' is not text or json"},
        {{"--frobnicate", ref, ref}, 2, "unknown option --frobnicate"},
        {{"-", "-"}, 2, "'-' (standard input) can be given only once"},
        {{ref, dir + "/missing"}, 1, dir + "/missing: No such file or directory"},
        {{ref, bad}, 1, bad + ": line 2: 'soon' is not a time in seconds"},
    };
    for (const auto &c : cases) {
        Result r = score(c.args);
        EXPECT_EQ(r.status, c.status) << c.err;
        EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    }
    // A pair that cannot be read does not stop the others.
    Result r = score({ref, bad, ref, ref});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("  100.00  100.00  100.00"), std::string::npos) << r.out;
}

// patchbay tune on a short groove, from settings that report far too much
// (no second stage to speak of, low thresholds): it finds better ones,
// writes a settings file that patchbay onsets reads, and the scores it
// reports after tuning are what patchbay score says of those onsets.
TEST_F(Score, TuneWritesSettingsThatScoreAsReported)
{
    std::string wav = dir + "/tune.wav", truth = dir + "/tune.truth", check = dir + "/check.wav",
                check_truth = dir + "/check.truth", out = dir + "/tuned.settings";
    for (auto [w, t, seed] : {std::tuple{wav, truth, "4"}, std::tuple{check, check_truth, "5"}}) {
        Result g = pbtest::run_command(dir, {drumkit, "--train", "0", "--bars", "2", "--seed", seed,
                                             "--truth", t, w});
        ASSERT_EQ(g.status, 0) << g.err;
    }
    auto start = file("start.settings", "rise_db -20\nmerge_ms 0\nthresh_lo 0.03\nthresh_hi 0.06\n");
    Result r = pbtest::run_command(dir, {patchbay, "tune", "-q", "--settings", start, "--keys",
                                         "rise_db,merge_ms,thresh_hi", "--rounds", "1", "-o", out, wav,
                                         truth, "--check", check, check_truth});
    ASSERT_EQ(r.status, 0) << r.err;
    // tuned before / after, check before / after: counts and P R F.
    auto row = [&](const std::string &what) { return tune_row(r.out, what); };
    auto before = row("tuned  before"), after = row("tuned  after"), check_after = row("check  after");
    row("check  before");
    EXPECT_LT(before[5], 50.0);  // F, %
    EXPECT_GT(after[5], 90.0);
    EXPECT_EQ(before[0], after[0]);  // the same references

    // The written settings, through the command and the scorer.
    for (auto [w, t, expect] : {std::tuple{wav, truth, after}, std::tuple{check, check_truth, check_after}}) {
        Result o = pbtest::run_command(dir, {patchbay, "onsets", "-q", "--format", "labels", "--settings", out, w});
        ASSERT_EQ(o.status, 0) << o.err;
        std::string det = file("tuned.det", o.out);
        Result s = score({t, det});
        ASSERT_EQ(s.status, 0) << s.err;
        std::istringstream in(s.out.substr(s.out.rfind("\n", s.out.size() - 2) + 1));
        double refs, dets, pairs, p, rc, f;
        in >> refs >> dets >> pairs >> p >> rc >> f;
        EXPECT_EQ(refs, expect[0]);
        EXPECT_EQ(dets, expect[1]);
        EXPECT_EQ(pairs, expect[2]);
        EXPECT_NEAR(f, expect[5], 0.006);
    }
    EXPECT_EQ(pbtest::slurp(out).rfind("# patchbay tune: F ", 0), 0u) << pbtest::slurp(out);

    // A settings file that cannot be written is an error, not a silent success.
    r = pbtest::run_command(dir, {patchbay, "tune", "-q", "--keys", "rise_db", "--rounds", "1", "-o",
                                  "/dev/full", wav, truth});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("/dev/full: No space left on device"), std::string::npos) << r.err;
}

// The objective the search ranks settings by: F, less 10 points per extra
// onset per hit on files of sparse hits (references all --sparse apart),
// less a point per ms of the 95th-percentile timing error beyond --p95; the
// rows report it with the count of sparse references.
TEST_F(Score, TuneObjectiveCostsExtrasOnSparseHitsAndTiming)
{
    const std::string iso = dir + "/iso.wav", iso_truth = dir + "/iso.truth", groove = dir + "/og.wav",
                      groove_truth = dir + "/og.truth";
    // Nine hits 0.6 s apart, and two bars of a groove.
    for (auto [w, t, train, bars] : {std::tuple{iso, iso_truth, "3", "0"}, std::tuple{groove, groove_truth, "0", "2"}}) {
        Result g = pbtest::run_command(dir, {drumkit, "--train", train, "--bars", bars, "--seed", "4", "--truth", t, w});
        ASSERT_EQ(g.status, 0) << g.err;
    }
    auto start = file("obj.settings", "rise_db -20\nmerge_ms 0\nthresh_lo 0.03\nthresh_hi 0.06\n");
    struct Case {
        std::string wav, truth;
        std::vector<std::string> options;
        double sparse_refs;  // references on files of sparse hits
        double p95_ms;       // allowed
    } cases[] = {
        {iso, iso_truth, {}, 9, 8},
        {iso, iso_truth, {"--sparse", "0.7"}, 0, 8},  // the hits are 0.6 s apart
        {iso, iso_truth, {"--sparse", "0", "--p95", "0"}, 0, 0},
        {groove, groove_truth, {"--p95", "0.1"}, 0, 0.1},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.wav + " " + (c.options.empty() ? "" : c.options[0] + " " + c.options[1]));
        std::vector<std::string> args = {patchbay, "tune", "-q", "--settings", start, "--keys", "rise_db",
                                         "--rounds", "1", "-o", dir + "/obj.out"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        args.insert(args.end(), {c.wav, c.truth});
        Result r = pbtest::run_command(dir, args);
        ASSERT_EQ(r.status, 0) << r.err;
        auto before = tune_row(r.out, "tuned  before"), after = tune_row(r.out, "tuned  after");
        for (auto &v : {before, after}) {
            EXPECT_EQ(v[9], c.sparse_refs);
            double expect = v[5];
            if (c.sparse_refs > 0) expect -= 10 * (v[1] - v[2]) / c.sparse_refs;
            if (c.p95_ms > 0) expect -= std::max(0.0, v[6] - c.p95_ms);
            EXPECT_NEAR(v[8], expect, 0.02) << r.out;
        }
        EXPECT_GT(after[8], before[8]);
    }
}

TEST_F(Score, TuneErrors)
{
    auto ref = file("te.ref", "1.0\n");
    auto bad = file("te.bad", "soon\n");
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string err;
    };
    const Case cases[] = {
        {{}, 2, "no files to tune on: AUDIO REF"},
        {{"a.wav"}, 2, "files come in pairs, AUDIO REF; 'a.wav' has no reference"},
        {{"a.wav", ref, "--check", "b.wav"}, 2, "files come in pairs, AUDIO REF; 'b.wav' has no reference"},
        {{"--keys", "rise_db,volume", "a.wav", ref}, 2, "--keys: 'volume' is not a settings key"},
        {{"--rounds", "0", "a.wav", ref}, 2, "--rounds: '0' is not a count from 1 to 20"},
        {{"a.wav", bad}, 2, bad + ": line 1: 'soon' is not a time in seconds"},
        {{"--settings", dir + "/none.settings", "a.wav", ref}, 2, "--settings"},
        // Found before the search, not as nothing or everything searched, or
        // a result that cannot be written after it.
        {{"--settings", "", "a.wav", ref}, 2, "--settings: no file name"},
        {{"--keys", ",", "a.wav", ref}, 2, "--keys: no settings key in ','"},
        {{"-o", dir + "/no/dir/t.settings", "a.wav", ref}, 2, "--output " + dir + "/no/dir/t.settings: no folder"},
        {{"-q", dir + "/missing.wav", ref}, 1, dir + "/missing.wav: patchbay onsets failed"},
    };
    for (const auto &c : cases) {
        std::vector<std::string> args = {patchbay, "tune"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        Result r = pbtest::run_command(dir, args);
        EXPECT_EQ(r.status, c.status) << c.err << ": " << r.err;
        EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    }
}

}  // namespace
