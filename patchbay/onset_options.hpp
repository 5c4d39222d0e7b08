// The options of `patchbay onsets` and their parser.
#ifndef PATCHBAY_ONSET_OPTIONS_HPP
#define PATCHBAY_ONSET_OPTIONS_HPP

#include "detection_options.hpp"

#include <string>
#include <vector>

namespace pbcli {

struct OnsetOptions : DetectionOptions {
    std::vector<int> channels;   // empty: all (up to 8)
    double start = 0, end = -1;  // seconds; end < 0: to the end of the file
    std::string output;          // --output: the MIDI file of --format midi ("-": standard output)
    std::string plot;            // --plot: the picture's file, or ""
    int jobs = 1;                // files analysed at once, in separate processes
    std::string output_dir;  // one result file per input there, or "" for standard output
    bool force = false;      // with output_dir: redo inputs that have a result
    std::vector<std::string> files;
};

// Parses argv into o; returns -1 to go on, else the exit status (0 after
// --help, 2 for a bad option, with its message printed).
int parse_options(int argc, char **argv, OnsetOptions &o);

}  // namespace pbcli

#endif
