// pb-drumkit, the generator of the test recordings: deterministic, its
// truth matching what it wrote, and its numbers checked.
#include "cli_suite.hpp"

#include <string>
#include <vector>

namespace pbtest::cli {
namespace {

// The generator is deterministic and its truth matches what it wrote.
TEST_F(Cli, DrumkitIsDeterministic)
{
    std::string a = files->dir + "/a.wav", b = files->dir + "/b.wav", c = files->dir + "/c.wav";
    ASSERT_EQ(run({drumkit, "--train", "2", "--bars", "2", a}).status, 0);
    ASSERT_EQ(run({drumkit, "--train", "2", "--bars", "2", b}).status, 0);
    ASSERT_EQ(run({drumkit, "--train", "2", "--bars", "2", "--seed", "9", c}).status, 0);
    EXPECT_EQ(slurp(a), slurp(b));
    EXPECT_EQ(slurp(a), slurp(files->drums));
    EXPECT_NE(slurp(a), slurp(c));
    EXPECT_EQ(truth_hits("train").size(), 6u);
    EXPECT_EQ(truth_hits("groove").size(), 18u);  // 9 hits a bar
}

// Numbers out of range are refused by name, never converted or allocated.
TEST_F(Cli, DrumkitOptionErrors)
{
    const std::string out = files->dir + "/bad.wav";
    const std::vector<std::string> cases[] = {
        {"--train", "1e300"}, {"--train", "-1"},   {"--bars", "1e300"},   {"--seconds", "1e300"},
        {"--seconds", "1e7"}, {"--seed", "-1"},    {"--seed", "2.5"},     {"--sr", "1e300"},
    };
    for (auto &c : cases) {
        Result r = run({drumkit, c[0], c[1], out});
        EXPECT_EQ(r.status, 2) << c[0] << " " << c[1] << "\n" << r.err;
        EXPECT_NE(r.err.find(c[0]), std::string::npos) << c[0] << " " << c[1] << "\n" << r.err;
    }
}

}  // namespace
}  // namespace pbtest::cli
