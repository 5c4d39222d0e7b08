// patchbay score: detections against reference onsets, one pair of files
// or many: one-to-one matching within a window, precision, recall, F and
// the timing error of the matched pairs, per pair and in total.
#include "commands.hpp"

#include "cli_util.hpp"
#include "option_rows.hpp"
#include "pipeline/scoring.hpp"

#include <cmath>
#include <map>
#include <cstdio>
#include <string>
#include <vector>

namespace pbcli {

namespace {

const char usage_head[] =
    "usage: patchbay score [OPTIONS] REF DETECTIONS [REF DETECTIONS...]\n"
    "Scores onset detections against reference onsets: each detection pairs with\n"
    "at most one reference within the window, with the most pairs possible and,\n"
    "among those, the smallest total timing error. Files hold one onset per line:\n"
    "a time in seconds (the output of patchbay onsets in any format, audio-editor\n"
    "label tracks and plain lists are read). '-' reads standard input.\n";

// The names must match the strings compared in parse_options: its chain of branches has no final
// else, so a row added here without a branch there would be accepted and do nothing. A null second
// field marks an option that takes no value.
const OptionRow option_rows[] = {
    {"--window", "MS", "largest |detection - reference| of a pair (default 50)"},
    {"--format", "F", "text (default) or json"},
    {"--unmatched", nullptr, "also list the missed reference onsets and false detections"},
    {"--by-label", nullptr,
     "also recall and timing per reference label (instrument), over all pairs"},
    rows::help,
};

enum class Format { text, json };

struct ScoreOptions {
    double window_ms = 50;
    Format format = Format::text;
    bool unmatched = false;
    bool by_label = false;
    // Even in number once parse_options has returned -1, which lets cmd_score read k and k + 1
    // without a bounds check.
    std::vector<std::string> files;  // REF, DETECTIONS, REF, DETECTIONS...
};

int usage_error(const std::string &msg)
{
    std::fprintf(stderr, "patchbay score: %s\ntry 'patchbay score --help'\n", msg.c_str());
    return 2;
}

// Returns -1 when scoring should go ahead. Otherwise the result is the command's exit status: 0
// after --help, 2 after a usage error.
int parse_options(int argc, char **argv, ScoreOptions &o)
{
    bool options_done = false;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        // A lone '-' counts as a file because it stands for standard input, and the empty test
        // keeps a[0] from being taken as an option character. After '--' even a name such as
        // -take.txt is a file.
        if (options_done || a.empty() || a[0] != '-' || a == "-") {
            o.files.push_back(a);
            continue;
        }
        if (a == "--") {
            options_done = true;
            continue;
        }
        std::string name, value, err;
        if (!read_option(argc, argv, i, option_rows, name, value, err)) return usage_error(err);
        double d;
        if (name == "--help") {
            std::fputs(options_help(usage_head, option_rows, 19).c_str(), stdout);
            return 0;
        } else if (name == "--unmatched") {
            o.unmatched = true;
        } else if (name == "--by-label") {
            o.by_label = true;
        } else if (name == "--window") {
            // Zero is allowed and asks for exact agreement; the upper limit of 1e6 ms is 1000 s.
            if (!parse_double(value, d) || d < 0 || d > 1e6)
                return usage_error("--window: '" + value + "' is not a window in milliseconds");
            o.window_ms = d;
        } else if (name == "--format") {
            if (value == "text") o.format = Format::text;
            else if (value == "json") o.format = Format::json;
            else return usage_error("--format: '" + value + "' is not text or json");
        }
    }
    if (o.files.empty()) return usage_error("no files given: REF DETECTIONS");
    // With an odd count the last name is the one left without a partner: for A B C, A pairs with B
    // and the message names C.
    if (o.files.size() % 2)
        return usage_error("files come in pairs, REF DETECTIONS; '" + o.files.back() +
                           "' has no detections");
    int stdin_uses = 0;
    // Each comparison adds 0 or 1. A second '-' would find the stream already read to its end by
    // the first.
    for (auto &f : o.files) stdin_uses += f == "-";
    if (stdin_uses > 1) return usage_error("'-' (standard input) can be given only once");
    return -1;
}

struct PairResult {
    // Kept as given on the command line, since read_events takes them; '-' becomes "(stdin)" only
    // when printed.
    std::string ref, det;  // file names
    pbpipe::Score score;
};

// A number of milliseconds for text output, '-' when there is none.
std::string ms_text(double seconds, bool sign = false)
{
    // A NaN marks a statistic with no value and is caught before formatting. Otherwise seconds
    // become milliseconds here: 0.0123 gives "12.30", or "+12.30" with sign, which the bias column
    // uses to tell late from early.
    if (std::isnan(seconds)) return "-";
    char buf[32];
    std::snprintf(buf, sizeof buf, sign ? "%+.2f" : "%.2f", seconds * 1e3);
    return buf;
}

std::string json_ms(double seconds)
{
    // JSON has no NaN, so a missing statistic is written as null.
    if (std::isnan(seconds)) return "null";
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.4f", seconds * 1e3);
    return buf;
}

// Writes a fraction, not a percentage: 0.875 gives "0.875000" where the text table shows 87.50.
// There is no branch for NaN as in json_ms, so v must be finite for the output to be valid JSON.
std::string json_ratio(double v)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.6f", v);
    return buf;
}

