// The kit renderer: only the development kits load, every hit's reference
// onset is where its sound starts, resampling keeps a tone's level and
// pitch, hits group into onsets by the 30 ms rule, noise has its level,
// and the scenes and test clips hold what they promise.
#include "kitrender.hpp"
#include "kitscenes.hpp"
#include "pipeline/scoring.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// The tests share no state: each loads the kits it needs or fills its own tracks, so they can run
// in any order. This text follows err in the failure messages of kit and clip loads, because the
// sounds come from files that must be installed on the machine.
const char install_hint[] = " (the kits come with: apt-get install hydrogen-drumkits)";

// Mean of the squared samples in dB, which equals 20 log10 of the RMS, so a constant 1.0 reads 0
// and a full-scale sine about -3. All channels' samples go into one mean. The track must hold
// samples: an empty one divides zero by zero.
double rms_dbfs(const pbkit::Track &t)
{
    double s = 0;
    for (float v : t.samples) s += double(v) * v;
    return 10 * std::log10(s / double(t.samples.size()));
}

TEST(KitRender, OnlyTheDevelopmentKits)
{
    // Full name and short name of each kit; a new kit needs a row here, the count below raised and
    // its name in the error text.
    const char *names[][2] = {{"rumpf_kit_z01_h2", "rumpf"},   {"Audiophob", "audiophob"},
                              {"HardElectro1", "hardelectro"}, {"ElectricEmpireKit", "electricempire"},
                              {"circAfrique v4", "circafrique"}, {"Gimme A Hand 1.0", "gimmeahand"}};
    ASSERT_EQ(pbkit::development_kits().size(), 6u);
    for (auto &n : names) {
        EXPECT_NE(pbkit::find_kit(n[0]), nullptr) << n[0];
        // Compares pointers: both names have to lead to the same table entry, not merely to equal
        // ones.
        EXPECT_EQ(pbkit::find_kit(n[0]), pbkit::find_kit(n[1])) << n[1];
    }
    // A name has to match in full. A trailing blank or a path around a valid name finds nothing,
    // even where the path would resolve to a kit's own directory.
    for (const char *other : {"", "NoSuchKit", "audiophob ", "Audiophob/..", "../drumkits/Audiophob",
                              "Audiophob/../Audiophob"}) {
        EXPECT_EQ(pbkit::find_kit(other), nullptr) << other;
        pbkit::LoadedKit kit;
        std::string err;
        EXPECT_FALSE(pbkit::load_kit(other, 44100, kit, err));
        EXPECT_EQ(err, "'" + std::string(other) +
                           "' is not a development kit (rumpf_kit_z01_h2, Audiophob, HardElectro1, "
                           "ElectricEmpireKit, circAfrique v4, Gimme A Hand 1.0)");
    }
}

TEST(KitRender, EveryKitLoadsAndEverySoundStartsEarly)
{
    // The start is a sample index at the loaded rate, so the 25 ms limit below allows up to 1102
    // samples at 44100 and 1199 at 48000.
    for (int sr : {44100, 48000}) {
        for (auto &spec : pbkit::development_kits()) {
            pbkit::LoadedKit kit;
            std::string err;
            ASSERT_TRUE(pbkit::load_kit(spec.name, sr, kit, err)) << err << install_hint;
            ASSERT_EQ(kit.layers.size(), spec.instruments.size());
            for (std::size_t i = 0; i < kit.layers.size(); i++) {
                ASSERT_EQ(kit.layers[i].size(), spec.instruments[i].files.size());
                for (auto &s : kit.layers[i]) {
                    float peak = 0;
                    for (std::size_t k = 0; k < s.left.size(); k++)
                        peak = std::max({peak, std::fabs(s.left[k]), std::fabs(s.right[k])});
                    // The peak is taken over both channels together, so the quieter one may stay
                    // below 1. With the peak at 1, onset_fraction can be compared with the samples
                    // directly.
                    EXPECT_NEAR(peak, 1.0f, 1e-6f) << spec.name << " " << spec.instruments[i].name;
                    // The first sample at -30 dB of the peak, and none before it.
                    ASSERT_LT(s.start, s.left.size());
                    EXPECT_GE(std::max(std::fabs(s.left[s.start]), std::fabs(s.right[s.start])),
                              float(pbkit::onset_fraction));
                    for (std::size_t k = 0; k < s.start; k++)
                        ASSERT_LT(std::max(std::fabs(s.left[k]), std::fabs(s.right[k])),
                                  float(pbkit::onset_fraction));
                    EXPECT_LT(double(s.start) / sr, 0.025) << spec.name << " " << spec.instruments[i].name;
                }
            }
            // find() gives an index into the instruments, negative when the kit has none for that
            // role.
            for (auto r : {pbkit::Role::kick, pbkit::Role::snare, pbkit::Role::hat})
                EXPECT_GE(kit.find(r), 0) << spec.name;
        }
    }
}

