// patchbay onsets at its defaults on short clips rendered here from the
// hydrogen-drumkits samples (development kits only): what the second stage
// keeps and drops, where it puts the onsets, and that the answers hold for
// stereo and at 48 and 96 kHz.
#include "cli_run.hpp"
#include "kitrender.hpp"
#include "kitscenes.hpp"
#include "pipeline/scoring.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <sstream>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

namespace {

using pbtest::Result;

const std::string patchbay = std::string(PB_BINARY_DIR) + "/bin/patchbay";

struct Clips : ::testing::Test {
    static std::string dir;
    static void SetUpTestSuite()
    {
        std::string tmpl = std::string(PB_BINARY_DIR) + "/test-tmp/clips-XXXXXX";
        std::system(("mkdir -p " + std::string(PB_BINARY_DIR) + "/test-tmp").c_str());
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir = tmpl;
    }
    static void TearDownTestSuite() { std::system(("rm -rf " + pbtest::quote(dir)).c_str()); }

    // Renders clip `name` at sr once; its reference onsets.
    static std::vector<double> clip(const std::string &name, int sr, std::string &wav)
    {
        static std::map<std::string, std::vector<double>> made;
        const std::string key = name + "-" + std::to_string(sr);
        wav = dir + "/" + key + ".wav";
        if (!made.count(key)) {
            pbkit::Track t;
            std::string err;
            EXPECT_TRUE(pbkit::render_clip(name, sr, t, err))
                << err << " (needs hydrogen-drumkits: apt-get install hydrogen-drumkits)";
            EXPECT_TRUE(pbkit::write_track(t, dir, key, err)) << err;
            made[key] = t.onsets();
        }
        return made[key];
    }

    static std::vector<double> onsets(const std::string &wav, std::vector<std::string> options = {})
    {
        std::vector<std::string> args = {patchbay, "onsets", "-q"};
        args.insert(args.end(), options.begin(), options.end());
        args.push_back(wav);
        Result r = pbtest::run_command(dir, args);
        EXPECT_EQ(r.status, 0) << r.err;
        std::vector<double> t;
        std::istringstream lines(r.out);
        for (std::string line; std::getline(lines, line);)
            if (!line.empty() && line[0] != '#') t.push_back(std::stod(line));
        return t;
    }
};

std::string Clips::dir;

// Where the second stage is right at its defaults: every hit once, nothing
// else, at the hit's start.
TEST_F(Clips, EveryHitOnceAtItsStart)
{
    struct Case {
        const char *clip;
        double mean_ms;  // largest mean |error|
    } cases[] = {
        {"flam", 3},             // a grace note and its stroke are one onset
        {"soft-hats-noise", 4},  // soft hats over pink noise at -45 dBFS
        {"pair-mono", 2},        // hand drums
        {"pair-stereo", 2},      // the same, panned
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.clip);
        std::string wav;
        auto ref = clip(c.clip, 44100, wav);
        auto s = pbpipe::score_onsets(ref, onsets(wav), 0.05);
        EXPECT_EQ(s.matched, ref.size());
        EXPECT_EQ(s.detections, ref.size());
        EXPECT_LT(s.timing().mean_abs * 1000, c.mean_ms);
        EXPECT_LT(std::fabs(s.timing().bias) * 1000, c.mean_ms);
    }
}

// Stationary noise: the detector reports it, the stage drops all of it.
TEST_F(Clips, PinkNoiseGivesNoOnset)
{
    std::string wav;
    clip("noise", 44100, wav);
    EXPECT_EQ(onsets(wav).size(), 0u);
    EXPECT_GT(onsets(wav, {"--raw"}).size(), 5u);
}

// Long decays: the stage drops most of the detector's re-triggers; told
// that the sound holds isolated hits, it gives one onset per hit.
TEST_F(Clips, RetriggersInLongDecays)
{
    for (const char *name : {"crash", "kick-tail"}) {
        SCOPED_TRACE(name);
        std::string wav;
        auto ref = clip(name, 44100, wav);
        auto plain = onsets(wav), raw = onsets(wav, {"--raw"});
        auto strict = onsets(wav, {"--isolated"});
        EXPECT_LE(plain.size(), raw.size());
        auto s = pbpipe::score_onsets(ref, strict, 0.05);
        EXPECT_EQ(s.detections, ref.size());
        EXPECT_EQ(s.matched, ref.size());
        // The reference is the first sample at -30 dB of the sample's peak;
        // the long kick's peak is its body, 46 ms in, so its beater click
        // starts about 4 ms before the reference, where the stage puts it.
        EXPECT_LT(s.timing().mean_abs, 0.005);
    }
}

