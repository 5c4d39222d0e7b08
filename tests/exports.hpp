// The names a shared library exports, as `nm -D --defined-only` lists them,
// for the tests that check a plug-in exports its setup entries and nothing
// else.
#ifndef PATCHBAY_TESTS_EXPORTS_HPP
#define PATCHBAY_TESTS_EXPORTS_HPP

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

// The last word of each line ("<address> <type> <name>"), in nm's order.
// A failure to run nm, or its failing exit status, is a test failure.
inline std::vector<std::string> exported_names(const std::string &lib)
{
    const std::string cmd = "nm -D --defined-only " + lib;
    std::vector<std::string> names;
    FILE *p = popen(cmd.c_str(), "r");
    if (!p) {
        ADD_FAILURE() << "cannot run " << cmd;
        return names;
    }
    char line[512];
    while (std::fgets(line, sizeof line, p)) {
        std::string s(line);
        while (!s.empty() && (s.back() == '\n' || s.back() == '\r'))
            s.pop_back();
        names.push_back(s.substr(s.rfind(' ') + 1));
    }
    EXPECT_EQ(pclose(p), 0) << cmd;
    return names;
}

#endif
