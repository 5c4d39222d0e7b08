// What `patchbay onsets` finds in one file, how a worker process hands it to
// the parent, and the output formats.
#ifndef PATCHBAY_ONSET_REPORT_HPP
#define PATCHBAY_ONSET_REPORT_HPP

#include "pipeline/detector.hpp"

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace pbcli {

using pbpipe::ConsoleLine;
using pbpipe::OnsetReport;

struct FileResult {
    std::string path;
    bool ok = false;
    std::string error;            // why the file could not be analysed
    std::string template_error;   // why the templates could not be saved after it
    bool interrupted = false;     // a signal stopped the analysis: nothing to print
    int sample_rate = 0;
    int ninputs = 0;
    double start = 0, duration = 0;  // analysed span, seconds
    double latency_ms = 0;           // compensation subtracted from report times
    std::vector<OnsetReport> reports;
    std::vector<ConsoleLine> console;
    // Waveform outline for the plot: per input, min and max of each column.
    std::vector<std::vector<float>> env_min, env_max;
};

// Worker to parent: a flat binary record written to and read from a file.
bool write_result(std::FILE *f, const FileResult &r);
bool read_result(std::FILE *f, FileResult &r);

enum class OnsetFormat { text, csv, json, labels, midi };

// Writes the header of a format (csv: column names; text: a comment line).
// ninputs and nfilters size the spectrum columns when spectra is set.
void write_header(std::FILE *out, OnsetFormat fmt, bool spectra, int ninputs, int nfilters);
// Writes the reports of one file.  multi: more than one file in the run,
// so text output heads each file with its name.  csv_values: spectrum
// columns of the csv header; a row with fewer values is filled with empty
// fields, so that every row has the header's columns.
void write_reports(std::FILE *out, OnsetFormat fmt, bool spectra, bool multi,
                   const FileResult &r, std::size_t csv_values = 0);

}  // namespace pbcli

#endif
