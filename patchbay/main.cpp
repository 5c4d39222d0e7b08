// patchbay: the command-line host of the plug-ins.
#include "commands.hpp"

#include <cstdio>
#include <cstring>

namespace {

const char usage[] =
    "usage: patchbay COMMAND [ARGS...]\n"
    "  run      carry out a message script against the plug-ins\n"
    "  onsets   print the attacks in audio files\n"
    "  peaks    print the sinusoidal peaks of an audio file\n"
    "  score    score onset detections against reference onsets\n"
    "  tune     search the onset settings on labelled files\n"
    "  listen   live attacks to MIDI notes, as a JACK client\n"
    "  --help     this text (COMMAND --help for a command's options)\n"
    "  --version  the version\n";

}  // namespace

// Each command gets argc - 1 and argv + 1, so its argv[0] is its own name and its options start at
// index 1: "patchbay onsets -j 4 a.wav" reaches cmd_onsets with argc 4. The command's return value
// becomes the exit status.
int main(int argc, char **argv)
{
    // Must come before argv[1] is used as a string, since it is null when no command is given.
    if (argc < 2) {
        std::fputs(usage, stderr);
        return 2;
    }
    const char *cmd = argv[1];
    if (!std::strcmp(cmd, "run")) return pbcli::cmd_run(argc - 1, argv + 1);
    if (!std::strcmp(cmd, "onsets")) return pbcli::cmd_onsets(argc - 1, argv + 1);
    if (!std::strcmp(cmd, "peaks")) return pbcli::cmd_peaks(argc - 1, argv + 1);
    if (!std::strcmp(cmd, "score")) return pbcli::cmd_score(argc - 1, argv + 1);
    if (!std::strcmp(cmd, "tune")) return pbcli::cmd_tune(argc - 1, argv + 1);
    if (!std::strcmp(cmd, "listen")) return pbcli::cmd_listen(argc - 1, argv + 1);
    // Help that was asked for goes to standard output with status 0; the same text after a mistake
    // goes to stderr with status 2.
    if (!std::strcmp(cmd, "--help") || !std::strcmp(cmd, "-h") ||
        !std::strcmp(cmd, "help")) {
        std::fputs(usage, stdout);
        return 0;
    }
    if (!std::strcmp(cmd, "--version")) {
        std::puts("patchbay 0.1.0");
        return 0;
    }
    std::fprintf(stderr, "patchbay: unknown command '%s'\n%s", cmd, usage);
    return 2;
}
