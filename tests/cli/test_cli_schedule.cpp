// onsets -j over more files than jobs: whether the workers run in rounds,
// all at once with the last files sharing the cores, or with threads of
// their own, the output is that of a serial run, in file order, errors
// included.
#include "tests/cli/cli_run.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

const std::string patchbay = PB_BINARY_DIR "/bin/patchbay";
const std::string drumkit = PB_BINARY_DIR "/bin/pb-drumkit";

}  // namespace

TEST(Schedule, EveryScheduleGivesTheSerialOutput)
{
    const char *base = std::getenv("PB_TEST_TMP");
    std::string root = base ? base : PB_BINARY_DIR "/test-tmp";
    std::system(("mkdir -p " + pbtest::quote(root)).c_str());
    std::string dir = root + "/schedule-XXXXXX";
    ASSERT_NE(mkdtemp(dir.data()), nullptr);

    // Seven inputs of unlike lengths (started longest first, printed in
    // this order), one of them missing.
    std::vector<std::string> files;
    for (int i = 0; i < 6; i++) {
        const std::string f = dir + "/g" + std::to_string(i) + ".wav";
        ASSERT_EQ(pbtest::run_command(dir, {drumkit, "--train", "0", "--bars",
                                            std::to_string(1 + (i * 5) % 4), "--seed",
                                            std::to_string(i + 1), f}).status, 0);
        files.push_back(f);
    }
    files.insert(files.begin() + 3, dir + "/missing.wav");

    auto onsets = [&](std::vector<std::string> opts) {
        std::vector<std::string> args = {patchbay, "onsets", "--format", "json"};
        args.insert(args.end(), opts.begin(), opts.end());
        args.insert(args.end(), files.begin(), files.end());
        return pbtest::run_command(dir, args);
    };
    const pbtest::Result serial = onsets({});
    EXPECT_EQ(serial.status, 1);
    EXPECT_NE(serial.err.find("missing.wav"), std::string::npos);
    EXPECT_NE(serial.out.find(files.back()), std::string::npos);
    // -j 2: rounds until four files are left; -j 4: all seven at once;
    // -j 16: all at once, each with threads.
    for (const char *jobs : {"2", "4", "16"}) {
        const pbtest::Result r = onsets({"-j", jobs});
        EXPECT_EQ(r.status, 1) << jobs;
        EXPECT_EQ(r.out, serial.out) << jobs;
        EXPECT_EQ(r.err, serial.err) << jobs;
    }
    std::system(("rm -rf " + pbtest::quote(dir)).c_str());
}
