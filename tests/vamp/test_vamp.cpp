// patchbay.so through the Vamp host SDK, against the command line: the
// plug-ins' features must be what `patchbay onsets` and `patchbay peaks`
// print for the same file and settings.
#include "tests/cli/cli_run.hpp"

#include <gtest/gtest.h>
#include <sndfile.h>
#include <vamp-hostsdk/PluginLoader.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Vamp::Plugin;
using Vamp::RealTime;
using Vamp::HostExt::PluginLoader;

// Runs the Vamp plug-ins and the patchbay command on the same sounds and compares what they
// report. files() builds the sounds and template files once and sets the environment, so it has to
// be called before the plug-in loader is used. A Config describes one plug-in run; an Instance
// applies it, feeds a Sound block by block and gathers the features by output number.
// command_onsets() and plugin_onsets() turn the two sides into Onset lists, which expect_same()
// compares. The remaining tests check listing, detection, peaks and refused settings directly.
const std::string bin = PB_BINARY_DIR "/bin/";

struct Sound {
    int sr = 0, channels = 0;
    std::vector<float> interleaved;
    // A frame is one sample from every channel, so 2000 interleaved stereo values are 1000 frames.
    // The channel count must not be zero here.
    std::size_t frames() const { return interleaved.size() / std::size_t(channels); }
};

Sound read_sound(const std::string &path)
{
    SF_INFO info{};
    SNDFILE *f = sf_open(path.c_str(), SFM_READ, &info);
    EXPECT_NE(f, nullptr) << path;
    Sound s{info.samplerate, info.channels, std::vector<float>(std::size_t(info.frames * info.channels))};
    if (f) {
        sf_readf_float(f, s.interleaved.data(), info.frames);
        sf_close(f);
    }
    return s;
}

// Test files, made once: a training section, a groove, a stereo pair
// (the groove left, the groove 0.3 s later at half level right), a template
// file learned from the training, in a template folder.
struct Files {
    std::string dir, train, groove, stereo, kit, tone;
};

const Files &files()
{
    // A static local runs the lambda on the first call only; later calls return the same paths
    // without making the files again.
    static Files f = [] {
        Files f;
        // The process id keeps test processes that run at the same time out of each other's
        // folders.
        f.dir = std::string(std::getenv("PB_TEST_TMP") ? std::getenv("PB_TEST_TMP") : "/tmp") +
                "/vamp-" + std::to_string(getpid());
        fs::create_directories(f.dir + "/templates");
        f.train = f.dir + "/train.wav";
        f.groove = f.dir + "/groove.wav";
        f.stereo = f.dir + "/stereo.wav";
        f.kit = f.dir + "/templates/kit.txt";
        f.tone = f.dir + "/tone.wav";
        EXPECT_EQ(pbtest::run_command(f.dir, {bin + "pb-drumkit", "--train", "4", "--bars", "0", f.train}).status, 0);
        EXPECT_EQ(pbtest::run_command(f.dir, {bin + "pb-drumkit", "--train", "0", "--bars", "4", "--seed", "2", f.groove}).status, 0);
        // Templates are learned once in raw mode and once in the default mode, so that each can be
        // tried with the settings it was learned under. Both files land in the folder the plug-in
        // lists as programs, and both need train.wav from above.
        EXPECT_EQ(pbtest::run_command(f.dir, {bin + "patchbay", "onsets", "-q", "--raw", "--plugin-defaults", "--learn", "4",
                                              "--save-templates", f.dir + "/templates/rawkit.txt", f.train}).status, 0);
        EXPECT_EQ(pbtest::run_command(f.dir, {bin + "patchbay", "onsets", "-q", "--learn", "4",
                                              "--save-templates", f.kit, f.train}).status, 0);
        Sound g = read_sound(f.groove);
        // At 44100 Hz the lag is 13230 frames. The loop below uses one index for frames and
        // samples of the groove, which holds because the groove is mono.
        const std::size_t lag = std::size_t(0.3 * g.sr);
        std::vector<float> st(2 * g.frames());
        for (std::size_t i = 0; i < g.frames(); i++) {
            st[2 * i] = g.interleaved[i];
            st[2 * i + 1] = i >= lag ? 0.5f * g.interleaved[i - lag] : 0.0f;
        }
        SF_INFO info{};
        info.samplerate = g.sr;
        info.channels = 2;
        info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
        SNDFILE *out = sf_open(f.stereo.c_str(), SFM_WRITE, &info);
        sf_writef_float(out, st.data(), sf_count_t(g.frames()));
        sf_close(out);
        // A tone that glides and a second one steady: peaks move from frame to frame.
        std::vector<float> tone(44100);
        for (std::size_t i = 0; i < tone.size(); i++) {
            double t = double(i) / 44100;
            // The first phase is 300t + 100t², whose slope is 300 + 200t, so the tone glides from
            // 300 Hz to 500 Hz over its one second.
            tone[i] = float(0.4 * std::sin(2 * M_PI * (300 * t + 100 * t * t)) + 0.2 * std::sin(2 * M_PI * 2500 * t));
        }
        info.channels = 1;
        out = sf_open(f.tone.c_str(), SFM_WRITE, &info);
        sf_writef_float(out, tone.data(), sf_count_t(tone.size()));
        sf_close(out);
        // These values have to match the "settings keys" case in OnsetsEqualTheCommand, which
        // passes the same five to the plug-in as parameters.
        std::ofstream(f.dir + "/settings.txt")
            << "thresh_hi 0.3\nmask_hold_ms 20\nwindow_ms 7\nmerge_ms 40\nrise_db 3.5\n";
        std::ofstream(f.dir + "/separate.txt") << "channels separate\n";
        // The loader searches VAMP_PATH for libraries, so this must be set before a test lists or
        // loads a plug-in.
        setenv("VAMP_PATH", PB_BINARY_DIR "/vamp", 1);
        setenv("PATCHBAY_TEMPLATES", (f.dir + "/templates").c_str(), 1);
        setenv("XDG_DATA_HOME", f.dir.c_str(), 1);  // no template folder of the user's
        return f;
    }();
    return f;
}

