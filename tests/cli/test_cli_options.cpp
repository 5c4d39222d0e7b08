// patchbay onsets options: bad options and files refused by name, the forms
// of an option's value, and the options shared with listen refused alike.
#include "cli_suite.hpp"

#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

namespace pbtest::cli {
namespace {

// Bad options and files: a message naming the culprit and the exit status.
TEST_F(Cli, OnsetsErrors)
{
    const std::string missing = files->dir + "/nothere.wav";
    // A folder given with --plugins is searched before the built-in one: a
    // broken libdudi_tilde.so there is what gets loaded.
    const std::string broken = files->dir + "/broken-plugins";
    mkdir(broken.c_str(), 0755);
    std::ofstream(broken + "/libdudi_tilde.so") << "not a library\n";
    expect_errors("onsets", {
        {{}, 2, "no audio file"},
        {{"--colour", files->drums}, 2, "--colour"},
        {{"--format", "xml", files->drums}, 2, "--format"},
        {{"--block", "0", files->drums}, 2, "--block"},
        {{"--channels", "a", files->drums}, 2, "--channels"},
        {{"--channels", "0-8", files->drums}, 2, "--channels"},
        {{"--learn", "0", files->drums}, 2, "--learn"},
        {{"--latency", "soon", files->drums}, 2, "--latency"},
        {{"--plot", "x.pdf", files->drums}, 2, "--plot"},
        {{"--start", "2", "--end", "1", files->drums}, 2, "--end"},
        {{"--args"}, 2, "--args"},
        {{"--args", "-npts 512 -foo 3", files->drums}, 2, "'-foo'"},  // refused by the detector
        {{"--args", "-hop 64 -npts", files->drums}, 2, "'-npts'"},     // no value
        {{"--templates", missing, files->drums}, 2, missing},
        {{"--templates", files->truth, files->drums}, 0, "no templates"},  // not a template file
        {{missing}, 1, missing},
        {{"--channels", "1", files->drums}, 1, "--channels"},
        {{"--start", "100", files->drums}, 1, "--start"},
        {{"--start", "1e300", files->drums}, 1, "is only"},  // no overflow on the way
        // Found before the analysis: refused messages, bad numbers, output
        // paths that cannot be written.
        {{"--send", "nosuchmessage 1", files->drums}, 2, "nosuchmessage"},
        {{"--send", "minvel banana", files->drums}, 2, "minvel banana"},
        {{"--args", "-npts banana", files->drums}, 2, "'-npts' needs a number, not 'banana'"},
        {{"--args", "64 x", files->drums}, 2, "not 'x'"},
        {{"--save-templates", files->dir + "/no/such/dir/kit.txt", files->drums}, 2, "no folder"},
        {{"--files-from", files->dir, files->drums}, 2, "--files-from " + files->dir + ": Is a directory"},
        {{"--plot", files->dir + "/no/such/dir/p.svg", files->drums}, 2, "no folder"},
        {{"--format", "midi", "--output", files->dir + "/no/such/dir/d.mid", files->drums}, 2, "no folder"},
        {{files->truth}, 1, "truth.txt"},  // not audio
        {{"--plugins", files->dir, files->drums}, 0, ""},  // no dudi~ there: the built-in one
        {{"--plugins", broken, files->drums}, 1, "broken-plugins/libdudi_tilde.so"},
    });
    // A bad file among good ones: the others are still analysed.
    Result r = onsets({"--format", "csv", files->clicks, missing});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(parse_csv(r.out).size(), files->click_times.size());
}

// An option's value given after it, after '=' or (short options) attached
// means the same.
TEST_F(Cli, OptionValueFormsAlike)
{
    const Result spaced = onsets({"-q", "-j", "2", "--format", "csv", files->clicks, files->drums});
    ASSERT_EQ(spaced.status, 0) << spaced.err;
    for (const std::vector<std::string> &forms :
         {std::vector<std::string>{"-q", "-j2", "--format=csv"},
          std::vector<std::string>{"--quiet", "--jobs=2", "--format", "csv"}}) {
        std::vector<std::string> args = forms;
        args.insert(args.end(), {files->clicks, files->drums});
        Result r = onsets(args);
        EXPECT_EQ(r.status, 0) << forms[1] << "\n" << r.err;
        EXPECT_EQ(r.out, spaced.out) << forms[1];
    }
}

// The options `onsets` and `listen` share are refused alike, word for word,
// before any file is read or a server is asked for.
TEST_F(Cli, SharedOptionsRefusedAlike)
{
    // Every onset would match none of its templates (template -1, no MIDI note).
    const std::string nan_kit = files->dir + "/nan-kit.txt";
    std::ofstream(nan_kit) << "nan 1 2 3 4 5 6 7 8 9 10\n";
    const std::vector<std::vector<std::string>> cases = {
        {"--learn", "0"},           {"--learn"},
        {"--block", "0"},           {"--latency", "soon"},
        {"--send", " "},            {"--settings", files->truth},
        {"--args", "-npts banana"}, {"--args", "-hop 64 -npts"},
        {"--args", "-foo 3"},       {"--args", "64 x"},
        {"--velocity-curve", "x"},  {"--channel", "17"},
        {"--raw=1"},                {"--spectra", "--colour"},
        // An empty name would silently mean none; hexadecimal is no number
        // to the detector; templates that could not be saved at the end.
        {"--templates", ""},        {"--save-templates", ""},
        {"--plugins", ""},          {"--args", "0x10"},
        {"--args", "-npts 0x200"},  {"--latency", "1e300"},
        {"--save-templates", files->dir + "/no/such/dir/kit.txt"},
        {"--templates", nan_kit},   {"--templates", files->dir},
    };
    for (auto &c : cases) {
        std::string said[2];
        for (int k = 0; k < 2; k++) {
            std::vector<std::string> args = c;
            args.insert(args.begin(), {patchbay, k ? "listen" : "onsets"});
            Result r = run(args);
            EXPECT_EQ(r.status, 2) << args[1] << " " << c[0] << "\n" << r.err;
            std::string prefix = std::string("patchbay ") + args[1] + ": ";
            ASSERT_EQ(r.err.rfind(prefix, 0), 0u) << r.err;
            said[k] = lines_of(r.err).at(0).substr(prefix.size());
        }
        EXPECT_EQ(said[0], said[1]) << c[0];
    }
}

// listen's own options are refused before a server is asked for.  One
// port per input: a ninth --connect has none to go to, with or without
// --inputs.
TEST_F(Cli, ListenOptionsRefused)
{
    std::vector<std::string> nine;
    for (int k = 1; k <= 9; k++) nine.insert(nine.end(), {"--connect", "system:capture_" + std::to_string(k)});
    std::vector<std::string> nine_of_eight = nine;
    nine_of_eight.insert(nine_of_eight.end(), {"--inputs", "8"});
    expect_errors("listen", {
        {nine, 2, "--connect: 9 ports for 8 inputs"},
        {nine_of_eight, 2, "--connect: 9 ports for 8 inputs"},
        {{"--connect", "a", "--connect", "b", "--inputs", "1"}, 2, "--connect: 2 ports for 1 inputs"},
        {{"--inputs", "9"}, 2, "--inputs"},
        {{"--inputs", "0"}, 2, "--inputs"},
        {{"--format", "csv"}, 2, "--format"},
        {{"--seconds", "0"}, 2, "--seconds"},
        {{"--name", ""}, 2, "--name"},
    });
}

}  // namespace
}  // namespace pbtest::cli
