// The options of `patchbay listen` and their parser.
#ifndef LIVE_LISTEN_OPTIONS_HPP
#define LIVE_LISTEN_OPTIONS_HPP

#include "detection_options.hpp"

#include <string>
#include <vector>

namespace pbcli {

struct ListenOptions : DetectionOptions {
    std::string server;             // JACK server name, empty: the default
    std::string name = "patchbay";  // JACK client name
    int inputs = 0;                 // audio input ports, 0: one per --connect, at least 1
    std::vector<std::string> connect;  // port connected to each input at start
    bool list_ports = false;        // list the server's output ports and stop
    double seconds = 0;             // stop after this long, 0: at SIGINT
    std::string record;             // float WAV of the audio analysed, empty: none
};

// Parses argv into o; returns -1 to go on, else the exit status (0 after
// --help, 2 for a bad option, with its message printed).
int parse_listen_options(int argc, char **argv, ListenOptions &o);

}  // namespace pbcli

#endif
