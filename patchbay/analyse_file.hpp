// Analysing one file with `patchbay onsets`: read, detect, put the reports
// on the file's time line.
#ifndef PATCHBAY_ANALYSE_FILE_HPP
#define PATCHBAY_ANALYSE_FILE_HPP

#include "onset_options.hpp"
#include "onset_report.hpp"

#include <string>

namespace pbcli {

// What a run needs beyond the options: where templates come from and go.
struct TemplateFlow {
    std::string read;   // file to read before the audio, or empty
    std::string write;  // file to write after the audio, or empty
};

// Analyses one file.  The result says what went wrong if anything did.
FileResult analyse_file(const OnsetOptions &o, const std::string &path,
                        const TemplateFlow &flow, bool show_progress);

}  // namespace pbcli

#endif
