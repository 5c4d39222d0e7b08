/*
 * Turns the command line of patchbay onsets into an OnsetOptions, or into an exit status when the
 * run should not go on. parse_options first looks for --live, then lets read_detection_command
 * walk the arguments, with two callbacks that store this command's own options and the input names
 * in the same object. Checks that involve several options come last, because options may stand in
 * any order and files can come from both the words and --files-from.
 */
#include "onset_options.hpp"

#include "cli_util.hpp"
#include "pipeline/detector_args.hpp"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <cstdio>
#include <string>
#include <vector>

namespace pbcli {

namespace {

const char usage_head[] =
    "usage: patchbay onsets [OPTIONS] FILE...\n"
    "Prints the onsets of each audio file: time (s, the start of the hit), template,\n"
    "velocity, temperature.  dudi~ reports attacks; a second stage keeps the new hits.\n";

// Each row holds an option's name, the name of its value (null for a flag) and its help text.
// --jobs has no text because it is the long form of -j; both end in the same branch of
// onsets_option.
const OptionRow option_rows[] = {
    rows::settings,
    {"--live", nullptr, "start from the settings of patchbay listen and the LV2\n"
                        "plug-in (detector thresholds 0.143, 0.286) instead"},
    rows::plugin_defaults,
    {"--raw", nullptr, "the detector's reports, without the second stage"},
    {"--args", "\"ARGS\"", "creation arguments of dudi~ (inputs default to the channels)"},
    rows::send,
    {"--block", "N", "block size in samples (default 64)"},
    {"--channels", "LIST", "channels to analyse, from 0: \"0,2\" or \"0-3\" (at most 8)"},
    {"--start", "SECONDS", "analyse from this time on (times stay file times)"},
    {"--end", "SECONDS", "analyse up to this time"},
    rows::templates,
    rows::learn,
    rows::isolated,
    {"--save-templates", "FILE", "write the templates after the last file"},
    {"--format", "F", "text (default), csv, json, labels or midi"},
    {"--output", "FILE", "the MIDI file of --format midi ('-': standard output)"},
    rows::notes,
    rows::velocity_curve,
    rows::channel,
    rows::note_length,
    {"--spectra", nullptr, "add the per-input spectra to text and csv"},
    {"--latency", "auto|off|MS", "time compensation: measured (default), none, or MS ms"},
    {"--plot", "FILE", "draw waveforms and attacks (.svg or .png)"},
    {"--output-dir", "DIR",
     "one result file per input in DIR (NAME.txt, .csv, .json, .mid);\n"
     "inputs whose result is there are skipped"},
    {"--force", nullptr, "with --output-dir: redo them"},
    {"--files-from", "LIST", "read the inputs from LIST, one per line (- : standard input)"},
    {"-j", "N", "analyse N files at once in separate processes"},
    {"--jobs", "N", nullptr},
    rows::plugins,
    {"-q, --quiet", nullptr, "no progress line and no notes"},
    {"-v, --verbose", nullptr,
     "also print the plug-in folders, the file dudi~ is loaded\n"
     "from and the compensation used per file"},
    rows::help,
};

int usage_error(const std::string &msg) { return usage_problem("onsets", msg); }

// Expands a list in the order given and keeps duplicates: "0,2-3" gives 0, 2, 3. When it returns
// false, out may still hold the channels read before the bad item.
bool parse_channels(const std::string &text, std::vector<int> &out)
{
    out.clear();
    std::size_t i = 0;
    // With <= an empty item after a last comma is still looked at: for "0," i becomes 2, the size,
    // and the item is "". After the last item i is size + 1, which ends the loop.
    while (i <= text.size()) {
        std::size_t comma = text.find(',', i);
        if (comma == std::string::npos) comma = text.size();
        std::string item = text.substr(i, comma - i);
        // The search starts at 1 so that a leading minus belongs to the number: "-1" is parsed
        // whole and then refused as negative.
        std::size_t dash = item.find('-', 1);
        long a, b;
        if (dash != std::string::npos) {
            if (!parse_int(item.substr(0, dash), a) || !parse_int(item.substr(dash + 1), b))
                return false;
        } else {
            if (!parse_int(item, a)) return false;
            b = a;
        }
        // The upper bound is checked before the loop below, so a range such as "0-999999999"
        // cannot fill memory, and the cast to int loses nothing.
        if (a < 0 || b < a || b > 1023) return false;
        for (long c = a; c <= b; c++) out.push_back(int(c));
        i = comma + 1;
    }
    return !out.empty();
}

// onsets' own options; --files-from - sets from_stdin.
std::string onsets_option(const std::string &name, const std::string &value, OnsetOptions &o,
                          bool &from_stdin)
{
    long n;
    double d;
    if (name == "--live") {
        // applied before the options are read (parse_options)
    } else if (name == "--force") {
        o.force = true;
    } else if (name == "--channels") {
        if (!parse_channels(value, o.channels))
            return "--channels: '" + value + "' is not a list like 0,2 or 0-3";
        // Counted after ranges are expanded, duplicates included: "0-8" names 9 channels and is
        // refused.
        if (o.channels.size() > 8)
            return "--channels: at most 8 channels, '" + value + "' names " +
                   std::to_string(o.channels.size());
    } else if (name == "--start" || name == "--end") {
        // Negative times are refused, which keeps the default end of -1 free to mean the end of
        // the file.
        if (!parse_double(value, d) || d < 0)
            return name + ": '" + value + "' is not a time in seconds";
        (name == "--start" ? o.start : o.end) = d;
    } else if (name == "--format") {
        if (value == "text") o.format = OnsetFormat::text;
        else if (value == "csv") o.format = OnsetFormat::csv;
        else if (value == "json") o.format = OnsetFormat::json;
        else if (value == "labels") o.format = OnsetFormat::labels;
        else if (value == "midi") o.format = OnsetFormat::midi;
        else return "--format: '" + value + "' is not text, csv, json, labels or midi";
    } else if (name == "--output") {
        o.output = value;
    } else if (name == "--plot") {
        auto dot = value.rfind('.');
        std::string ext = dot == std::string::npos ? "" : value.substr(dot);
        // tolower is undefined for negative values other than EOF, and a plain char may be
        // negative for bytes above 127, hence the cast. Only the copy in ext is lowered, so
        // "A.SVG" is accepted and keeps its spelling.
        for (auto &ch : ext) ch = char(std::tolower((unsigned char)ch));
        if (ext != ".svg" && ext != ".png")
            return "--plot: '" + value + "' must end in .svg or .png";
        o.plot = value;
    } else if (name == "-j" || name == "--jobs") {
        if (!parse_int(value, n) || n < 0 || n > 1024)
            return name + ": '" + value + "' is not a number of jobs";
        // 0 asks for one job per online processor, 8 on a machine with 8. sysconf can return -1,
        // which max turns into 1.
        o.jobs = n == 0 ? int(std::max(1L, sysconf(_SC_NPROCESSORS_ONLN))) : int(n);
    } else if (name == "--output-dir") {
        if (value.empty()) return "--output-dir: no folder given";
        o.output_dir = value;
    } else if (name == "--files-from") {
        std::FILE *list = value == "-" ? stdin : std::fopen(value.c_str(), "r");
        if (!list) return "--files-from " + value + ": " + std::strerror(errno);
        // getline allocates this buffer and enlarges it as needed; it is reused for each line and
        // freed once after the loop.
        char *line = nullptr;
        std::size_t cap = 0;
        ssize_t len;
        // A negative result means either the end of the list or a read error; ferror tells them
        // apart after the loop.
        while ((len = getline(&line, &cap, list)) >= 0) {
            std::string name(line, std::size_t(len));
            // Also drops the carriage return of lists with CR LF line ends. Spaces stay, as they
            // can be part of a file name, and blank lines add no input.
            while (!name.empty() && (name.back() == '\n' || name.back() == '\r'))
                name.pop_back();
            if (!name.empty()) o.files.push_back(name);
        }
        std::free(line);
        // errno is saved before fclose, which may change it.
        const int err = std::ferror(list) ? errno : 0;  // a folder reads as an error
        if (list != stdin) std::fclose(list);
        if (err) return "--files-from " + value + ": " + std::strerror(err);
        // Remembered because the list has used up standard input; parse_options then refuses '-'
        // as an input.
        if (value == "-") from_stdin = true;
    }
    // A name without a branch above also ends here, so a new option of this command needs a branch
    // as well as its row in option_rows.
    return "";
}

}  // namespace

int parse_options(int argc, char **argv, OnsetOptions &o)
{
    bool from_stdin = false;  // --files-from -
    // --live gives the settings that --settings files then change, wherever
    // it stands.
    for (int i = 1; i < argc && std::string(argv[i]) != "--"; i++)
        if (std::string(argv[i]) == "--live") o.settings = pbpipe::live_settings();
    // The callbacks hold references to o and from_stdin, so cmd must not be used after this
    // function returns.
    const DetectionCommand cmd{
        "onsets", usage_head, option_rows,
        [&](const std::string &name, const std::string &value) {
            return onsets_option(name, value, o, from_stdin);
        },
        [&](const std::string &word) {
            o.files.push_back(word);
            return std::string();
        }};
    // A status of 0 or more ends the run here; a negative one means the arguments were read and
    // the checks below can start.
    if (int st = read_detection_command(argc, argv, cmd, o); st >= 0) return st;
    if (o.files.empty()) return usage_error("no audio file given");
    if (from_stdin && std::find(o.files.begin(), o.files.end(), "-") != o.files.end())
        return usage_error("--files-from - reads the list from standard input, so '-' "
                           "cannot be an input too");
    if (o.force && o.output_dir.empty()) return usage_error("--force needs --output-dir");
    if (!o.output_dir.empty() && std::find(o.files.begin(), o.files.end(), "-") != o.files.end())
        return usage_error("--output-dir: standard input has no name for its result file");
    if (o.format == OnsetFormat::midi && o.output.empty() && o.output_dir.empty())
        return usage_error("--format midi needs --output FILE.mid ('-' for standard output) "
                           "or --output-dir DIR");
    if (!o.output.empty() && !o.output_dir.empty())
        return usage_error("--output and --output-dir: give one of them");
    if (o.format != OnsetFormat::midi && !o.output.empty())
        return usage_error("--output is the file of --format midi; the other formats go to "
                           "standard output or to --output-dir");
    // Each file's notes are written to the path as a complete MIDI file, so a second input would
    // replace the first, or follow it as a second file on standard output.
    if (o.format == OnsetFormat::midi && !o.output.empty() && o.files.size() > 1)
        return usage_error("--output holds one recording; with several, use --output-dir");
    // A negative end means none was given and passes. Equal times are refused too: --start 2 --end
    // 2 would leave nothing to analyse.
    if (o.end >= 0 && o.end <= o.start)
        return usage_error("--end must come after --start");
    return -1;
}

}  // namespace pbcli
