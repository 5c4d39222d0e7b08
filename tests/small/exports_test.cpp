// Each plug-in library exports its setup entry and nothing else.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

std::vector<std::string> exported(const std::string &lib)
{
    const std::string cmd = "nm -D --defined-only " + lib;
    std::vector<std::string> names;
    FILE *p = popen(cmd.c_str(), "r");
    if (!p)
        return names;
    char line[512];
    while (std::fgets(line, sizeof line, p)) {
        // "<address> <type> <name>"
        std::string s(line);
        while (!s.empty() && (s.back() == '\n' || s.back() == '\r'))
            s.pop_back();
        const std::size_t sp = s.rfind(' ');
        names.push_back(sp == std::string::npos ? s : s.substr(sp + 1));
    }
    EXPECT_EQ(pclose(p), 0) << cmd;
    return names;
}

TEST(Exports, OnlyTheSetupEntry)
{
    const struct {
        const char *file, *entry;
    } libs[] = {
        {"libchoice.so", "choice_setup"},
        {"libloop_tilde.so", "loop_tilde_setup"},
        {"libnudge_tilde.so", "nudge_tilde_setup"},
    };
    for (const auto &l : libs)
        EXPECT_EQ(exported(std::string(PB_PLUGIN_DIR) + "/" + l.file),
                  std::vector<std::string>{l.entry})
            << l.file;
}

}  // namespace