// One onset as the command prints it in json, or as the plug-in gives it.
struct Onset {
    double time = 0;
    int templ = 0;
    float velocity = 0, temperature = 0;
    std::vector<float> spectra;  // inputs one after another
};

// Finds a number by its key in one json line; the 3 skips two quotes and the colon. A missing key
// gives NaN, and every comparison with NaN is false, so a check such as EXPECT_LE on it fails.
double field(const std::string &line, const std::string &key)
{
    auto at = line.find("\"" + key + "\":");
    return at == std::string::npos ? NAN : std::strtod(line.c_str() + at + key.size() + 3, nullptr);
}

// Runs the command with the options before the file name and reads one onset from each line it
// prints.
std::vector<Onset> command_onsets(const std::vector<std::string> &options, const std::string &file)
{
    std::vector<std::string> args = {bin + "patchbay", "onsets", "-q", "--format", "json"};
    args.insert(args.end(), options.begin(), options.end());
    args.push_back(file);
    auto r = pbtest::run_command(files().dir, args);
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<Onset> out;
    std::istringstream lines(r.out);
    std::string line;
    while (std::getline(lines, line)) {
        Onset o;
        o.time = field(line, "time");
        o.templ = int(field(line, "template"));
        // strtof rounds the printed decimal to float once. Going through the double of field()
        // could round twice and break the exact comparison in expect_same(). The 11 is the length
        // of the quoted key with its colon.
        o.velocity = std::strtof(line.c_str() + line.find("\"velocity\":") + 11, nullptr);
        o.temperature = std::strtof(line.c_str() + line.find("\"temperature\":") + 14, nullptr);
        // Brackets and commas are skipped, so nested lists become one flat list: [[1,2],[3]] gives
        // 1, 2, 3. The scan runs to the closing brace, so spectra has to be the last key of the
        // line. Anything other than a number inside the lists would leave p where it is.
        const char *p = line.c_str() + line.find("\"spectra\":") + 10;
        while (*p && *p != '}') {
            if (*p == '[' || *p == ']' || *p == ',') {
                p++;
                continue;
            }
            char *end;
            o.spectra.push_back(std::strtof(p, &end));
            p = end;
        }
        out.push_back(std::move(o));
    }
    return out;
}

struct Config {
    std::string key = "patchbay:onsets";
    std::map<std::string, float> params;
    std::string program;
    std::size_t step = 0, block = 0;  // 0: the plug-in's preference
};

