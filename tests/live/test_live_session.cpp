// The live pipeline against the command: a recording fed period by period
// through LiveSession gives the onsets of `patchbay onsets` on the file
// (times, templates, velocities), learns the template file `onsets --learn`
// writes, and allocates nothing while it classifies.
#include "pipeline/live_session.hpp"
#include "pipeline/sound_stream.hpp"

#include <gtest/gtest.h>
#include <sndfile.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <new>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::atomic<bool> counting{false};
std::atomic<long> allocations{0};

}  // namespace

// Every allocation counted while `counting` is on (malloc and free beneath,
// as the default ones).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void *operator new(std::size_t n)
{
    if (counting.load(std::memory_order_relaxed)) allocations.fetch_add(1);
    if (void *p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void *p) noexcept { std::free(p); }
void operator delete(void *p, std::size_t) noexcept { std::free(p); }
void *operator new[](std::size_t n) { return operator new(n); }
void operator delete[](void *p) noexcept { std::free(p); }
void operator delete[](void *p, std::size_t) noexcept { std::free(p); }

namespace {

const std::string bin = PB_BINARY_DIR "/bin/";

std::string tmp_dir()
{
    const char *t = std::getenv("PB_TEST_TMP");
    std::string d = std::string(t ? t : "/tmp") + "/live-session";
    std::system(("mkdir -p " + d).c_str());
    return d;
}

std::string sh(const std::string &cmd)
{
    std::string out;
    if (std::FILE *p = popen(cmd.c_str(), "r")) {
        char buf[4096];
        for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
        EXPECT_EQ(pclose(p), 0) << cmd;
    }
    return out;
}

std::string slurp(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

struct Onset {
    double time;
    int templ;
    float velocity;
};

// Runs a file through a LiveSession in periods of 64, then a second of
// silence; the onsets with their times in seconds from the start.
std::vector<Onset> live_onsets(const pbpipe::SessionOptions &o, const std::string &path,
                               long *allocated = nullptr, std::int64_t *silenced = nullptr)
{
    pbpipe::SoundStream in;
    EXPECT_TRUE(in.open(path));
    std::vector<std::vector<float>> buf;
    std::vector<float> all;
    while (in.read(4096, {0}, buf) > 0) all.insert(all.end(), buf[0].begin(), buf[0].end());
    all.resize(all.size() + std::size_t(in.sample_rate()), 0.0f);
    std::vector<pbpipe::ConsoleLine> console;
    pbpipe::LiveSession s(o, in.sample_rate(), 1, console);
    EXPECT_TRUE(s.ok());
    s.go_live(64);
    std::vector<Onset> out;
    out.reserve(1000);
    long during = 0;
    for (std::size_t at = 0; at + 64 <= all.size(); at += 64) {
        const float *ch[] = {all.data() + at};
        allocations = 0;
        counting = true;
        s.process(ch, 64);
        counting = false;
        during += allocations;
        for (int k = 0; k < s.count(); k++)
            out.push_back({double(s.onset(k).frame - s.origin()) / in.sample_rate(), s.onset(k).templ,
                           s.onset(k).velocity});
    }
    if (allocated) *allocated = during;
    if (silenced) *silenced = s.unusable_samples();
    if (!o.save_templates) return out;
    std::string why;
    EXPECT_TRUE(s.write_templates(tmp_dir() + "/live-kit.txt", why)) << why;
    return out;
}

std::vector<Onset> command_onsets(const std::string &args)
{
    std::vector<Onset> out;
    std::istringstream csv(sh(bin + "patchbay onsets --format csv " + args));
    std::string line;
    std::getline(csv, line);  // header
    while (std::getline(csv, line)) {
        std::vector<std::string> f;
        std::stringstream ls(line);
        for (std::string x; std::getline(ls, x, ',');) f.push_back(x);
        out.push_back({std::stod(f[1]), std::stoi(f[2]), std::stof(f[3])});
    }
    return out;
}

pbpipe::SessionOptions options(bool raw)
{
    pbpipe::SessionOptions o;
    o.det.plugin_dir = PB_PLUGIN_DIR;
    o.det.block = 64;
    o.raw = raw;
    o.notes = false;
    return o;
}

TEST(LiveSession, IsTheCommandPeriodByPeriod)
{
    const std::string d = tmp_dir(), train = d + "/train.wav", groove = d + "/groove.wav",
                      kit = d + "/kit.txt";
    sh(bin + "pb-drumkit --train 4 --bars 0 " + train);
    sh(bin + "pb-drumkit --train 0 --bars 8 --seed 2 " + groove);
    sh(bin + "patchbay onsets -q --learn 4 --save-templates " + kit + " " + train);

    // Learning writes the same template file.
    auto learn = options(false);
    learn.learn = 4;
    learn.save_templates = true;
    live_onsets(learn, train);
    EXPECT_EQ(slurp(d + "/live-kit.txt"), slurp(kit));

    struct Case {
        bool raw;
        std::string args;
    } cases[] = {{false, ""}, {true, "--raw"}};
    for (auto &c : cases) {
        SCOPED_TRACE(c.raw ? "raw" : "second stage");
        auto o = options(c.raw);
        o.templates = kit;
        long allocated = -1;
        auto live = live_onsets(o, groove, &allocated);
        auto cmd = command_onsets(c.args + " --templates " + kit + " " + groove);
        ASSERT_EQ(live.size(), cmd.size());
        ASSERT_GT(cmd.size(), 50u);
        for (std::size_t i = 0; i < cmd.size(); i++) {
            // Live onsets fall on whole samples; the printed times have 1 us.
            EXPECT_NEAR(live[i].time, cmd[i].time, 0.5 / 44100 + 1e-6) << i;
            EXPECT_EQ(live[i].templ, cmd[i].templ) << i;
            EXPECT_EQ(live[i].velocity, cmd[i].velocity) << i;
        }
        EXPECT_EQ(allocated, 0) << "allocations while classifying";
    }
}

// A sample that is not a number, or one far too large, would stay in the
// detector's masks for the rest of the sound: it is silenced, as the
// command silences it, and the onsets after it are the command's.
TEST(LiveSession, SilencesSamplesItCannotAnalyse)
{
    const std::string d = tmp_dir(), groove = d + "/spoilt-groove.wav", spoilt = d + "/spoilt.wav";
    sh(bin + "pb-drumkit --train 0 --bars 2 --seed 3 " + groove);
    SF_INFO info{};
    SNDFILE *f = sf_open(groove.c_str(), SFM_READ, &info);
    ASSERT_NE(f, nullptr);
    std::vector<float> x(std::size_t(info.frames * info.channels));
    ASSERT_EQ(sf_readf_float(f, x.data(), info.frames), info.frames);
    sf_close(f);
    x[std::size_t(info.samplerate * 0.35) * std::size_t(info.channels)] = NAN;
    x[std::size_t(info.samplerate * 1.5) * std::size_t(info.channels)] = 1e30f;
    SF_INFO out{};
    out.samplerate = info.samplerate;
    out.channels = info.channels;
    out.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    f = sf_open(spoilt.c_str(), SFM_WRITE, &out);
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(sf_writef_float(f, x.data(), info.frames), info.frames);
    sf_close(f);

    std::int64_t silenced = -1;
    auto live = live_onsets(options(false), spoilt, nullptr, &silenced);
    auto cmd = command_onsets("-q " + spoilt);
    EXPECT_EQ(silenced, 2);
    ASSERT_GT(cmd.size(), 15u);
    ASSERT_EQ(live.size(), cmd.size());
    for (std::size_t i = 0; i < cmd.size(); i++) {
        EXPECT_NEAR(live[i].time, cmd[i].time, 0.5 / 44100 + 1e-6) << i;
        EXPECT_EQ(live[i].velocity, cmd[i].velocity) << i;
    }
}

}  // namespace
