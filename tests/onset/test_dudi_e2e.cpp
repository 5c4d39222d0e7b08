// dudi~ as a built library and end to end: the library's exported names,
// and a synthetic drum track written to a WAV file and run through
// `patchbay run`.
#include "tests/exports.hpp"

#include <gtest/gtest.h>
#include <sndfile.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::vector<std::string> run_lines(const std::string &cmd)
{
    std::vector<std::string> lines;
    FILE *p = popen(cmd.c_str(), "r");
    if (!p)
        return lines;
    char buf[4096];
    while (std::fgets(buf, sizeof buf, p)) {
        std::string s(buf);
        while (!s.empty() && (s.back() == '\n' || s.back() == '\r'))
            s.pop_back();
        lines.push_back(s);
    }
    EXPECT_EQ(pclose(p), 0) << cmd;
    return lines;
}

TEST(DudiLibrary, ExportsOnlyTheTwoSetupNamesAndTheInterfaceMark)
{
    EXPECT_EQ(exported_names(PB_PLUGIN_DIR "/libdudi_tilde.so"),
              (std::vector<std::string>{"daze_rovoz_setup",
                                        "dudi_tilde_setup", "pb_plugin_abi"}));
}

// Two instruments: a kick (a falling sine with a fast decay) and a hat
// (bright noise, shorter).  Written at 44.1 kHz, mono.
struct Hit {
    double at_s;
    int instrument;  // 0 kick, 1 hat
    double amp;
};

std::vector<float> drum_track(const std::vector<Hit> &hits, double seconds)
{
    const double sr = 44100;
    std::vector<float> s((size_t)(seconds * sr), 0.0f);
    unsigned noise = 12345;
    for (const Hit &h : hits) {
        const size_t start = (size_t)(h.at_s * sr);
        double phase = 0, prev = 0;
        for (size_t i = 0; i < (size_t)(0.25 * sr) && start + i < s.size(); i++) {
            double t = (double)i / sr, v;
            if (h.instrument == 0) {
                double f = 50 + 100 * std::exp(-t * 30);
                phase += 2 * M_PI * f / sr;
                v = std::sin(phase) * std::exp(-t * 12);
            } else {
                noise = noise * 1664525u + 1013904223u;
                double w = (double)(noise >> 8) / 8388608.0 - 1.0;
                v = (w - prev) * 0.5 * std::exp(-t * 60);  // first difference
                prev = w;
            }
            // A 30 ms fade at the end, so that the cut is no attack.
            const double fade = (0.25 - t) / 0.03;
            if (fade < 1)
                v *= 0.5 - 0.5 * std::cos(M_PI * fade);
            s[start + i] += (float)(h.amp * v);
        }
    }
    return s;
}

std::string temp_dir()
{
    const char *base = std::getenv("PB_TEST_TMP");
    std::string root = base ? base : "/tmp";
    if (std::system(("mkdir -p '" + root + "'").c_str()) != 0)
        root = "/tmp";
    std::string t = root + "/dudi-e2eXXXXXX";
    std::vector<char> b(t.begin(), t.end());
    b.push_back(0);
    return mkdtemp(b.data()) ? std::string(b.data()) : "/tmp";
}

TEST(DudiEndToEnd, DrumTrackThroughPatchbayRun)
{
    // Learning: one kick, one hat.  Then a groove with both, at several
    // levels, with the instruments in a known order.
    std::vector<Hit> hits = {{0.5, 0, 0.8}, {1.0, 1, 0.6}};
    const int pattern[] = {0, 1, 1, 0, 1, 0, 0, 1, 1, 0};
    for (int k = 0; k < 10; k++)
        hits.push_back({1.5 + 0.3 * k, pattern[k], k % 2 ? 0.5 : 0.9});
    const double seconds = 5.0;
    std::vector<float> audio = drum_track(hits, seconds);

    const std::string dir = temp_dir();
    const std::string wav = dir + "/drums.wav";
    SF_INFO info{};
    info.samplerate = 44100;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    SNDFILE *f = sf_open(wav.c_str(), SFM_WRITE, &info);
    ASSERT_NE(f, nullptr) << sf_strerror(nullptr);
    sf_writef_float(f, audio.data(), (sf_count_t)audio.size());
    sf_close(f);

    const std::string script = dir + "/drums.pb";
    {
        std::ofstream s(script);
        s << "create d dudi~\n"
             "send d learn 1\n"
             "input d 0 file drums.wav\n"
             "run 1000\n"   // 1.45 s: the two examples
             "send d learn 0\n"
             "send d write templates.txt\n"
             "run 2500\n";
    }
    const std::string cmd = std::string(PB_BINARY_DIR) + "/bin/patchbay run --time " +
                            script + " 2>&1";
    std::vector<std::string> lines = run_lines(cmd);

    struct Attack {
        double ms;
        int number;
        float vel;
    };
    std::vector<Attack> attacks;
    for (const std::string &l : lines) {
        double ms;
        int number;
        float vel, temp;
        if (std::sscanf(l.c_str(), "%lf d 1 list %d %f %f", &ms, &number, &vel,
                        &temp) == 4)
            attacks.push_back({ms, number, vel});
    }
    ASSERT_EQ(attacks.size(), hits.size()) << [&] {
        std::string all;
        for (const auto &l : lines)
            all += l + "\n";
        return all;
    }();
    for (size_t k = 0; k < hits.size(); k++) {
        SCOPED_TRACE(k);
        // Reported within 20 ms after the hit's start.
        EXPECT_GE(attacks[k].ms, hits[k].at_s * 1000 - 6);
        EXPECT_LE(attacks[k].ms, hits[k].at_s * 1000 + 20);
        EXPECT_GE(attacks[k].vel, 7.0f);
        // Learning made group 0 the kick and group 1 the hat.
        EXPECT_EQ(attacks[k].number, hits[k].instrument);
    }
    // The louder hits of the groove report higher velocities.
    EXPECT_GT(attacks[2].vel, attacks[3].vel);
    std::ifstream t(dir + "/templates.txt");
    std::stringstream ss;
    ss << t.rdbuf();
    int rows = 0;
    for (char c : ss.str())
        rows += c == '\n';
    EXPECT_EQ(rows, 2);
}

}  // namespace
