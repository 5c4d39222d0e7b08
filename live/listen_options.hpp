// The options of `patchbay listen` and their parser.
#ifndef LIVE_LISTEN_OPTIONS_HPP
#define LIVE_LISTEN_OPTIONS_HPP

#include "onset_report.hpp"
#include "pipeline/detector.hpp"
#include "pipeline/note_map.hpp"
#include "pipeline/onset_settings.hpp"

#include <string>
#include <vector>

namespace pbcli {

struct ListenOptions {
    pbpipe::DetectorSettings det;  // creation arguments, messages, block (0: from the period)
    pbpipe::OnsetSettings settings;  // the command's defaults, then --settings FILE
    bool plugin_defaults = false;  // the detector as a patch makes it, channels separate
    bool raw = false;              // the detector's reports, without the second stage
    pbpipe::NoteMap notes;         // notes, velocities, channel, note length
    std::string server;            // JACK server name, empty: the default
    std::string name = "patchbay";  // JACK client name
    int inputs = 0;                // audio input ports, 0: one per --connect, at least 1
    std::vector<std::string> connect;  // port connected to each input at start
    bool list_ports = false;
    std::string templates, save_templates;
    int learn = 0;                 // examples per group, 0: not learning
    OnsetFormat format = OnsetFormat::text;  // text or json
    bool spectra = false;
    enum { lat_auto, lat_off, lat_fixed } latency = lat_auto;
    double latency_ms = 0;
    double seconds = 0;            // stop after this long, 0: at SIGINT
    bool quiet = false;
};

// Parses argv into o; returns -1 to go on, else the exit status (0 after
// --help, 2 for a bad option, with its message printed).
int parse_listen_options(int argc, char **argv, ListenOptions &o);

}  // namespace pbcli

#endif
