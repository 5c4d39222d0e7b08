// A whole session at the end of the sound: the detector's last reports come
// out of the silence run after it, and the second stage must still decide
// them, so that a hit in the last milliseconds of a file is an onset.
#include "pipeline/onset_session.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

namespace {

TEST(OnsetSession, HitInTheLastMillisecondsIsAnOnset)
{
    const int sr = 44100;
    for (double before_end_ms : {50.0, 10.0, 5.0, 2.0}) {
        SCOPED_TRACE(testing::Message() << "hit " << before_end_ms << " ms before the end");
        // Quiet noise, hits at 0.5 s and 1 s, and one just before the end.
        const std::size_t n = 2 * sr;
        const std::size_t last = n - std::size_t(before_end_ms * sr / 1000);
        std::vector<float> x(n);
        std::uint32_t s = 3;
        auto noise = [&] {
            s = s * 1664525u + 1013904223u;
            return float(std::int32_t(s)) / 2147483648.0f;
        };
        for (auto &v : x) v = 0.001f * noise();
        for (std::size_t at : {std::size_t(sr / 2), std::size_t(sr), last})
            for (std::size_t k = 0; k < 400 && at + k < n; k++) x[at + k] += 0.8f * noise() * (1 - k / 400.0f);

        pbpipe::SessionOptions o;
        o.det.plugin_dir = PB_PLUGIN_DIR;
        std::vector<pbpipe::ConsoleLine> console;
        pbpipe::OnsetSession session(o, sr, 1, console);
        ASSERT_TRUE(session.ok());
        const float *in[] = {x.data()};
        session.push(in, n);
        session.finish();
        ASSERT_EQ(session.onsets.size(), 3u);
        EXPECT_NEAR(session.onsets.back().time, double(last) / sr, 0.001);
    }
}

}  // namespace
