// The options of `patchbay onsets` and their parser.
#ifndef PATCHBAY_ONSET_OPTIONS_HPP
#define PATCHBAY_ONSET_OPTIONS_HPP

#include "onset_report.hpp"
#include "pipeline/detector.hpp"
#include "pipeline/onset_session.hpp"
#include "pipeline/onset_settings.hpp"
#include "pipeline/note_map.hpp"

#include <string>
#include <vector>

namespace pbcli {

struct OnsetOptions {
    pbpipe::DetectorSettings det;  // --args, --send, --block, plug-in folder
    pbpipe::OnsetSettings settings;  // the command's defaults, then --settings FILE
    bool plugin_defaults = false;  // the detector as a patch makes it, channels separate
    bool raw = false;              // the detector's reports, without the second stage
    std::vector<int> channels;  // empty: all (up to 8)
    double start = 0, end = -1;  // seconds; end < 0: to the end of the file
    std::string templates, save_templates;
    int learn = 0;  // examples per group, 0: not learning
    OnsetFormat format = OnsetFormat::text;
    bool spectra = false;
    pbpipe::NoteMap notes;  // --format midi: notes, velocities, channel, length
    std::string output;     // --output: the MIDI file ("-": standard output)
    enum { lat_auto, lat_off, lat_fixed } latency = lat_auto;
    double latency_ms = 0;
    std::string plot;
    int jobs = 1;
    bool quiet = false, verbose = false;
    std::string output_dir;  // one result file per input there, or "" for standard output
    bool force = false;      // with output_dir: redo inputs that have a result
    std::vector<std::string> files;
};

// The pipeline's options for these (templates neither read nor written:
// the run decides that per file).
pbpipe::SessionOptions session_options(const OnsetOptions &o);

// Parses argv into o; returns -1 to go on, else the exit status (0 after
// --help, 2 for a bad option, with its message printed).
int parse_options(int argc, char **argv, OnsetOptions &o);

}  // namespace pbcli

#endif
