#include "commands.hpp"

#include <cstdio>

namespace pbcli {
int cmd_onsets(int, char **)
{
    std::fprintf(stderr, "patchbay onsets: not built yet\n");
    return 2;
}
}  // namespace pbcli