// A hit's reference onset is its placement plus its sound's start, and in
// the rendered track nothing before it reaches the onset level.
TEST(KitRender, ReferenceOnsetOfAHit)
{
    pbkit::LoadedKit kit;
    std::string err;
    ASSERT_TRUE(pbkit::load_kit("rumpf", 44100, kit, err)) << err << install_hint;
    for (const char *name : {"kick", "snare", "crash", "hat_closed"}) {
        const int inst = kit.find(name);
        ASSERT_GE(inst, 0) << name;
        // 0.25 s is exactly sample 11025 at 44100, so rounding the placement cannot blur the
        // comparison of label times.
        const double at = 0.25;
        const float vel = 0.5f;
        auto t = pbkit::render(kit, {{at, inst, vel, ""}}, 1.0, false);
        ASSERT_EQ(t.labels.size(), 1u);
        const auto &s = kit.layers[std::size_t(inst)][0];
        const std::size_t first = std::size_t(std::llround(at * 44100));
        EXPECT_DOUBLE_EQ(t.labels[0].time, double(first + s.start) / 44100) << name;
        EXPECT_EQ(t.labels[0].name, name);
        EXPECT_EQ(t.onsets(), std::vector<double>({t.labels[0].time}));
        const std::size_t ref = first + s.start;
        // The sound peaks at 1, so in the track its onset level scales with this gain: a quieter
        // hit keeps the same reference onset.
        const float gain = kit.spec->instruments[std::size_t(inst)].level * vel;
        // The kit's samples are mono: the track is the sound times its gain.
        for (std::size_t k = 0; k < ref; k++) ASSERT_LT(std::fabs(t.samples[k]), gain * float(pbkit::onset_fraction)) << name;
        EXPECT_GE(t.seconds(), 1.0);
    }
}

TEST(KitRender, ResamplingKeepsLevelAndPitch)
{
    struct Case {
        int from, to;
    };
    // One step down and two up, by ratios of 147/160, 2 and 320/147; 1 kHz lies well below half of
    // each rate, so the tone must survive unchanged.
    for (auto c : {Case{48000, 44100}, Case{22050, 44100}, Case{44100, 96000}}) {
        std::vector<float> in(std::size_t(c.from));  // one second of 1 kHz at 0.5
        for (std::size_t i = 0; i < in.size(); i++)
            in[i] = float(0.5 * std::sin(2 * M_PI * 1000 * double(i) / c.from));
        auto out = pbkit::resample(in, c.from, c.to);
        ASSERT_EQ(out.size(), std::size_t(c.to));
        // Away from the edges: the expected sine, sample for sample.
        double worst = 0;
        // Leaves out a tenth of a second at each end, where the resampler lacks input on one side.
        // Comparing with the sine itself also catches a delay, which a check of level and pitch
        // alone would miss.
        for (std::size_t i = std::size_t(c.to / 10); i < out.size() - std::size_t(c.to / 10); i++)
            worst = std::max(worst, std::fabs(out[i] - 0.5 * std::sin(2 * M_PI * 1000 * double(i) / c.to)));
        EXPECT_LT(worst, 1e-3) << c.from << " -> " << c.to;
    }
    std::vector<float> same = {1, 2, 3};
    // Equal rates must return the input exactly, not a filtered copy.
    EXPECT_EQ(pbkit::resample(same, 44100, 44100), same);
}

