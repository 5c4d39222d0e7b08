// The detector through the whole command at every runtime block up to its
// hop: the same reports (templates, velocities, temperatures, spectra of
// every input) and the same console lines, the times only a block apart,
// for one and three inputs and windows at, below and far below the hop.
#include "tests/cli/cli_run.hpp"
#include "tests/cli/sound_files.hpp"

#include <gtest/gtest.h>
#include <sndfile.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

const std::string patchbay = PB_BINARY_DIR "/bin/patchbay";
const std::string drumkit = PB_BINARY_DIR "/bin/pb-drumkit";

// One json line less its time; the time apart.
struct Line {
    std::string rest;
    double time = 0;
};

std::vector<Line> lines_of(const std::string &out)
{
    std::vector<Line> v;
    std::size_t at = 0;
    while (at < out.size()) {
        std::size_t end = out.find('\n', at);
        if (end == std::string::npos) end = out.size();
        std::string s = out.substr(at, end - at);
        at = end + 1;
        const std::size_t t = s.find("\"time\":");
        if (t == std::string::npos) continue;
        const std::size_t comma = s.find(',', t);
        Line l;
        l.time = std::stod(s.substr(t + 7, comma - t - 7));
        l.rest = s.substr(0, t) + s.substr(comma + 1);
        v.push_back(l);
    }
    return v;
}

}  // namespace

TEST(Blocks, ReportsAlikeAtEveryBlockUpToTheHop)
{
    const char *base = std::getenv("PB_TEST_TMP");
    std::string root = base ? base : PB_BINARY_DIR "/test-tmp";
    std::system(("mkdir -p " + pbtest::quote(root)).c_str());
    std::string dir = root + "/blocks-XXXXXX";
    ASSERT_NE(mkdtemp(dir.data()), nullptr);

    // A second of a groove, then three inputs: the groove, the groove a
    // little later and quieter, and noise with the groove's loud hits.
    // Short: a block of one sample is slow in the sanitizer build.
    const std::string full = dir + "/full.wav", groove = dir + "/groove.wav",
                      three = dir + "/three.wav";
    ASSERT_EQ(pbtest::run_command(dir, {drumkit, "--train", "0", "--bars", "1", "--seed", "4",
                                        full}).status, 0);
    SF_INFO info{};
    SNDFILE *f = sf_open(full.c_str(), SFM_READ, &info);
    ASSERT_NE(f, nullptr);
    std::vector<float> g(std::size_t(info.frames) * std::size_t(info.channels));
    sf_readf_float(f, g.data(), info.frames);
    sf_close(f);
    const std::size_t from = std::size_t(info.samplerate), n = std::size_t(info.samplerate);
    ASSERT_GE(std::size_t(info.frames), from + n);
    g.erase(g.begin(), g.begin() + std::ptrdiff_t(from * std::size_t(info.channels)));
    std::vector<float> mono(n);
    for (std::size_t i = 0; i < n; i++) mono[i] = g[i * std::size_t(info.channels)];
    ASSERT_TRUE(pbtest::write_float_wav(groove, info.samplerate, 1, mono));
    std::vector<float> x(3 * n);
    std::uint32_t lcg = 5;
    for (std::size_t i = 0; i < n; i++) {
        const float s = g[i * std::size_t(info.channels)];
        lcg = lcg * 1664525u + 1013904223u;
        x[3 * i] = s;
        x[3 * i + 1] = i >= 37 ? 0.5f * g[(i - 37) * std::size_t(info.channels)] : 0.0f;
        x[3 * i + 2] = float(int(lcg >> 16) - 32768) * 3e-6f + (std::fabs(s) > 0.3f ? s : 0.0f);
    }
    ASSERT_TRUE(pbtest::write_float_wav(three, info.samplerate, 3, x));

    struct Case {
        std::string file, args;
        int hop;
    } cases[] = {
        {groove, "", 128},
        {three, "", 128},
        {three, "-npts 300 -hop 100 -nfilters 30", 100},
        {groove, "-npts 1500 -hop 250 -nfilters 50 -halftones 2", 250},
        {three, "-npts 256 -hop 256 -firstbin 3 -overlap 2", 256},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.file + " " + c.args);
        std::vector<Line> want;
        std::string want_err;
        for (int block : {1, 3, 64, 100, c.hop}) {
            if (block > c.hop) continue;
            SCOPED_TRACE("block " + std::to_string(block));
            pbtest::Result r = pbtest::run_command(
                dir, {patchbay, "onsets", "--raw", "--plugin-defaults", "--latency", "off",
                      "--block", std::to_string(block), "--args", c.args, "--format", "json",
                      c.file});
            ASSERT_EQ(r.status, 0) << r.err;
            std::vector<Line> got = lines_of(r.out);
            if (block == 1) {
                want = got;
                want_err = r.err;
                ASSERT_GE(want.size(), 3u);
                continue;
            }
            EXPECT_EQ(r.err, want_err);
            ASSERT_EQ(got.size(), want.size());
            for (std::size_t k = 0; k < got.size(); k++) {
                EXPECT_EQ(got[k].rest, want[k].rest) << "report " << k;
                // A report goes out with the block its frame ends in.
                const double apart = (got[k].time - want[k].time) * info.samplerate;
                EXPECT_LT(std::fabs(apart), block + 0.1) << "report " << k;
            }
        }
    }
    std::system(("rm -rf " + pbtest::quote(dir)).c_str());
}

// A block longer than the hop would merge attacks less than a block apart
// (one report per block): the command analyses in blocks of one hop instead
// and says so, for the second stage and for the detector's own reports.
TEST(Blocks, LongerThanTheHopAnalysedAtTheHop)
{
    const char *base = std::getenv("PB_TEST_TMP");
    std::string root = base ? base : PB_BINARY_DIR "/test-tmp";
    std::system(("mkdir -p " + pbtest::quote(root)).c_str());
    std::string dir = root + "/longblocks-XXXXXX";
    ASSERT_NE(mkdtemp(dir.data()), nullptr);
    const std::string groove = dir + "/groove.wav";
    ASSERT_EQ(pbtest::run_command(dir, {drumkit, "--train", "0", "--bars", "2", "--seed", "9",
                                        groove}).status, 0);
    for (std::vector<std::string> how :
         {std::vector<std::string>{}, {"--raw", "--plugin-defaults", "--latency", "off"}}) {
        auto run = [&](const char *block) {
            std::vector<std::string> cmd = {patchbay, "onsets", "--block", block, "--format", "json"};
            cmd.insert(cmd.end(), how.begin(), how.end());
            cmd.push_back(groove);
            return pbtest::run_command(dir, cmd);
        };
        pbtest::Result at_hop = run("128"), long_block = run("4096");
        ASSERT_EQ(at_hop.status, 0) << at_hop.err;
        ASSERT_EQ(long_block.status, 0) << long_block.err;
        EXPECT_GE(lines_of(at_hop.out).size(), 16u);
        EXPECT_EQ(long_block.out, at_hop.out);
        EXPECT_NE(long_block.err.find("a block of 4096 samples is longer than the detector's hop "
                                      "of 128; analysing in blocks of 128"),
                  std::string::npos)
            << long_block.err;
        EXPECT_EQ(at_hop.err, "");
    }
    std::system(("rm -rf " + pbtest::quote(dir)).c_str());
}