Config with_params(std::map<std::string, float> p, std::string key = "patchbay:onsets")
{
    Config s;
    s.key = std::move(key);
    s.params = std::move(p);
    return s;
}
// Takes a Config to start from, so block sizes can be combined with parameters, as the peaks test
// does.
Config with_blocks(std::size_t step, std::size_t block, Config s = {})
{
    s.step = step;
    s.block = block;
    return s;
}
Config with_program(std::string name)
{
    Config s;
    s.program = std::move(name);
    return s;
}

// A plug-in instance fed a file block by block.
class Instance {
  public:
    // Parameters and program are set before initialise(), as Vamp requires, and before the
    // preferred sizes are asked for, since these may depend on them.
    Instance(const Config &run, const Sound &sound) : sound_(sound)
    {
        // The adapter flags are 0, so the loader puts no wrapper in between that would change the
        // input or the block sizes, and the plug-in meets the sizes given here.
        plugin_.reset(PluginLoader::getInstance()->loadPlugin(run.key, float(sound.sr), 0));
        // With no plug-in ok_ stays false. Tests check ok() before anything else, because plugin()
        // and step() use the pointer unchecked.
        if (!plugin_) return;
        for (auto &[k, v] : run.params) plugin_->setParameter(k, v);
        if (!run.program.empty()) plugin_->selectProgram(run.program);
        block_ = run.block ? run.block : plugin_->getPreferredBlockSize();
        step_ = run.step ? run.step : plugin_->getPreferredStepSize();
        // A preferred step of 0 means no preference; blocks then follow each other without
        // overlap.
        if (!step_) step_ = block_;
        ok_ = plugin_->initialise(std::size_t(sound.channels), step_, block_);
        buffers_.assign(std::size_t(sound.channels), std::vector<float>(block_));
    }
    bool ok() const { return ok_; }
    Plugin &plugin() { return *plugin_; }

    // One more block; false after the last.
    bool step()
    {
        if (done_) return false;
        // The end is judged by where a block starts. With 1000 frames, step 512 and block 1024,
        // blocks start at 0 and 512; at 1024 the remaining features are fetched, once, and later
        // calls return false at the top.
        if (pos_ >= sound_.frames()) {
            add(plugin_->getRemainingFeatures());
            done_ = true;
            return false;
        }
        for (std::size_t c = 0; c < buffers_.size(); c++)
            for (std::size_t i = 0; i < block_; i++) {
                std::size_t at = pos_ + i;
                // Picks channel c out of the interleaved samples and fills the part of the block
                // past the end with zeros.
                buffers_[c][i] = at < sound_.frames() ? sound_.interleaved[at * buffers_.size() + c] : 0.0f;
            }
        std::vector<const float *> ptrs;
        for (auto &b : buffers_) ptrs.push_back(b.data());
        // The timestamp is that of the block's first frame.
        add(plugin_->process(ptrs.data(), RealTime::frame2RealTime(long(pos_), unsigned(sound_.sr))));
        // Moves on by the step and not the block, so a step of half the block gives each sample to
        // two blocks, except at the ends.
        pos_ += step_;
        return true;
    }
    void run_all()
    {
        while (step()) {
        }
    }
    // Resets the plug-in together with the reading position and the collected features; if any of
    // them stayed, the second run would mix with the first.
    void restart()
    {
        plugin_->reset();
        pos_ = 0;
        done_ = false;
        features_.clear();
    }

    // Keyed by output number, in the order of the output descriptors: for the onsets plug-in 0 is
    // onsets, 1 spectra and 2 detection.
    std::map<int, Plugin::FeatureList> features_;

  private:
    void add(const Plugin::FeatureSet &fs)
    {
        // Each call returns only new features, so they are appended and the lists stay in order of
        // arrival.
        for (auto &[k, list] : fs) features_[k].insert(features_[k].end(), list.begin(), list.end());
    }

    // A reference, so the Sound must outlive the Instance.
    const Sound &sound_;
    std::unique_ptr<Plugin> plugin_;
    std::size_t block_ = 0, step_ = 0, pos_ = 0;
    bool ok_ = false, done_ = false;
    std::vector<std::vector<float>> buffers_;
};

double seconds(const RealTime &t) { return t.sec + t.nsec / 1e9; }