void text_line(const pbpipe::Score &s, const std::string &name)
{
    auto t = s.timing();
    // The column widths line up with the header printed in cmd_score; change both together.
    std::printf("%8zu %6zu %6zu %7.2f %7.2f %7.2f %7s %7s %7s %7s  %s\n", s.references,
                s.detections, s.matched, 100 * s.precision(), 100 * s.recall(),
                100 * s.f_measure(), ms_text(t.mean_abs).c_str(), ms_text(t.median_abs).c_str(),
                ms_text(t.p95_abs).c_str(), ms_text(t.bias, true).c_str(), name.c_str());
}

std::string json_times(const std::vector<double> &times)
{
    std::string out = "[";
    char buf[32];
    for (std::size_t i = 0; i < times.size(); i++) {
        // The comma goes before every element but the first, so an empty list gives "[]" and 1.5
        // and 2 give "[1.500000,2.000000]".
        std::snprintf(buf, sizeof buf, "%s%.6f", i ? "," : "", times[i]);
        out += buf;
    }
    return out + "]";
}

// Returns the members without enclosing braces, so that cmd_score can put the file names in the
// same object for a pair and wrap the members alone for the total.
std::string json_score(const pbpipe::Score &s, bool unmatched)
{
    auto t = s.timing();
    std::string out = "\"references\":" + std::to_string(s.references) +
                      ",\"detections\":" + std::to_string(s.detections) +
                      ",\"matched\":" + std::to_string(s.matched) +
                      ",\"precision\":" + json_ratio(s.precision()) +
                      ",\"recall\":" + json_ratio(s.recall()) +
                      ",\"f\":" + json_ratio(s.f_measure()) +
                      ",\"timing_ms\":{\"mean_abs\":" + json_ms(t.mean_abs) +
                      ",\"median_abs\":" + json_ms(t.median_abs) +
                      ",\"p95_abs\":" + json_ms(t.p95_abs) + ",\"bias\":" + json_ms(t.bias) + "}";
    if (unmatched)
        out += ",\"missed\":" + json_times(s.missed) + ",\"false\":" + json_times(s.spurious);
    return out;
}

}  // namespace