TEST(KitRender, HitsGroupIntoOnsets)
{
    pbkit::Track t;
    t.sample_rate = 1000;
    // Within 30 ms of a group's first hit: the same onset; at 30 ms: a new one.
    for (double time : {1.0, 1.029, 1.012, 1.030, 1.059, 1.060, 2.0})
        t.labels.push_back({time, "snare", 1.0f, ""});
    // The window runs from a group's first hit, not its latest: 1.0 takes in 1.012 and 1.029, and
    // 1.060 opens a group although 1.059 is 1 ms before it. The labels are out of order on
    // purpose, 1.029 ahead of 1.012.
    EXPECT_EQ(t.onsets(), std::vector<double>({1.0, 1.030, 1.060, 2.0}));
}

TEST(KitRender, PinkNoiseLevel)
{
    pbkit::Track a, b;
    a.sample_rate = b.sample_rate = 44100;
    a.samples.assign(441000, 0.0f);
    b = a;
    pbkit::add_pink_noise(a, -36, 3);
    // The same arguments again, so that the two tracks can be compared sample for sample.
    pbkit::add_pink_noise(b, -36, 3);
    EXPECT_NEAR(rms_dbfs(a), -36.0, 0.01);
    EXPECT_EQ(a.samples, b.samples);
    // Pink, not white: neighbouring samples are strongly correlated.
    double c = 0, e = 0;
    for (std::size_t i = 1; i < a.samples.size(); i++) {
        c += double(a.samples[i]) * a.samples[i - 1];
        e += double(a.samples[i]) * a.samples[i];
    }
    // The ratio is the correlation at a distance of one sample: near 0 for white noise, near 1 for
    // a slowly moving signal.
    EXPECT_GT(c / e, 0.5);
}

TEST(KitRender, GroovesHoldGhostNotesFlamsAndFills)
{
    for (auto &spec : pbkit::development_kits()) {
        pbkit::LoadedKit kit;
        std::string err;
        ASSERT_TRUE(pbkit::load_kit(spec.name, 44100, kit, err)) << err << install_hint;
        auto sc = pbkit::groove(kit, 100, 8, 7);
        int ghosts = 0, flams = 0, fills = 0;
        for (auto &h : sc.hits) {
            // Each comparison adds 0 or 1, so these are counts per tag.
            ghosts += h.tag == "ghost";
            flams += h.tag == "flam";
            fills += h.tag == "fill";
            ASSERT_GE(h.instrument, 0);
        }
        EXPECT_GT(ghosts, 0) << spec.name;
        EXPECT_GT(flams, 0) << spec.name;
        EXPECT_GT(fills, 0) << spec.name;
        auto t = pbkit::render(kit, sc.hits, sc.seconds, false);
        auto onsets = t.onsets();
        EXPECT_GT(onsets.size(), 100u);
        EXPECT_LT(onsets.back(), t.seconds());
        for (std::size_t i = 1; i < onsets.size(); i++) ASSERT_GE(onsets[i] - onsets[i - 1], 0.030);
        auto again = pbkit::groove(kit, 100, 8, 7), other = pbkit::groove(kit, 100, 8, 8);
        ASSERT_EQ(again.hits.size(), sc.hits.size());
        for (std::size_t i = 0; i < sc.hits.size(); i++) ASSERT_EQ(again.hits[i].time, sc.hits[i].time);
        // Changing only the last argument must change the groove, in its number of hits or in the
        // time of one. The sizes are compared first, so hit 5 is read only when both have as many.
        EXPECT_FALSE(other.hits.size() == sc.hits.size() && other.hits[5].time == sc.hits[5].time);

        // The classification groove: one instrument per onset.
        auto lg = pbkit::render(kit, pbkit::learn_groove(kit, 100, 4, 3).hits, 12, false);
        // Equal counts mean that no two hits fell into one 30 ms group, so each onset has a single
        // instrument as its answer.
        EXPECT_EQ(lg.onsets().size(), lg.labels.size()) << spec.name;
    }
}