// Joins outputs 0 and 1 by position: entry i of the spectra belongs to onset i. The label carries
// the template number, and the values are velocity, then temperature.
std::vector<Onset> plugin_onsets(Instance &in)
{
    std::vector<Onset> out;
    auto &ons = in.features_[0];
    auto &spec = in.features_[1];
    EXPECT_EQ(ons.size(), spec.size());
    for (std::size_t i = 0; i < ons.size(); i++) {
        Onset o;
        o.time = seconds(ons[i].timestamp);
        o.templ = std::atoi(ons[i].label.c_str());
        o.velocity = ons[i].values.at(0);
        o.temperature = ons[i].values.at(1);
        // The size check above does not stop the function, so a short spectra list is guarded
        // against here.
        if (i < spec.size()) o.spectra = spec[i].values;
        out.push_back(std::move(o));
    }
    return out;
}

void expect_same(const std::vector<Onset> &cmd, const std::vector<Onset> &vamp, int sr,
                 const std::string &what)
{
    // A failed ASSERT leaves only this function, so a test that loops over cases goes on with the
    // next one.
    ASSERT_EQ(cmd.size(), vamp.size()) << what;
    // Two empty lists would be equal and prove nothing.
    ASSERT_FALSE(cmd.empty()) << what;
    for (std::size_t i = 0; i < cmd.size(); i++) {
        // The command prints microseconds; one sample is 23 of them.
        EXPECT_LE(std::fabs(cmd[i].time - vamp[i].time), 1.0 / sr) << what << " onset " << i;
        EXPECT_EQ(cmd[i].templ, vamp[i].templ) << what << " onset " << i;
        // Floats are compared exactly, so the command has to print enough digits for strtof to get
        // the same float back.
        EXPECT_EQ(cmd[i].velocity, vamp[i].velocity) << what << " onset " << i;
        EXPECT_EQ(cmd[i].temperature, vamp[i].temperature) << what << " onset " << i;
        EXPECT_EQ(cmd[i].spectra, vamp[i].spectra) << what << " onset " << i;
    }
}

TEST(Vamp, LibraryListsBothPluginsWithOutputsAndParameters)
{
    // Called for its side effects: the loader needs VAMP_PATH and the plug-in needs the template
    // folder.
    files();
    auto keys = PluginLoader::getInstance()->listPlugins();
    EXPECT_NE(std::find(keys.begin(), keys.end(), "patchbay:onsets"), keys.end());
    EXPECT_NE(std::find(keys.begin(), keys.end(), "patchbay:peaks"), keys.end());
    const Sound g = read_sound(files().groove);
    Instance on({}, g);
    ASSERT_TRUE(on.ok());
    std::vector<std::string> outputs, params;
    for (auto &o : on.plugin().getOutputDescriptors()) outputs.push_back(o.identifier);
    for (auto &p : on.plugin().getParameterDescriptors()) params.push_back(p.identifier);
    EXPECT_EQ(outputs, (std::vector<std::string>{"onsets", "spectra", "detection"}));
    for (auto *p : {"window_ms", "hop_ms", "low_hz", "thresh_lo", "thresh_hi", "mask_hold_ms",
                    "channels", "search_ms", "rise_db", "merge_ms", "time_offset_ms", "raw",
                    "plugin_defaults", "block", "compensate"})
        EXPECT_NE(std::find(params.begin(), params.end(), p), params.end()) << p;
    auto programs = on.plugin().getPrograms();
    // "none" comes first, then the files of the template folder without their suffix.
    EXPECT_EQ(programs, (std::vector<std::string>{"none", "kit", "rawkit"}));
    // One spectrum bin per filter of the one input the channels' mix gets.
    const auto size = command_onsets({}, files().groove).at(0).spectra.size();
    EXPECT_EQ(on.plugin().getOutputDescriptors()[1].binCount, size);
}

