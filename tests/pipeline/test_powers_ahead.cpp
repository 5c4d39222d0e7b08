// The detector with its powers computed ahead (OnsetStream, many frames at
// once) against the plug-in computing each frame as its block completes it:
// the same reports at the same times, the same spectra and growth bits and
// the same console lines, also with the powers computed in a thread of
// their own, for several windows and hops (below, equal to and above the
// window), rates, inputs and blocks, whatever pieces the sound comes in.
#include "pipeline/onset_stream.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

using pbpipe::ConsoleLine;
using pbpipe::DetectorSettings;
using pbpipe::OnsetReport;
using pbpipe::OnsetStream;

std::uint32_t bits(float f)
{
    std::uint32_t b;
    std::memcpy(&b, &f, 4);
    return b;
}

// What a run gives: reports, console lines, every frame's growth.
struct Result {
    std::vector<OnsetReport> reports;
    std::vector<ConsoleLine> console;
    std::vector<std::uint32_t> growth;
};

// Quiet noise with loud bursts, clicks, a tone fading into subnormal
// values, and silence: input i is a little different from input 0.
std::vector<std::vector<float>> sound(int sr, int inputs, double seconds)
{
    const std::size_t n = std::size_t(seconds * sr);
    std::vector<std::vector<float>> x(std::size_t(inputs), std::vector<float>(n, 0.0f));
    std::uint32_t s = 7;
    auto noise = [&] {
        s = s * 1664525u + 1013904223u;
        return float(std::int32_t(s)) / 2147483648.0f;
    };
    for (std::size_t t = 0; t < n; t++) {
        const double sec = double(t) / sr;
        const double phase = std::fmod(sec, 0.37);
        float v = 0.01f * noise();
        if (phase < 0.03) v += 0.8f * noise() * float(1 - phase / 0.03);
        if (t % std::size_t(sr / 5) == 11) v += 0.9f;
        if (sec > 0.6 * seconds) v = float(1e-36 * std::exp(-(sec - 0.6 * seconds) * 40) *
                                           std::sin(sec * 3000));
        if (sec > 0.9 * seconds) v = 0;
        for (int i = 0; i < inputs; i++)
            x[std::size_t(i)][t] = v * (1.0f - 0.1f * float(i)) + (i ? 0.002f * noise() : 0.0f);
    }
    return x;
}

Result run(const DetectorSettings &s, int sr, const std::vector<std::vector<float>> &x,
        const std::vector<std::size_t> &pieces)
{
    Result r;
    OnsetStream st(s, sr, int(x.size()), r.console);
    EXPECT_TRUE(st.ok());
    for (const std::string &m : s.sends) st.detector().send(m);
    st.on_frame([&](double, float g) { r.growth.push_back(bits(g)); });
    st.lead_in(0.05);
    std::vector<const float *> in(x.size());
    const std::size_t n = x[0].size();
    for (std::size_t at = 0, k = 0; at < n; k++) {
        const std::size_t m = std::min(pieces[k % pieces.size()], n - at);
        for (std::size_t i = 0; i < x.size(); i++) in[i] = x[i].data() + at;
        st.push(in, m);
        at += m;
    }
    st.finish();
    r.reports = std::move(st.reports);
    return r;
}

TEST(PowersAhead, SameReportsAsFrameByFrame)
{
    struct Case {
        int sr, inputs, npoints, hop, block;
        const char *extra;  // more creation arguments
        const char *send;   // a message before the sound, or ""
    } cases[] = {
        {44100, 1, 256, 128, 64, "-nfilters 28 -halftones 2", "thresh 1 2"},
        {48000, 2, 279, 139, 64, "-nfilters 28 -halftones 2", "thresh 2 4"},
        {96000, 3, 557, 279, 279, "", ""},
        {44100, 8, 256, 128, 128, "", "mask 2 0.5"},
        {44100, 1, 256, 256, 64, "", "debug 1"},   // hop equal to the window
        {44100, 2, 256, 300, 300, "", ""},         // hop above: frame by frame
        {22050, 1, 64, 1, 1, "-nfilters 6", ""},   // a frame every sample
        {44100, 1, 512, 37, 32, "", "spew 1"},     // every frame reported
    };
    // Two runs against the frame-by-frame one: powers ahead, and powers
    // ahead in a thread (the detector a piece behind).
    auto same = [](const Result &a, const Result &b) {
        ASSERT_EQ(a.reports.size(), b.reports.size());
        for (std::size_t k = 0; k < a.reports.size(); k++) {
            const OnsetReport &p = a.reports[k], &q = b.reports[k];
            SCOPED_TRACE(testing::Message() << "report " << k << " at " << p.time);
            EXPECT_EQ(p.time, q.time);
            EXPECT_EQ(p.templ, q.templ);
            EXPECT_EQ(bits(p.velocity), bits(q.velocity));
            EXPECT_EQ(bits(p.temperature), bits(q.temperature));
            ASSERT_EQ(p.spectra.size(), q.spectra.size());
            for (std::size_t i = 0; i < p.spectra.size(); i++) {
                ASSERT_EQ(p.spectra[i].size(), q.spectra[i].size());
                for (std::size_t j = 0; j < p.spectra[i].size(); j++)
                    EXPECT_EQ(bits(p.spectra[i][j]), bits(q.spectra[i][j])) << i << " " << j;
            }
        }
        EXPECT_EQ(a.growth, b.growth);
        ASSERT_EQ(a.console.size(), b.console.size());
        for (std::size_t k = 0; k < a.console.size(); k++)
            EXPECT_EQ(a.console[k].text, b.console[k].text);
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.sr << " Hz, " << c.inputs << " inputs, window "
                                        << c.npoints << ", hop " << c.hop << ", block "
                                        << c.block << ", " << c.extra << ", " << c.send);
        DetectorSettings s;
        s.args = {"-npts", std::to_string(c.npoints), "-hop", std::to_string(c.hop)};
        for (const char *w = c.extra; *w;) {
            const char *e = std::strchr(w, ' ');
            s.args.emplace_back(w, e ? std::size_t(e - w) : std::strlen(w));
            w = e ? e + 1 : w + std::strlen(w);
        }
        if (*c.send) s.sends = {c.send};
        s.block = c.block;
        s.plugin_dir = PB_PLUGIN_DIR;
        const auto x = sound(c.sr, c.inputs, 2.0);
        s.ahead = false;
        const Result a = run(s, c.sr, x, {4096});
        s.ahead = true;
        const Result b = run(s, c.sr, x, {1, 700, 4096, 33, 9000});
        s.ahead_thread = true;
        const Result t = run(s, c.sr, x, {4096, 5, 20000});

        EXPECT_GT(a.reports.size(), 3u);
        {
            SCOPED_TRACE("powers ahead");
            same(a, b);
        }
        {
            SCOPED_TRACE("powers ahead in a thread");
            same(a, t);
        }
    }
}

}  // namespace
