// The --plot picture of `patchbay onsets`: one row per input of every file,
// its waveform outline, and a line at every attack coloured by template.
#ifndef PATCHBAY_PLOT_HPP
#define PATCHBAY_PLOT_HPP

#include "onset_report.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace pbcli {

// Columns of waveform outline kept per input (the picture's plot width).
constexpr int plot_columns = 1200;

// The waveform outline of one input, gathered without knowing the length
// beforehand (a stream may not tell it): the minimum and maximum over
// buckets of `per` samples, neighbouring buckets merged (and `per` doubled)
// whenever there would be more than twice as many buckets as columns.
struct PlotOutline {
    std::int64_t per = 1;  // samples per bucket
    std::vector<float> mn, mx;

    // Sample x at position at (samples from the start of the range, >= 0).
    void add(std::int64_t at, float x)
    {
        std::size_t b = std::size_t(at / per);
        while (b >= 2 * std::size_t(plot_columns)) {
            merge();
            b = std::size_t(at / per);
        }
        if (b >= mn.size()) {
            mn.resize(b + 1, 0.0f);
            mx.resize(b + 1, 0.0f);
        }
        if (x < mn[b]) mn[b] = x;
        if (x > mx[b]) mx[b] = x;
    }
    void merge();
    // The plot's columns over span samples, into min and max.
    void fold(std::int64_t span, std::vector<float> &min, std::vector<float> &max) const;
};

// Draws the results into path, SVG or PNG by its extension (.svg, .png).
// False with a message in error on failure.
bool write_plot(const std::string &path, const std::vector<FileResult> &results,
                std::string &error);

}  // namespace pbcli

#endif