// Every case against the command with the same settings.
TEST(Vamp, OnsetsEqualTheCommand)
{
    // The host block cases use the command's plain options: how the host cuts the sound must not
    // change the onsets. Only the "block" parameter has a matching option.
    const Files &f = files();
    struct Case {
        const char *what;
        Config run;
        std::vector<std::string> options;
        std::string file;
    } cases[] = {
        {"defaults", {}, {}, f.groove},
        {"step half the block", with_blocks(512, 1024), {}, f.groove},
        {"odd host blocks", with_blocks(333, 333), {}, f.groove},
        {"long host blocks", with_blocks(65536, 65536), {}, f.groove},
        {"settings keys",
         with_params({{"thresh_hi", 0.3f}, {"mask_hold_ms", 20}, {"window_ms", 7}, {"merge_ms", 40},
                      {"rise_db", 3.5f}}),
         {"--settings", f.dir + "/settings.txt"}, f.groove},
        {"runtime block", with_params({{"block", 256}}), {"--block", "256"}, f.groove},
        {"templates", with_program("kit"), {"--templates", f.kit}, f.groove},
        {"stereo, mixed", {}, {}, f.stereo},
        {"stereo, separate", with_params({{"channels", 0}}), {"--settings", f.dir + "/separate.txt"}, f.stereo},
        {"raw reports", with_params({{"raw", 1}}), {"--raw"}, f.groove},
        {"raw, the plug-in's detector", with_params({{"raw", 1}, {"plugin_defaults", 1}}),
         {"--raw", "--plugin-defaults"}, f.groove},
        {"raw, no compensation", with_params({{"raw", 1}, {"plugin_defaults", 1}, {"compensate", 0}}),
         {"--raw", "--plugin-defaults", "--latency", "off"}, f.groove},
        {"raw, templates",
         [] { Config c = with_params({{"raw", 1}, {"plugin_defaults", 1}}); c.program = "rawkit"; return c; }(),
         {"--raw", "--plugin-defaults", "--templates", f.dir + "/templates/rawkit.txt"}, f.groove},
        {"raw stereo", with_params({{"raw", 1}, {"plugin_defaults", 1}}), {"--raw", "--plugin-defaults"}, f.stereo},
        // A host may pass anything: a NaN leaves a parameter as it was.
        {"NaN parameters", with_params({{"block", NAN}, {"raw", NAN}, {"thresh_hi", NAN}, {"channels", NAN}}),
         {}, f.stereo},
    };
    for (auto &c : cases) {
        const Sound s = read_sound(c.file);
        Instance in(c.run, s);
        ASSERT_TRUE(in.ok()) << c.what;
        in.run_all();
        expect_same(command_onsets(c.options, c.file), plugin_onsets(in), s.sr, c.what);
    }
}

TEST(Vamp, TwoInstancesInOneHostRunTogether)
{
    const Files &f = files();
    const Sound g = read_sound(f.groove);
    const auto plain = command_onsets({}, f.groove);
    const auto kit = command_onsets({"--templates", f.kit}, f.groove);
    {
        // Interleaved block by block on one thread.
        Instance a({}, g), b(with_program("kit"), g);
        ASSERT_TRUE(a.ok() && b.ok());
        // A single | steps both instances in every round. With || the second would wait until the
        // first had finished, and nothing would be interleaved. An instance that is done just
        // returns false again.
        while (a.step() | b.step()) {
        }
        expect_same(plain, plugin_onsets(a), g.sr, "first of two");
        expect_same(kit, plugin_onsets(b), g.sr, "second of two");
    }
    {
        // On two threads at once.
        Instance a({}, g), b(with_program("kit"), g);
        ASSERT_TRUE(a.ok() && b.ok());
        // The threads share only the sound, which they read; each instance has its own plug-in,
        // buffers and features.
        std::thread ta([&] { a.run_all(); }), tb([&] { b.run_all(); });
        // Both joins come before the features are read here.
        ta.join();
        tb.join();
        expect_same(plain, plugin_onsets(a), g.sr, "first thread");
        expect_same(kit, plugin_onsets(b), g.sr, "second thread");
    }
}

TEST(Vamp, ResetStartsAgain)
{
    const Sound g = read_sound(files().groove);
    Instance in({}, g);
    ASSERT_TRUE(in.ok());
    // Two blocks leave the plug-in in the middle of its analysis, so there is state for the reset
    // to remove.
    in.step();
    in.step();
    in.restart();
    in.run_all();
    expect_same(command_onsets({}, files().groove), plugin_onsets(in), g.sr, "after reset");
}

