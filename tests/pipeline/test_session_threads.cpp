// A session with the second stage's band filters in a thread of their own
// (and the detector's powers in another) against the same session in one
// thread: the same onsets, times, velocities, templates and spectra bits,
// whatever pieces the sound comes in, with the stage hearing a lead of its
// own before the detector, for one channel, channels mixed and channels
// separate, and with the stricter stage of isolated hits.
#include "pipeline/onset_session.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

namespace {

using pbpipe::ConsoleLine;
using pbpipe::OnsetReport;
using pbpipe::OnsetSession;
using pbpipe::SessionOptions;

std::uint32_t bits(float f)
{
    std::uint32_t b;
    std::memcpy(&b, &f, 4);
    return b;
}

// Hits of a few colours over quiet noise, a swell, then silence; channel i
// is a little different from channel 0.
std::vector<std::vector<float>> sound(int sr, int channels, double seconds)
{
    const std::size_t n = std::size_t(seconds * sr);
    std::vector<std::vector<float>> x(std::size_t(channels), std::vector<float>(n, 0.0f));
    std::uint32_t s = 11;
    auto noise = [&] {
        s = s * 1664525u + 1013904223u;
        return float(std::int32_t(s)) / 2147483648.0f;
    };
    for (std::size_t t = 0; t < n; t++) {
        const double sec = double(t) / sr;
        const double since = std::fmod(sec, 0.23);
        const int hit = int(sec / 0.23) % 3;
        float v = 0.003f * noise();
        if (hit == 0) v += float(0.7 * std::exp(-since * 30) * std::sin(2 * M_PI * 60 * since));
        if (hit == 1) v += float(0.5 * std::exp(-since * 60)) * noise();
        if (hit == 2 && since < 0.002) v += 0.8f;
        v += float(0.2 * std::sin(sec * 2) * std::sin(2 * M_PI * 440 * sec));
        if (sec > 0.85 * seconds) v = 0;
        for (int i = 0; i < channels; i++)
            x[std::size_t(i)][t] = v * (1.0f - 0.2f * float(i)) + (i ? 0.01f * noise() : 0.0f);
    }
    return x;
}

std::vector<OnsetReport> run(const SessionOptions &o, int sr, const std::vector<std::vector<float>> &x,
                             std::size_t lead, const std::vector<std::size_t> &pieces)
{
    std::vector<ConsoleLine> console;
    OnsetSession s(o, sr, int(x.size()), console);
    EXPECT_TRUE(s.ok());
    std::vector<const float *> in(x.size());
    for (std::size_t i = 0; i < x.size(); i++) in[i] = x[i].data();
    s.set_origin(double(lead) / sr, 0);
    s.stage_audio(in, lead);
    const std::size_t n = x[0].size();
    for (std::size_t at = lead, k = 0; at < n; k++) {
        const std::size_t m = std::min(pieces[k % pieces.size()], n - at);
        for (std::size_t i = 0; i < x.size(); i++) in[i] = x[i].data() + at;
        s.push(in, m);
        at += m;
    }
    s.finish();
    return std::move(s.onsets);
}

TEST(SessionThreads, SameOnsetsAsOneThread)
{
    struct Case {
        int sr, channels;
        bool mix, isolated;
        double lead_s;  // the stage's own lead before the detector
    } cases[] = {
        {44100, 1, true, false, 0},
        {48000, 2, true, false, 0.3},
        {96000, 3, false, false, 0},
        {22050, 1, true, true, 0.05},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.sr << " Hz, " << c.channels << " channels"
                                        << (c.mix ? " mixed" : " separate")
                                        << (c.isolated ? ", isolated" : "") << ", lead " << c.lead_s);
        SessionOptions o;
        o.det.plugin_dir = PB_PLUGIN_DIR;
        o.settings.det.mix = c.mix;
        o.isolated = c.isolated;
        const auto x = sound(c.sr, c.channels, 3.0);
        const std::size_t lead = std::size_t(c.lead_s * c.sr);
        const auto one = run(o, c.sr, x, lead, {4096});
        o.det.ahead_thread = true;
        o.stage_thread = true;
        const auto threaded = run(o, c.sr, x, lead, {1, 700, 4096, 33, 9000, 30000});

        EXPECT_GT(one.size(), 6u);
        ASSERT_EQ(one.size(), threaded.size());
        for (std::size_t k = 0; k < one.size(); k++) {
            const OnsetReport &p = one[k], &q = threaded[k];
            SCOPED_TRACE(testing::Message() << "onset " << k << " at " << p.time);
            EXPECT_EQ(p.time, q.time);
            EXPECT_EQ(p.templ, q.templ);
            EXPECT_EQ(bits(p.velocity), bits(q.velocity));
            ASSERT_EQ(p.spectra.size(), q.spectra.size());
            for (std::size_t i = 0; i < p.spectra.size(); i++) {
                ASSERT_EQ(p.spectra[i].size(), q.spectra[i].size());
                for (std::size_t j = 0; j < p.spectra[i].size(); j++)
                    EXPECT_EQ(bits(p.spectra[i][j]), bits(q.spectra[i][j])) << i << " " << j;
            }
        }
    }
}

}  // namespace
