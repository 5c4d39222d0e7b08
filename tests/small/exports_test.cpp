// Each plug-in library exports its setup entry and nothing else.
#include "tests/exports.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(Exports, OnlyTheSetupEntryAndTheInterfaceMark)
{
    // A library is checked only if it has a row here; file is joined to PB_PLUGIN_DIR below.
    const struct {
        const char *file, *entry;
    } libs[] = {
        {"libchoice.so", "choice_setup"},
        {"libloop_tilde.so", "loop_tilde_setup"},
        {"libnudge_tilde.so", "nudge_tilde_setup"},
    };
    // Vector equality is ordered, so the setup entry must come back before pb_plugin_abi, and an
    // extra, missing or repeated name fails. EXPECT_EQ lets the remaining libraries be checked
    // after a mismatch.
    for (const auto &l : libs)
        EXPECT_EQ(exported_names(std::string(PB_PLUGIN_DIR) + "/" + l.file),
                  (std::vector<std::string>{l.entry, "pb_plugin_abi"}))
            << l.file;
}

}  // namespace