// Hits one at a time (a sample library, a drum tried out): a hit that
// comes out of quiet, long after the last one, is one onset however its
// decay swells or rattles: the recorded crash, long kick and toms swell
// again, the claps burst twice, the tambourine shakes on.  The sound's
// first hit is not taken to be alone (it may start a groove): a snare
// leads each file.
TEST_F(Clips, IsolatedHitsOnceEach)
{
    struct Case {
        const char *kit;
        std::vector<std::string> names;
    } cases[] = {
        {"rumpf_kit_z01_h2", {"snare", "crash", "kick_long", "tom_low", "tom_mid", "tom_high"}},
        {"HardElectro1", {"snare", "kick", "clap", "crash"}},
        {"Audiophob", {"snare", "clap"}},
        {"Gimme A Hand 1.0", {"cajon_slap", "tambourine", "clap"}},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.kit);
        pbkit::LoadedKit kit;
        std::string err;
        ASSERT_TRUE(pbkit::load_kit(c.kit, 44100, kit, err))
            << err << " (needs hydrogen-drumkits: apt-get install hydrogen-drumkits)";
        std::vector<int> insts;
        for (auto &n : c.names) insts.push_back(kit.find(n));
        const pbkit::Scene sc = pbkit::isolated(kit, insts, 2, 1.0);  // a second of quiet after each
        const pbkit::Track track = pbkit::render(kit, sc.hits, sc.seconds, false);
        const std::string name = std::string("alone-") + c.names[1];
        ASSERT_TRUE(pbkit::write_track(track, dir, name, err)) << err;
        const std::vector<double> ref = track.onsets(), got = onsets(dir + "/" + name + ".wav");
        auto s = pbpipe::score_onsets(ref, got, 0.05);
        EXPECT_EQ(s.matched, ref.size());
        EXPECT_EQ(s.detections, ref.size());
    }
}

// Learning from a training file of isolated hits: the recorded toms, crash
// and long kick swell and rattle for a second after each hit (the tom's
// body even comes back louder 65 ms in), which a groove's analysis takes
// for new hits; the learning run must take one example per hit, so that
// group k is the k-th instrument and classifying the file names each hit
// after its own instrument.
TEST_F(Clips, LearningTakesOneExamplePerHit)
{
    pbkit::LoadedKit kit;
    std::string err;
    ASSERT_TRUE(pbkit::load_kit("rumpf_kit_z01_h2", 44100, kit, err))
        << err << " (needs hydrogen-drumkits: apt-get install hydrogen-drumkits)";
    const std::vector<std::string> names = {"tom_low", "tom_mid", "crash", "kick_long"};
    std::vector<int> insts;
    for (auto &n : names) insts.push_back(kit.find(n));
    const pbkit::Scene sc = pbkit::isolated(kit, insts, 4, 0.5);
    const pbkit::Track track = pbkit::render(kit, sc.hits, sc.seconds, false);
    ASSERT_TRUE(pbkit::write_track(track, dir, "train", err)) << err;
    const std::string wav = dir + "/train.wav", templates = dir + "/train.templates.txt";
    const std::vector<double> ref = track.onsets();
    ASSERT_EQ(ref.size(), 16u);

    // Text lines: time, template, velocity, temperature.
    auto run = [&](std::vector<std::string> options, std::vector<double> &times, std::vector<int> &groups) {
        std::vector<std::string> args = {patchbay, "onsets", "-q"};
        args.insert(args.end(), options.begin(), options.end());
        args.push_back(wav);
        Result r = pbtest::run_command(dir, args);
        ASSERT_EQ(r.status, 0) << r.err;
        std::istringstream lines(r.out);
        for (std::string line; std::getline(lines, line);) {
            if (line.empty() || line[0] == '#') continue;
            std::istringstream f(line);
            double t;
            int g;
            f >> t >> g;
            times.push_back(t);
            groups.push_back(g);
        }
    };
    std::vector<double> learned;
    std::vector<int> unused;
    run({"--learn", "4", "--save-templates", templates}, learned, unused);
    auto s = pbpipe::score_onsets(ref, learned, 0.05);
    EXPECT_EQ(s.detections, ref.size());
    EXPECT_EQ(s.matched, ref.size());
    EXPECT_LT(s.timing().mean_abs, 0.005);

    std::vector<double> times;
    std::vector<int> groups;
    run({"--templates", templates}, times, groups);
    for (auto &p : pbpipe::match_onsets(ref, times, 0.05)) {
        SCOPED_TRACE("hit " + std::to_string(p.ref));
        EXPECT_EQ(groups[p.det], int(p.ref / 4));
    }
}

// Settings in time and frequency: the same clip at 48 and 96 kHz gives the
// onsets of 44.1 kHz, to a millisecond.
TEST_F(Clips, SameOnsetsAtEverySampleRate)
{
    for (const char *name : {"pair-mono", "flam"}) {
        std::string wav;
        clip(name, 44100, wav);
        auto base = onsets(wav);
        for (int sr : {48000, 96000}) {
            SCOPED_TRACE(std::string(name) + " at " + std::to_string(sr));
            clip(name, sr, wav);
            auto got = onsets(wav);
            ASSERT_EQ(got.size(), base.size());
            for (std::size_t k = 0; k < got.size(); k++) EXPECT_NEAR(got[k], base[k], 0.001);
        }
    }
}

}  // namespace
