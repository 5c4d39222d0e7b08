// patchbay onsets -j: the serial output from workers and threads, the
// progress line, and the detector's plug-in loaded once.
#include "cli_suite.hpp"

#include <limits.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace pbtest::cli {
namespace {

// -j gives the serial output, in file order, errors included.
TEST_F(Cli, ParallelMatchesSerial)
{
    std::vector<std::string> args = {"--format", "json", files->drums, files->dir + "/missing.wav",
                                     files->stereo, files->clicks, files->drums};
    Result serial = onsets(args);
    args.insert(args.begin(), {"-j", "3"});
    Result parallel = onsets(args);
    EXPECT_EQ(serial.status, 1);
    EXPECT_EQ(parallel.status, 1);
    EXPECT_EQ(parallel.out, serial.out);
    EXPECT_EQ(parallel.err, serial.err);
    // Cores to spare for every file: each worker's detector powers and
    // band filters in threads of their own.
    args[1] = "12";
    Result spread = onsets(args);
    EXPECT_EQ(spread.out, serial.out);
    EXPECT_EQ(spread.err, serial.err);
    EXPECT_NE(serial.err.find("missing.wav"), std::string::npos);
    // The good files all went on: the drums twice, then the clicks files.
    auto a = parse_json_lines(serial.out);
    ASSERT_FALSE(a.empty());
    EXPECT_EQ(a.front().file, files->drums);
    EXPECT_EQ(a.back().file, files->drums);

    Result text = onsets({"-j", "2", files->clicks, files->drums});
    EXPECT_EQ(text.status, 0);
    EXPECT_NE(text.out.find("# " + files->clicks + "\n"), std::string::npos);
    EXPECT_LT(text.out.find(files->clicks), text.out.find(files->drums));

    // One file (or files that learn, one after another) with -j: the
    // detector's powers in a second thread, the detector a piece behind
    // the second stage, and the stage's band filters in a third; the same
    // output.
    for (std::vector<std::string> a : std::vector<std::vector<std::string>>{
             {"--format", "json", files->drums},
             {"--format", "json", "--raw", files->stereo},
             {"--spectra", "--learn", "2", files->drums, files->stereo}}) {
        Result one = onsets(a);
        a.insert(a.begin(), {"-j", "2"});
        Result threaded = onsets(a);
        EXPECT_EQ(one.status, 0) << one.err;
        EXPECT_EQ(threaded.out, one.out) << a.back();
    }
}

// On a terminal, a parallel run shows the files done and the speed so far;
// files that finish while an earlier one still runs count too.
TEST_F(Cli, ParallelProgressLine)
{
    if (std::system("command -v script >/dev/null 2>&1") != 0) GTEST_SKIP() << "no script(1)";
    std::string longer = files->dir + "/longer.wav";
    ASSERT_EQ(run({drumkit, "--seconds", "120", longer}).status, 0);
    std::string log = files->dir + "/progress.log";
    std::string inner = quote(patchbay) + " onsets -j 3 " + quote(longer) + " " +
                        quote(files->clicks) + " " + quote(files->drums) + " >/dev/null";
    std::string cmd = "script -qec " + quote(inner) + " " + quote(log) + " >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    std::string text = slurp(log);
    int lines = 0;
    for (std::size_t at = text.find("\033[K"); at != std::string::npos;
         at = text.find("\033[K", at + 1)) {
        int done, total, percent, speed;  // the speed is a whole number
        if (std::sscanf(text.c_str() + at + 3, "%d of %d files %d%% %dx real time", &done, &total,
                        &percent, &speed) != 4)
            continue;
        lines++;
        EXPECT_EQ(total, 3);
        EXPECT_GT(speed, 0) << text.substr(at + 3, 40);
    }
    EXPECT_GT(lines, 0) << text;
}

// -v says which file dudi~ came from, once, also when workers analyse the
// files.
TEST_F(Cli, VerboseNamesTheLoadedLibraryOnce)
{
    Result r = onsets({"-v", "-q", "-j", "2", files->clicks, files->drums});
    ASSERT_EQ(r.status, 0) << r.err;
    char builtin[PATH_MAX];
    ASSERT_NE(realpath(PB_BINARY_DIR "/plugins", builtin), nullptr);
    const std::string line = "patchbay onsets: loaded " + std::string(builtin) +
                             "/libdudi_tilde.so (dudi~)";
    auto lines = lines_of(r.err);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), line), 1) << r.err;
}

}  // namespace
}  // namespace pbtest::cli
