// Scoring onset detections against reference onsets: reading onset lists
// and label files, one-to-one matching within a window, precision, recall,
// F and the timing error of the matched pairs.  Host-free.
#ifndef PIPELINE_SCORING_HPP
#define PIPELINE_SCORING_HPP

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace pbpipe {

// One onset read from a file.
struct Event {
    double time = 0;    // seconds
    std::string label;  // its label (instrument, template number), empty if none
};

// Reads onsets from text, one per line, in any of these forms:
//  - a time, optionally followed by more columns (a plain onset list, the
//    text output of `patchbay onsets`): the first column is the time, the
//    second, if any, the label;
//  - tab-separated start, end, label (label tracks of audio editors and
//    `patchbay onsets --format labels`): the start is the time;
//  - CSV with a header line naming a `time` column (`--format csv`); the
//    label is the `label`, `template`, `class` or `instrument` column;
//  - one JSON object per line with a "time" member (`--format json`); the
//    label is its "label" or "template".
// Blank lines, lines starting with '#' and an editor's frequency lines
// (starting with '\') are skipped; a UTF-8 byte-order mark and CR line
// ends are accepted.  Any other line without a time (a finite number of
// seconds, at most 1e9 either way) is an error: false, with error naming
// the line.
bool parse_events(std::string_view text, std::vector<Event> &out, std::string &error);
// The same for a file ("-": standard input); error names the file.
bool read_events(const std::string &path, std::vector<Event> &out, std::string &error);
std::vector<double> event_times(const std::vector<Event> &events);

// A matched pair: indices into the reference and detection lists as given.
struct MatchPair {
    std::size_t ref = 0;  // index of the reference onset
    std::size_t det = 0;  // index of the detection
};

// One-to-one matching of detections to reference onsets: a detection and
// a reference may pair when they are at most window seconds apart
// (inclusive; times are compared in whole nanoseconds, so that decimal
// times exactly a window apart pair).  The matching has the most pairs
// possible and, among those, the smallest sum of |detection - reference|;
// remaining ties go to the earlier reference, then the earlier detection.
// The lists need not be sorted.  Pairs come in reference time order.
std::vector<MatchPair> match_onsets(const std::vector<double> &ref, const std::vector<double> &det,
                                    double window);

// Statistics of the signed timing errors (detection - reference) of the
// matched pairs, in seconds; all NaN when there are none.  Percentiles
// interpolate linearly between the sorted values (rank p / 100 * (n - 1)).
struct TimingStats {
    std::size_t n = 0;   // matched pairs
    double mean_abs;     // mean |error|
    double median_abs;   // median |error|
    double p95_abs;      // 95th percentile of |error|
    double bias;         // mean error: positive when detections come late
};
TimingStats timing_stats(const std::vector<double> &errors);

// Counts and errors of one file pair, or of a total over several.
struct Score {
    std::size_t references = 0;   // reference onsets
    std::size_t detections = 0;   // detections
    std::size_t matched = 0;      // pairs
    std::vector<double> errors;   // detection - reference of each pair, seconds
    std::vector<double> missed;   // times of unmatched reference onsets
    std::vector<double> spurious; // times of unmatched detections

    // matched / detections; 1 when there are no detections (none is false).
    double precision() const;
    // matched / references; 1 when there are no references (none is missed).
    double recall() const;
    // 2PR / (P + R); 0 when both are 0.
    double f_measure() const;
    TimingStats timing() const { return timing_stats(errors); }
    // Adds another file's counts, errors and unmatched times to this total.
    void add(const Score &other);
};

Score score_onsets(const std::vector<double> &ref, const std::vector<double> &det, double window);

// Reference onsets, pairs and timing errors of one reference label.
struct LabelScore {
    std::size_t references = 0;  // reference onsets with this label
    std::size_t matched = 0;     // of those, paired with a detection
    std::vector<double> errors;  // detection - reference of each pair, seconds
};
// Adds one file pair to per-label totals (the key is the reference's label,
// empty for none), matching as score_onsets does.
void add_by_label(const std::vector<Event> &ref, const std::vector<double> &det, double window,
                  std::map<std::string, LabelScore> &by_label);

}  // namespace pbpipe

#endif
