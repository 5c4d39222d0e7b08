// patchbay peaks: the peaks of two tones in every format, JSON of samples
// that are not finite, and bad options.
#include "cli_suite.hpp"

#include <cmath>
#include <sstream>
#include <string>
#include <vector>

namespace pbtest::cli {
namespace {

// One row of peak output, with the fields in the order of the CSV columns, which is also the order
// the text format is read in below.
struct PeakRow {
    double time;
    int peak;
    double freq, amp, re, im;
};

// Turns CSV output into rows, skipping the header at index 0. A wrong header or field count is
// recorded as a test failure, while text that is not a number makes std::stod throw.
std::vector<PeakRow> peaks_csv(const std::string &out)
{
    auto lines = lines_of(out);
    EXPECT_FALSE(lines.empty());
    // EXPECT does not stop the function, and ASSERT cannot be used where a value is returned, so
    // this return keeps lines[0] from being read when there is no output.
    if (lines.empty()) return {};
    EXPECT_EQ(lines[0], "time,peak,frequency,amplitude,re,im");
    std::vector<PeakRow> v;
    for (std::size_t k = 1; k < lines.size(); k++) {
        auto f = split(lines[k], ',');
        EXPECT_EQ(f.size(), 6u);
        // The size check above only records the failure; skipping the row keeps f[0] to f[5]
        // within bounds.
        if (f.size() != 6) continue;
        v.push_back({std::stod(f[0]), std::stoi(f[1]), std::stod(f[2]), std::stod(f[3]),
                     std::stod(f[4]), std::stod(f[5])});
    }
    return v;
}

// The CSV rows are checked against the known tones first, then serve as the reference for the JSON
// and text output of the same frame.
TEST_F(Cli, PeaksOfTwoTones)
{
    Result r = run({patchbay, "peaks", "--at", "0.25", "--format", "csv", files->tones});
    ASSERT_EQ(r.status, 0) << r.err;
    auto p = peaks_csv(r.out);
    ASSERT_EQ(p.size(), 2u) << r.out;
    // The 440 Hz tone is both the lower and the louder, so peak 0 fits an order by frequency as
    // well as one by amplitude.
    const double want_f[] = {440, 1250}, want_a[] = {0.5, 0.25};
    for (int k = 0; k < 2; k++) {
        EXPECT_EQ(p[std::size_t(k)].peak, k);
        EXPECT_NEAR(p[std::size_t(k)].time, 0.25, 1e-6);
        // Two hundredths of a bin of a 2048-point frame: 0.02 * 44100 / 2048 is about 0.43 Hz.
        EXPECT_NEAR(p[std::size_t(k)].freq, want_f[k], 0.02 * 44100 / 2048);
        EXPECT_NEAR(p[std::size_t(k)].amp, want_a[k], 0.01 * want_a[k]);
        // The amplitude must be the magnitude of the complex pair re, im.
        EXPECT_NEAR(std::hypot(p[std::size_t(k)].re, p[std::size_t(k)].im), p[std::size_t(k)].amp,
                    1e-3);
    }

    // The same peaks in json and text.
    Result js = run({patchbay, "peaks", "--at", "0.25", "--format", "json", files->tones});
    ASSERT_EQ(js.status, 0) << js.err;
    auto jl = lines_of(js.out);
    ASSERT_EQ(jl.size(), 2u);
    for (std::size_t k = 0; k < 2; k++) {
        Json j = parse_json(jl[k]);
        EXPECT_EQ(int(j["peak"].num), p[k].peak);
        // EXPECT_DOUBLE_EQ allows only 4 units in the last place, so CSV and JSON must print the
        // same value with the same precision.
        EXPECT_DOUBLE_EQ(j["frequency"].num, p[k].freq);
        EXPECT_DOUBLE_EQ(j["amplitude"].num, p[k].amp);
        EXPECT_DOUBLE_EQ(j["im"].num, p[k].im);
    }
    Result tx = run({patchbay, "peaks", "--at", "0.25", files->tones});
    ASSERT_EQ(tx.status, 0) << tx.err;
    int rows = 0;
    for (auto &line : lines_of(tx.out)) {
        if (line[0] == '#') continue;
        std::istringstream ls(line);
        PeakRow q{};
        ASSERT_TRUE(bool(ls >> q.time >> q.peak >> q.freq >> q.amp >> q.re >> q.im)) << line;
        // A looser bound than for JSON leaves room for rounding in the text columns.
        EXPECT_NEAR(q.freq, p[std::size_t(rows)].freq, 1e-3);
        rows++;
    }
    EXPECT_EQ(rows, 2);

    // Hop, a smaller frame, the peak limit and the fit threshold.
    Result hop = run({patchbay, "peaks", "--hop", "11025", "--npoints", "1024", "--max", "1",
                      "--errthresh", "0.001", "--format", "csv", files->tones});
    ASSERT_EQ(hop.status, 0) << hop.err;
    auto h = peaks_csv(hop.out);
    // With --max 1 each frame gives one row, so four rows mean four frames, 11025 / 44100 = 0.25 s
    // apart.
    ASSERT_EQ(h.size(), 4u);  // frames at 0, 0.25, 0.5 and 0.75 s
    for (std::size_t k = 0; k < h.size(); k++) {
        EXPECT_NEAR(h[k].time, 0.25 * double(k), 1e-6);
        EXPECT_EQ(h[k].peak, 0);
        // The one peak kept is the louder tone. The bound is wider than above, about 2.15 Hz, as
        // the frame is half as long.
        EXPECT_NEAR(h[k].freq, 440, 0.05 * 44100 / 1024);
    }
}

// A sample that is not finite spoils the frame's peaks; JSON has no NaN or
// infinity, so those numbers are null and each line stays valid JSON.
TEST_F(Cli, PeaksJsonOfNonFiniteSamples)
{
    std::vector<float> x(4096);
    for (std::size_t i = 0; i < x.size(); i++) x[i] = float(0.5 * std::cos(0.3 * double(i)));
    // Sample 100 lies near the start, inside the frame that --at 0 asks for, and one NaN makes
    // every sum it enters NaN.
    x[100] = NAN;
    std::string path = files->dir + "/nan.wav";
    write_wav(path, 44100, 1, x);
    Result r = run({patchbay, "peaks", "--at", "0", "--format", "json", path});
    ASSERT_EQ(r.status, 0) << r.err;
    auto lines = lines_of(r.out);
    // Without any line the loop below would pass having checked nothing.
    ASSERT_FALSE(lines.empty());
    for (auto &line : lines) {
        Json j = parse_json(line);
        ASSERT_EQ(j.kind, Json::object) << line;
        // The peak's index is a count, not computed from the samples, so it stays a number.
        EXPECT_EQ(j["peak"].kind, Json::number) << line;
        EXPECT_EQ(j["amplitude"].kind, Json::null) << line;
    }
}

TEST_F(Cli, PeaksErrors)
{
    const std::string missing = files->dir + "/nothere.wav";
    // Each row gives the arguments, the exit status and a text the error must hold: status 2 for a
    // bad command line, 1 for a file that cannot serve the request.
    expect_errors("peaks", {
        {{}, 2, "no audio file"},
        {{"--npoints", "4", files->tones}, 2, "--npoints"},
        {{"--max", "0", files->tones}, 2, "--max"},
        {{"--format", "labels", files->tones}, 2, "--format"},
        {{"--hop", "-1", files->tones}, 2, "--hop"},
        {{"--at", "0.1", "--hop", "64", files->tones}, 2, "--hop"},
        // What the file lacks is the file's failure, as for onsets.
        {{"--channel", "1", files->tones}, 1, "--channel"},
        {{"--at", "5", files->tones}, 1, "--at"},
        {{missing}, 1, missing},
    });
}

}  // namespace
}  // namespace pbtest::cli