int cmd_score(int argc, char **argv)
{
    ScoreOptions o;
    if (int st = parse_options(argc, argv, o); st >= 0) return st;
    // Scoring works in seconds, so the default 50 ms becomes 0.05.
    const double window = o.window_ms / 1e3;

    std::vector<PairResult> results;
    pbpipe::Score total;
    std::map<std::string, pbpipe::LabelScore> by_label;
    bool failed = false;
    for (std::size_t k = 0; k < o.files.size(); k += 2) {
        PairResult r{o.files[k], o.files[k + 1], {}};
        std::vector<pbpipe::Event> ref, det;
        std::string err;
        // A pair that cannot be read is reported and skipped before anything is added, so it
        // counts in neither the total nor the labels. The remaining pairs are still scored, and
        // failed turns the exit status into 1 at the end.
        if (!pbpipe::read_events(r.ref, ref, err) || !pbpipe::read_events(r.det, det, err)) {
            std::fprintf(stderr, "patchbay score: %s\n", err.c_str());
            failed = true;
            continue;
        }
        r.score = pbpipe::score_onsets(pbpipe::event_times(ref), pbpipe::event_times(det), window);
        // Takes the reference events themselves rather than their times, because the labels are in
        // them.
        if (o.by_label) pbpipe::add_by_label(ref, pbpipe::event_times(det), window, by_label);
        total.add(r.score);
        // Must come after total.add, since r is moved from here.
        results.push_back(std::move(r));
    }
    auto shown = [](const std::string &f) { return f == "-" ? std::string("(stdin)") : f; };

    if (o.format == Format::json) {
        std::printf("{\"window_ms\":%g,\"pairs\":[", o.window_ms);
        for (std::size_t k = 0; k < results.size(); k++) {
            auto &r = results[k];
            std::printf("%s\n{\"reference_file\":%s,\"detection_file\":%s,%s}", k ? "," : "",
                        json_string(shown(r.ref)).c_str(), json_string(shown(r.det)).c_str(),
                        json_score(r.score, o.unmatched).c_str());
        }
        std::printf("],\n\"total\":{%s}", json_score(total, o.unmatched).c_str());
        if (o.by_label) {
            std::printf(",\n\"by_label\":[");
            bool first = true;
            for (auto &[label, l] : by_label) {
                auto t = pbpipe::timing_stats(l.errors);
                // The label has no quotes in the format because json_string supplies them. The
                // recall division relies on every entry having at least one reference.
                std::printf("%s{\"label\":%s,\"references\":%zu,\"matched\":%zu,\"recall\":%s,"
                            "\"mean_abs_ms\":%s,\"bias_ms\":%s}",
                            first ? "" : ",", json_string(label).c_str(), l.references, l.matched,
                            json_ratio(double(l.matched) / double(l.references)).c_str(),
                            json_ms(t.mean_abs).c_str(), json_ms(t.bias).c_str());
                first = false;
            }
            std::printf("]");
        }
        std::printf("}\n");
    } else {
        std::printf("# window %g ms; P, R, F in %%; timing of the pairs in ms: mean, median and 95th "
                    "percentile of |detection - reference|, bias: mean of detection - reference\n",
                    o.window_ms);
        std::printf("#   refs   dets  pairs       P       R       F    mean  median     p95    "
                    "bias  files\n");
        for (auto &r : results) text_line(r.score, shown(r.ref) + " " + shown(r.det));
        // Counts the pairs that were read, not those given: two pairs of which one failed print no
        // total line. The JSON output has a total in every case.
        if (results.size() > 1) text_line(total, "total");
        if (o.by_label) {
            std::printf("# by reference label, over all pairs: references, pairs, recall %%, "
                        "mean |error| and bias in ms\n");
            for (auto &[label, l] : by_label) {
                auto t = pbpipe::timing_stats(l.errors);
                // An empty label prints as '-' to keep the columns countable; the width of 16 pads
                // short labels but does not cut long ones.
                std::printf("label %-16s %6zu %6zu %7.2f %7s %7s\n", label.empty() ? "-" : label.c_str(),
                            l.references, l.matched, 100.0 * double(l.matched) / double(l.references),
                            ms_text(t.mean_abs).c_str(), ms_text(t.bias, true).c_str());
            }
        }
        if (o.unmatched) {
            std::printf("# unmatched: missed reference onsets and false detections, seconds\n");
            for (auto &r : results) {
                // Each line names the file the onset came from: the reference file for a miss, the
                // detection file for a false one. Times stay in seconds.
                for (double t : r.score.missed) std::printf("missed %12.6f  %s\n", t, shown(r.ref).c_str());
                for (double t : r.score.spurious) std::printf("false  %12.6f  %s\n", t, shown(r.det).c_str());
            }
        }
    }
    if (!finish_output("score")) return 1;
    return failed ? 1 : 0;
}

}  // namespace pbcli
