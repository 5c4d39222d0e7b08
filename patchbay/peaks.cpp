#include "commands.hpp"

#include <cstdio>

namespace pbcli {
int cmd_peaks(int, char **)
{
    std::fprintf(stderr, "patchbay peaks: not built yet\n");
    return 2;
}
}  // namespace pbcli
