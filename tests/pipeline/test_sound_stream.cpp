// The reader's own integer paths give the floats libsndfile gives for the
// same file, in every container they are taken for: every 16-bit value,
// 24- and 32-bit values of every size (32-bit ones round to float), in
// reads of any length and for any choice of channels.
#include "pipeline/sound_stream.hpp"

#include <gtest/gtest.h>
#include <sndfile.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Every 16-bit value in each channel (in the top bits of a 32-bit one),
// each channel in another order, and a length that is no multiple of a
// vector; every eighth value instead a random 32-bit one, or an extreme.
std::vector<std::int32_t> test_values(int channels, std::size_t frames)
{
    std::vector<std::int32_t> x(frames * std::size_t(channels));
    std::uint32_t s = 12345;
    for (std::size_t i = 0; i < frames; i++)
        for (int c = 0; c < channels; c++) {
            s = s * 1664525u + 1013904223u;
            const std::uint32_t v16 = std::uint32_t(i * std::size_t(2 * c + 1) + std::size_t(c) * 7919) & 0xffffu;
            std::uint32_t v = v16 << 16;
            if (i % 8 == 7) v = i % 64 == 7 ? 0x80000000u : i % 64 == 15 ? 0x7fffffffu : s;
            x[i * std::size_t(channels) + std::size_t(c)] = std::int32_t(v);
        }
    return x;
}

std::vector<float> libsndfile_floats(const std::string &path, int channels, std::size_t frames)
{
    SF_INFO info{};
    SNDFILE *f = sf_open(path.c_str(), SFM_READ, &info);
    EXPECT_NE(f, nullptr);
    std::vector<float> x(frames * std::size_t(channels));
    if (f) {
        EXPECT_EQ(sf_readf_float(f, x.data(), sf_count_t(frames)), sf_count_t(frames));
        sf_close(f);
    }
    return x;
}

TEST(SoundStream, IntegersReadAsLibsndfileDoes)
{
    const std::size_t frames = 65536 + 5;
    struct Case {
        int format;
        int channels;
        std::vector<int> pick;
        bool finite;  // read as integers: no non-finite sample can come
    };
    const Case cases[] = {
        {SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1, {0}, true},
        {SF_FORMAT_WAV | SF_FORMAT_PCM_16, 3, {2, 0}, true},
        {SF_FORMAT_AIFF | SF_FORMAT_PCM_16, 2, {0, 1}, true},
        {SF_FORMAT_CAF | SF_FORMAT_PCM_16, 1, {0}, true},
        {SF_FORMAT_AU | SF_FORMAT_PCM_16, 2, {1}, true},
        {SF_FORMAT_W64 | SF_FORMAT_PCM_16, 1, {0}, true},
        {SF_FORMAT_WAVEX | SF_FORMAT_PCM_16, 2, {1, 0}, true},
        {SF_FORMAT_WAV | SF_FORMAT_PCM_24, 1, {0}, true},
        {SF_FORMAT_WAV | SF_FORMAT_PCM_24, 3, {1, 2}, true},
        {SF_FORMAT_AIFF | SF_FORMAT_PCM_24, 2, {1}, true},
        {SF_FORMAT_WAV | SF_FORMAT_PCM_32, 1, {0}, true},
        {SF_FORMAT_CAF | SF_FORMAT_PCM_32, 2, {0, 1}, true},
        {SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 2, {0, 1}, false},  // libsndfile's own path
        {SF_FORMAT_FLAC | SF_FORMAT_PCM_24, 1, {0}, false},
        {SF_FORMAT_WAV | SF_FORMAT_FLOAT, 1, {0}, false},
    };
    char dir[] = "/tmp/pb-sound-stream-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "format 0x" << std::hex << c.format << std::dec << ", "
                                        << c.channels << " channels");
        const std::string path = std::string(dir) + "/s" + std::to_string(n++);
        SF_INFO info{};
        info.samplerate = 44100;
        info.channels = c.channels;
        info.format = c.format;
        SNDFILE *w = sf_open(path.c_str(), SFM_WRITE, &info);
        ASSERT_NE(w, nullptr) << sf_strerror(nullptr);
        const auto x = test_values(c.channels, frames);
        ASSERT_EQ(sf_writef_int(w, x.data(), sf_count_t(frames)), sf_count_t(frames));
        sf_close(w);

        const auto want = libsndfile_floats(path, c.channels, frames);
        pbpipe::SoundStream in;
        ASSERT_TRUE(in.open(path)) << in.error();
        EXPECT_EQ(in.finite_samples(), c.finite);
        std::vector<std::vector<float>> out;
        std::size_t at = 0;
        for (std::int64_t want_n : {1, 7, 8, 4096, 3, 100000}) {
            const std::int64_t got = in.read(want_n, c.pick, out);
            ASSERT_EQ(got, std::min<std::int64_t>(want_n, std::int64_t(frames - at)));
            ASSERT_EQ(out.size(), c.pick.size());
            for (std::size_t k = 0; k < c.pick.size(); k++) {
                ASSERT_EQ(out[k].size(), std::size_t(want_n));
                for (std::int64_t i = 0; i < want_n; i++) {
                    const float expect =
                        i < got ? want[(at + std::size_t(i)) * std::size_t(c.channels) +
                                       std::size_t(c.pick[k])]
                                : 0.0f;  // zero past the end
                    ASSERT_EQ(std::memcmp(&out[k][std::size_t(i)], &expect, sizeof expect), 0)
                        << "channel " << c.pick[k] << ", frame " << at + std::size_t(i);
                }
            }
            at += std::size_t(got);
        }
        EXPECT_EQ(at, frames);
        unlink(path.c_str());
    }
    rmdir(dir);
}

}  // namespace
