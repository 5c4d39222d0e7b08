// What reaches the detector from patchbay onsets: channels, creation
// arguments and messages, samples that are not finite, and a stream of
// unknown length.
#include "cli_suite.hpp"

#include <cairo.h>
#include <sys/wait.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace pbtest::cli {
namespace {

// Channels, creation arguments and messages reach the detector.
TEST_F(Cli, ChannelsArgsAndMessages)
{
    struct Case {
        std::vector<std::string> args;
        std::size_t inputs;  // spectra per attack
        bool attacks;        // clicks found
    };
    const Case cases[] = {
        {{}, 1, true},                               // the channels' mix is the input
        {{"--plugin-defaults"}, 2, true},            // both channels are inputs
        {{"--channels", "1"}, 1, true},              // only the clicks
        {{"--channels", "0"}, 1, false},             // only the silence
        {{"--plugin-defaults", "--args", "-nsigs 1"}, 1, false},  // one input: the left channel
        {{"--plugin-defaults", "--args", "-nsigs 3"}, 3, true},   // a third input stays silent
        {{"--send", "minvel 100000"}, 1, false},     // every attack too soft
    };
    for (auto &c : cases) {
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"--format", "json", files->stereo});
        Result r = onsets(args);
        ASSERT_EQ(r.status, 0) << r.err;
        auto a = parse_json_lines(r.out);
        EXPECT_EQ(!a.empty(), c.attacks) << args[0];
        for (auto &x : a) EXPECT_EQ(x.spectra.size(), c.inputs) << args[0];
    }
    // Spew reports every frame, without a template.
    Result spew = onsets({"--raw", "--plugin-defaults", "--send", "spew 1", "--latency", "off",
                          "--format", "csv", files->clicks});
    ASSERT_EQ(spew.status, 0) << spew.err;
    auto s = parse_csv(spew.out);
    EXPECT_GT(s.size(), 2000u);  // a frame every 128 samples for 6 s
    for (auto &x : s) ASSERT_EQ(x.templ, -1);
}

// A sample that is not a number would stay in the detector's masks and
// the second stage's filters and hide every later attack: it is analysed as
// silence and named.
TEST_F(Cli, OnsetsPastNonFiniteSamples)
{
    std::vector<float> x;
    int sr = 0;
    ASSERT_NO_FATAL_FAILURE(read_wav(files->clicks, x, sr));
    x[std::size_t(sr * 0.35)] = NAN;  // in the faint noise between clicks
    x[std::size_t(sr * 2.5)] = -INFINITY;
    x[std::size_t(sr * 1.2)] = 1e30f;  // a number, but its power overflows the detector
    std::string path = files->dir + "/nonfinite.wav";
    write_wav(path, sr, 1, x);

    Result clean = onsets({"--format", "labels", files->clicks});
    Result spoilt = onsets({"--format", "labels", path});
    ASSERT_EQ(clean.status, 0) << clean.err;
    ASSERT_EQ(spoilt.status, 0) << spoilt.err;
    EXPECT_EQ(parse_labels(spoilt.out).size(), files->click_times.size());
    EXPECT_EQ(spoilt.out, clean.out);
    EXPECT_NE(spoilt.err.find("3 samples are not a number (inf or NaN) or beyond +-1e12, the first at 0.350 s"),
              std::string::npos)
        << spoilt.err;
    EXPECT_EQ(clean.err.find("not a number"), std::string::npos) << clean.err;
}

// A stream whose header leaves the length open (as a decoder writing to a
// pipe does) ends where its data ends, whatever the block size.
TEST_F(Cli, StreamOfUnknownLength)
{
    std::vector<float> x;
    int sr = 0;
    ASSERT_NO_FATAL_FAILURE(read_wav(files->clicks, x, sr));
    // Sun audio, 32-bit float, big-endian, data size "unknown".
    std::string au = ".snd";
    auto be32 = [&](std::uint32_t v) {
        for (int k = 3; k >= 0; k--) au += char((v >> (8 * k)) & 0xff);
    };
    for (std::uint32_t v : {24u, 0xffffffffu, 6u, std::uint32_t(sr), 1u}) be32(v);
    for (float v : x) {
        std::uint32_t u;
        std::memcpy(&u, &v, 4);
        be32(u);
    }
    std::string path = files->dir + "/stream.au";
    std::ofstream(path, std::ios::binary) << au;

    Result direct = onsets({"--block", "100", "--format", "labels", files->clicks});
    ASSERT_EQ(direct.status, 0) << direct.err;
    ASSERT_EQ(parse_labels(direct.out).size(), files->click_times.size());
    std::string base = files->dir + "/stream";
    std::string cmd = "cat " + quote(path) + " | timeout 60 " + quote(patchbay) +
                      " onsets --block 100 --format labels --plot " + quote(base + ".png") +
                      " - >" + base + ".out 2>" + base + ".err";
    int st = std::system(cmd.c_str());
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 0) << slurp(base + ".err");
    EXPECT_EQ(slurp(base + ".out"), direct.out);

    // The plot has the waveform of the whole stream: below the row's title
    // (the file name), the same pixels as the plot of the file.
    std::string file_png = files->dir + "/stream-file.png";
    ASSERT_EQ(onsets({"--block", "100", "-q", "--plot", file_png, files->clicks}).status, 0);
    cairo_surface_t *a = cairo_image_surface_create_from_png((base + ".png").c_str());
    cairo_surface_t *b = cairo_image_surface_create_from_png(file_png.c_str());
    ASSERT_EQ(cairo_surface_status(a), CAIRO_STATUS_SUCCESS);
    ASSERT_EQ(cairo_surface_status(b), CAIRO_STATUS_SUCCESS);
    const int w = cairo_image_surface_get_width(a), h = cairo_image_surface_get_height(a);
    ASSERT_EQ(w, cairo_image_surface_get_width(b));
    ASSERT_EQ(h, cairo_image_surface_get_height(b));
    const int stride = cairo_image_surface_get_stride(a);
    const unsigned char *pa = cairo_image_surface_get_data(a), *pb = cairo_image_surface_get_data(b);
    int differing = 0;
    for (int y = 60; y < h; y++)
        differing += std::memcmp(pa + y * stride, pb + y * stride, std::size_t(w) * 4) != 0;
    EXPECT_EQ(differing, 0) << "rows of the waveform differ";
    cairo_surface_destroy(a);
    cairo_surface_destroy(b);
    cairo_debug_reset_static_data();
}

}  // namespace
}  // namespace pbtest::cli
