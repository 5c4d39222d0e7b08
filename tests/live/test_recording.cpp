// listen --record's writer: every frame the callback adds reaches the file,
// in order, across the ring's end; when the ring has no room the recording
// stops there, whole up to that frame, and says so.
#include "live/recording.hpp"

#include <gtest/gtest.h>
#include <sndfile.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

std::string scratch(const char *name)
{
    return std::string(PB_BINARY_DIR) + "/test-tmp/recording-" + std::to_string(getpid()) + "-" + name;
}

// Frames x channels, interleaved, and the channel count.
std::vector<float> read_back(const std::string &path, int &channels)
{
    SF_INFO info{};
    SNDFILE *f = sf_open(path.c_str(), SFM_READ, &info);
    if (!f) return {};
    EXPECT_EQ(info.format, SF_FORMAT_WAV | SF_FORMAT_FLOAT);
    std::vector<float> all(std::size_t(info.frames * info.channels));
    EXPECT_EQ(sf_readf_float(f, all.data(), info.frames), info.frames);
    sf_close(f);
    channels = info.channels;
    return all;
}

void wait_written(const pbcli::Recording &r)
{
    for (int i = 0; i < 2000 && r.pending() > 0; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(r.pending(), 0);
}

// Runs of 37 frames into a ring of 100, so that the ring's end falls inside
// runs; the second channel is silent (null) in every third run.
TEST(Recording, EveryFrameInOrderAcrossTheRingsEnd)
{
    const std::string path = scratch("order.wav");
    pbcli::Recording r;
    ASSERT_EQ(r.open(path, 1000, 2, 0.1), "");
    std::vector<float> a(37), b(37);
    int n = 0;
    for (int run = 0; run < 30; run++) {
        for (int i = 0; i < 37; i++) a[i] = float(n + i), b[i] = -float(n + i) - 0.5f;
        const float *ch[] = {a.data(), run % 3 == 2 ? nullptr : b.data()};
        r.add(ch, 37);
        n += 37;
        wait_written(r);
    }
    EXPECT_EQ(r.close(), "");
    EXPECT_EQ(r.frames(), n);
    int channels = 0;
    const std::vector<float> got = read_back(path, channels);
    ASSERT_EQ(channels, 2);
    ASSERT_EQ(got.size(), std::size_t(2 * n));
    for (int i = 0; i < n; i++) {
        ASSERT_EQ(got[2 * i], float(i)) << i;
        ASSERT_EQ(got[2 * i + 1], (i / 37) % 3 == 2 ? 0.0f : -float(i) - 0.5f) << i;
    }
    std::remove(path.c_str());
}

// A run the ring has no room for ends the recording before it: what came
// before is all there, nothing after, and close() names the frame.
TEST(Recording, StopsWholeWhereTheRingOverflows)
{
    const std::string path = scratch("overflow.wav");
    pbcli::Recording r;
    ASSERT_EQ(r.open(path, 1000, 1, 0.1), "");
    std::vector<float> x(150);
    for (int i = 0; i < 150; i++) x[i] = float(i + 1);
    const float *ch[] = {x.data()};
    r.add(ch, 60);
    wait_written(r);
    r.add(ch, 101);  // more than the ring holds
    r.add(ch, 10);   // would fit, but the recording has stopped
    const std::string why = r.close();
    EXPECT_NE(why.find("the disk fell behind"), std::string::npos) << why;
    EXPECT_NE(why.find("0.060 s, 60 frames"), std::string::npos) << why;
    int channels = 0;
    const std::vector<float> got = read_back(path, channels);
    EXPECT_EQ(got, std::vector<float>(x.begin(), x.begin() + 60));
    std::remove(path.c_str());

    pbcli::Recording nowhere;
    EXPECT_NE(nowhere.open("/dev/full", 1000, 1, 0.1), "");  // no room for the header
    EXPECT_EQ(nowhere.close(), "");
}

}  // namespace
