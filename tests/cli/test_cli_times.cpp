// patchbay onsets times: the latency compensation, and a part of the file
// given by --start and --end.
#include "cli_suite.hpp"

#include <cmath>
#include <string>
#include <vector>

namespace pbtest::cli {
namespace {

// Sharp clicks: compensated times are unbiased; raw times lag.
TEST_F(Cli, LatencyCompensation)
{
    auto errors = [&](const std::vector<std::string> &extra) {
        // The detector's own report times, compensated or not.
        std::vector<std::string> args = {"--raw", "--plugin-defaults", "--format", "csv"};
        args.insert(args.end(), extra.begin(), extra.end());
        args.push_back(files->clicks);
        Result r = onsets(args);
        EXPECT_EQ(r.status, 0) << r.err;
        auto a = parse_csv(r.out);
        EXPECT_EQ(a.size(), files->click_times.size()) << r.out;
        std::vector<double> e;
        for (std::size_t k = 0; k < a.size() && k < files->click_times.size(); k++)
            e.push_back((a[k].time - files->click_times[k]) * 1000.0);
        return e;
    };
    auto mean = [](const std::vector<double> &v) {
        double s = 0;
        for (double x : v) s += x;
        return v.empty() ? 0.0 : s / double(v.size());
    };
    auto comp = errors({});
    auto raw = errors({"--latency", "off"});
    auto fixed = errors({"--latency", "2.5"});
    ASSERT_EQ(comp.size(), raw.size());
    EXPECT_NEAR(mean(comp), 0.0, 1.0);
    for (double e : comp) EXPECT_LT(std::fabs(e), 6.0);
    EXPECT_GT(mean(raw), 2.0);  // the analysis window and the capture lag
    EXPECT_NEAR(mean(raw) - mean(fixed), 2.5, 1e-3);
    // A bigger window lags more, and the compensation follows it.
    auto big = errors({"--args", "-npts 1024 -hop 256"});
    EXPECT_NEAR(mean(big), 0.0, 2.0);

    // A hop longer than the window skips the samples between windows, so
    // only some clicks are heard; the times of those are compensated too.
    Result gaps = onsets({"--raw", "--plugin-defaults", "--args", "-hop 512", "--format", "csv",
                          files->clicks});
    ASSERT_EQ(gaps.status, 0) << gaps.err;
    EXPECT_EQ(gaps.err.find("not compensated"), std::string::npos) << gaps.err;
    std::vector<double> e;
    for (auto &a : parse_csv(gaps.out)) {
        double best = 1e9;
        for (double t : files->click_times)
            if (std::fabs(a.time - t) < std::fabs(best)) best = a.time - t;
        e.push_back(best * 1000.0);
    }
    EXPECT_GE(e.size(), files->click_times.size() / 4);
    EXPECT_NEAR(mean(e), 0.0, 3.0);
}

// A part of the file, in file times.
TEST_F(Cli, StartAndEnd)
{
    Result r = onsets({"--start", "1", "--end", "3", "--format", "csv", files->clicks});
    ASSERT_EQ(r.status, 0) << r.err;
    auto a = parse_csv(r.out);
    std::size_t inside = 0;
    for (double t : files->click_times) inside += t > 1.01 && t < 2.99;
    EXPECT_EQ(a.size(), inside);
    for (auto &x : a) {
        EXPECT_GT(x.time, 1.0);
        EXPECT_LT(x.time, 3.0);
    }

    // A start off the frame grid: the frames still fall where they fall in
    // a whole-file run, so the part has the whole run's attacks, to the bit.
    const std::string start = std::to_string(files->training_end + 0.0123);
    Result part = onsets({"--start", start, "--format", "csv", files->drums});
    Result whole = onsets({"--format", "csv", files->drums});
    ASSERT_EQ(part.status, 0) << part.err;
    auto p = lines_of(part.out), w = lines_of(whole.out);
    std::vector<std::string> tail;
    for (std::size_t k = 1; k < w.size(); k++)
        if (std::stod(split(w[k], ',')[1]) >= std::stod(start)) tail.push_back(w[k]);
    ASSERT_GT(tail.size(), 10u);
    EXPECT_EQ(std::vector<std::string>(p.begin() + 1, p.end()), tail);

    // An end far past the file is the file's end.
    Result far = onsets({"--end", "1e300", "--format", "csv", files->drums});
    EXPECT_EQ(far.status, 0) << far.err;
    EXPECT_EQ(far.out, whole.out);
}

}  // namespace
}  // namespace pbtest::cli