TEST(Vamp, DetectionIsTheGrowthOfEveryFrame)
{
    const Sound g = read_sound(files().groove);
    Instance in({}, g);
    ASSERT_TRUE(in.ok());
    in.run_all();
    auto &det = in.features_[2];
    // One frame per hop of 128 samples. Without this check an empty list would pass the loop
    // below.
    ASSERT_GT(det.size(), g.frames() / 128);
    // Frame k's window ends at k * hop + npoints samples.
    for (std::size_t k = 0; k < det.size(); k++)
        ASSERT_LE(std::fabs(seconds(det[k].timestamp) - (k * 128.0 + 256) / g.sr), 1e-6) << k;
    // Every onset follows a frame whose growth passed the high threshold.
    for (auto &o : plugin_onsets(in)) {
        // Searches the frames from 10 ms before the onset to 30 ms after it; one with growth above
        // 5 is enough.
        bool seen = false;
        for (auto &d : det) {
            double t = seconds(d.timestamp);
            if (t > o.time - 0.01 && t < o.time + 0.03 && d.values[0] > 5) seen = true;
        }
        EXPECT_TRUE(seen) << o.time;
    }
}

TEST(Vamp, PeaksEqualTheCommand)
{
    const Files &f = files();
    // One block length is a power of two and one is not; the step is half of each, 1024 and 500,
    // and the command gets the same numbers below.
    for (std::size_t block : {2048, 1000}) {
        const Sound s = read_sound(f.tone);
        Instance in(with_blocks(block / 2, block,
                                with_params({{"max", 3}, {"errthresh", NAN}}, "patchbay:peaks")),
                    s);
        // The NaN must leave the limit at 3, which the command is given as --max.
        in.plugin().setParameter("max", NAN);  // as it was
        ASSERT_TRUE(in.ok());
        in.run_all();
        auto r = pbtest::run_command(f.dir, {bin + "patchbay", "peaks", "--format", "json", "--npoints",
                                             std::to_string(block), "--hop", std::to_string(block / 2),
                                             "--max", "3", f.tone});
        ASSERT_EQ(r.status, 0) << r.err;
        std::istringstream lines(r.out);
        std::string line;
        // Counts features in step with the printed lines, so the two must come in the same order.
        // After the loop it marks the first feature the command did not print.
        std::size_t i = 0;
        auto &got = in.features_[0];
        while (std::getline(lines, line)) {
            ASSERT_LT(i, got.size());
            const auto &ft = got[i++];
            EXPECT_LE(std::fabs(seconds(ft.timestamp) - field(line, "time")), 1e-6);
            EXPECT_EQ(std::atoi(ft.label.c_str()), int(field(line, "peak")));
            EXPECT_EQ(ft.values.at(0), std::strtof(line.c_str() + line.find("\"frequency\":") + 12, nullptr));
            EXPECT_EQ(ft.values.at(1), std::strtof(line.c_str() + line.find("\"amplitude\":") + 12, nullptr));
        }
        // At block 2048 the 44100 samples hold 42 whole frames, so more than 50 lines means that
        // some frames gave more than one peak.
        EXPECT_GT(i, 50u);
        // What remains are the host's zero-padded frames past the last whole one.
        for (; i < got.size(); i++)
            EXPECT_GT(seconds(got[i].timestamp) + double(block) / s.sr, double(s.frames()) / s.sr);
    }
}

TEST(Vamp, RefusesStepsThatLeaveHoles)
{
    const Sound g = read_sound(files().groove);
    // A step of 2048 with blocks of 1024 would leave out 1024 frames after every block.
    Instance in(with_blocks(2048, 1024), g);
    EXPECT_FALSE(in.ok());
}

// A host's sample rate that sizes every window as nothing (or as more
// than any file may declare) is refused, not analysed into nonsense.
TEST(Vamp, RefusesRatesItCannotAnalyse)
{
    // Calling files() also sets the path the loader searches.
    const Sound g = read_sound(files().groove);
    for (const char *key : {"patchbay:onsets", "patchbay:peaks"})
        for (float rate : {0.0f, -44100.0f, NAN, 2e7f}) {
            // Loaded without Instance, which would take its rate from a sound. Loading must
            // succeed at any of these rates; the refusal is expected from initialise().
            std::unique_ptr<Plugin> p(PluginLoader::getInstance()->loadPlugin(key, rate, 0));
            ASSERT_TRUE(p) << key;
            EXPECT_FALSE(p->initialise(1, 1024, 2048)) << key << " at " << rate;
        }
}

}  // namespace
