// The --plot picture of `patchbay onsets`: one row per input of every file,
// its waveform outline, and a line at every attack coloured by template.
#ifndef PATCHBAY_PLOT_HPP
#define PATCHBAY_PLOT_HPP

#include "onset_report.hpp"

#include <string>
#include <vector>

namespace pbcli {

// Columns of waveform outline kept per input (the picture's plot width).
constexpr int plot_columns = 1200;

// Draws the results into path, SVG or PNG by its extension (.svg, .png).
// False with a message in error on failure.
bool write_plot(const std::string &path, const std::vector<FileResult> &results,
                std::string &error);

}  // namespace pbcli

#endif
