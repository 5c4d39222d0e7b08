// patchbay onsets output: every format read back alike, the csv columns,
// plots, and output that cannot be written.
#include "cli_suite.hpp"

#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

namespace pbtest::cli {
namespace {

// Every format carries the same attacks; csv and json with the spectra.
TEST_F(Cli, FormatsReadBackAlike)
{
    Result csv = onsets({"--plugin-defaults", "--format", "csv", "--spectra", files->drums});
    ASSERT_EQ(csv.status, 0) << csv.err;
    EXPECT_EQ(csv.err, "");  // no progress line when standard error is a file
    auto c = parse_csv(csv.out, 1, 11);
    ASSERT_GE(c.size(), 10u);

    Result js = onsets({"--plugin-defaults", "--format", "json", files->drums});
    ASSERT_EQ(js.status, 0) << js.err;
    auto j = parse_json_lines(js.out);
    Result tx = onsets({"--plugin-defaults", "--format", "text", files->drums});
    ASSERT_EQ(tx.status, 0) << tx.err;
    auto t = parse_text(tx.out);
    Result lb = onsets({"--plugin-defaults", "--format", "labels", files->drums});
    ASSERT_EQ(lb.status, 0) << lb.err;
    auto l = parse_labels(lb.out);

    ASSERT_EQ(j.size(), c.size());
    ASSERT_EQ(t.size(), c.size());
    ASSERT_EQ(l.size(), c.size());
    for (std::size_t k = 0; k < c.size(); k++) {
        EXPECT_EQ(c[k].file, files->drums);
        EXPECT_EQ(j[k].file, files->drums);
        EXPECT_DOUBLE_EQ(j[k].time, c[k].time);
        EXPECT_NEAR(t[k].time, c[k].time, 6e-5);
        EXPECT_DOUBLE_EQ(l[k].time, c[k].time);
        EXPECT_EQ(j[k].templ, c[k].templ);
        EXPECT_EQ(t[k].templ, c[k].templ);
        EXPECT_EQ(l[k].templ, c[k].templ);
        EXPECT_EQ(c[k].templ, 0);  // no templates: every attack is group 0
        EXPECT_DOUBLE_EQ(j[k].velocity, c[k].velocity);
        EXPECT_NEAR(t[k].velocity, c[k].velocity, 0.006);
        EXPECT_NEAR(t[k].temperature, c[k].temperature, 6e-4);
        ASSERT_EQ(j[k].spectra.size(), 1u);
        EXPECT_EQ(j[k].spectra[0], c[k].spectra[0]);
        // The velocity is half the spectrum's sum over one input.
        double sum = 0;
        for (double x : c[k].spectra[0]) sum += x;
        EXPECT_NEAR(c[k].velocity, sum / 2, 1e-3 * sum);
    }
}

// Every csv row has the header's columns: the spectrum columns fit the
// widest detector of the run, and a file with fewer inputs leaves the rest
// empty.
TEST_F(Cli, CsvSpectrumColumnsFitTheHeader)
{
    struct Case {
        std::vector<std::string> files;
        std::vector<std::string> args;
        int inputs, filters;
    };
    const std::string missing = files->dir + "/nothere.wav";
    const Case cases[] = {
        {{files->clicks}, {"--args", "-nfilters 60"}, 1, 50},  // the detector keeps 50
        {{files->clicks, files->stereo}, {}, 2, 11},           // mono, then stereo
        {{missing, files->stereo}, {}, 2, 11},                 // the first file fails
        {{files->stereo, files->clicks}, {"-j", "2"}, 2, 11},
    };
    for (auto &c : cases) {
        std::vector<std::string> args = c.args;
        // The plug-in's own detector: one input per channel, eleven filters.
        args.insert(args.end(), {"--plugin-defaults", "--format", "csv", "--spectra", "-q"});
        args.insert(args.end(), c.files.begin(), c.files.end());
        Result r = onsets(args);
        auto a = parse_csv(r.out, c.inputs, c.filters);
        ASSERT_FALSE(a.empty()) << r.err;
        for (auto &x : a) {
            ASSERT_EQ(x.spectra.size(), std::size_t(c.inputs));
            const bool mono = x.file == files->clicks;
            EXPECT_EQ(std::isnan(x.spectra.back()[0]), mono && c.inputs == 2) << x.file;
            EXPECT_FALSE(std::isnan(x.spectra[0][0]));
        }
    }
}

TEST_F(Cli, Plot)
{
    for (std::string ext : {".svg", ".png"}) {
        std::string path = files->dir + "/plot" + ext;
        // Drawn from worker processes' results too.
        Result r = ext == ".png" ? onsets({"--plot", path, "-j", "2", "-q", files->stereo, files->drums})
                                 : onsets({"--plot", path, "-q", files->stereo, files->drums});
        ASSERT_EQ(r.status, 0) << r.err;
        std::string img = slurp(path);
        ASSERT_GT(img.size(), 1000u);
        if (ext == ".png") EXPECT_EQ(img.substr(1, 3), "PNG");
        else EXPECT_NE(img.find("<svg"), std::string::npos);
    }
}

// Output that cannot be written (a full disk) is an error, not a success.
TEST_F(Cli, WriteFailureIsAnError)
{
    if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
    for (const char *cmd : {"onsets", "peaks"}) {
        std::string err = files->dir + "/full.err";
        std::string line = quote(patchbay) + " " + cmd + " " + quote(files->tones) +
                           " >/dev/full 2>" + quote(err);
        int st = std::system(line.c_str());
        ASSERT_TRUE(WIFEXITED(st));
        EXPECT_EQ(WEXITSTATUS(st), 1) << cmd;
        EXPECT_NE(slurp(err).find("standard output"), std::string::npos) << cmd << ": " << slurp(err);
    }
}

}  // namespace
}  // namespace pbtest::cli