TEST(KitRender, TestClips)
{
    struct Case {
        const char *name;
        std::size_t onsets, labels;
        int channels;
    };
    const Case cases[] = {
        {"crash", 1, 1, 1},           {"kick-tail", 3, 3, 1}, {"flam", 3, 5, 1},
        {"soft-hats-noise", 8, 8, 1}, {"noise", 0, 0, 1},
    };
    // Labels count hits and onsets count groups: the flam clip's 5 hits make 3 onsets, as two of
    // them join an earlier stroke.
    for (const auto &c : cases) {
        pbkit::Track t;
        std::string err;
        ASSERT_TRUE(pbkit::render_clip(c.name, 44100, t, err)) << err << install_hint;
        EXPECT_EQ(t.onsets().size(), c.onsets) << c.name;
        EXPECT_EQ(t.labels.size(), c.labels) << c.name;
        EXPECT_EQ(t.channels, c.channels) << c.name;
    }
    pbkit::Track noise;
    std::string err;
    // A second rate shows that the clip follows the rate asked for and that the noise level does
    // not depend on it.
    ASSERT_TRUE(pbkit::render_clip("noise", 48000, noise, err)) << err;
    EXPECT_EQ(noise.sample_rate, 48000);
    EXPECT_NEAR(rms_dbfs(noise), -36.0, 0.01);

    // The stereo pair: the same hits, two channels that differ, and one.
    pbkit::Track st, mono;
    ASSERT_TRUE(pbkit::render_clip("pair-stereo", 44100, st, err)) << err;
    ASSERT_TRUE(pbkit::render_clip("pair-mono", 44100, mono, err)) << err;
    EXPECT_EQ(st.channels, 2);
    EXPECT_EQ(mono.channels, 1);
    EXPECT_EQ(st.onsets(), mono.onsets());
    EXPECT_GE(st.onsets().size(), 16u);
    double diff = 0;
    // Samples are interleaved, so i and i + 1 are the two channels of one frame. Identical
    // channels would sum to 0.
    for (std::size_t i = 0; i + 1 < st.samples.size(); i += 2) diff += std::fabs(st.samples[i] - st.samples[i + 1]);
    EXPECT_GT(diff, 1.0);
    EXPECT_FALSE(pbkit::render_clip("cowbell", 44100, st, err));
    EXPECT_EQ(err, "no clip named 'cowbell'");
}

// What write_track puts on disk reads back through the scorer's reader.
TEST(KitRender, WrittenFilesReadBack)
{
    const char *base = std::getenv("PB_TEST_TMP");
    std::string root = base ? base : "/tmp";
    // mkdtemp makes only the last directory of a path, so the root has to exist first.
    std::system(("mkdir -p '" + root + "'").c_str());
    std::string dir = root + "/kitrender-XXXXXX";
    // mkdtemp writes the name it chose over the X's, so dir holds the real path from here on.
    ASSERT_NE(mkdtemp(dir.data()), nullptr);
    pbkit::Track t;
    std::string err;
    // The flam clip has fewer onsets than labels, 3 against 5, so mixing up the two written files
    // would show.
    ASSERT_TRUE(pbkit::render_clip("flam", 44100, t, err)) << err;
    ASSERT_TRUE(pbkit::write_track(t, dir, "flam", err)) << err;
    std::vector<pbpipe::Event> onsets, labels;
    ASSERT_TRUE(pbpipe::read_events(dir + "/flam.onsets.txt", onsets, err)) << err;
    ASSERT_TRUE(pbpipe::read_events(dir + "/flam.labels.txt", labels, err)) << err;
    auto expect = t.onsets();
    ASSERT_EQ(onsets.size(), expect.size());
    // The times pass through text, so they are compared to a microsecond rather than exactly.
    for (std::size_t i = 0; i < expect.size(); i++) EXPECT_NEAR(onsets[i].time, expect[i], 1e-6);
    ASSERT_EQ(labels.size(), 5u);
    for (auto &l : labels) EXPECT_EQ(l.label, "snare");
    // A failed ASSERT returns before this line, so the written files then stay on disk.
    std::system(("rm -rf '" + dir + "'").c_str());
}

}  // namespace
