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

const char usage_text[] =
    "usage: patchbay onsets [OPTIONS] FILE...\n"
    "Prints the onsets of each audio file: time (s, the start of the hit), template,\n"
    "velocity, temperature.  dudi~ reports attacks; a second stage keeps the new hits.\n"
    "  --settings FILE        detector and second-stage settings (key value lines)\n"
    "  --plugin-defaults      the detector with the plug-in's own defaults\n"
    "  --raw                  the detector's reports, without the second stage\n"
    "  --args \"ARGS\"          creation arguments of dudi~ (inputs default to the channels)\n"
    "  --send \"MESSAGE\"       a message sent before the audio; repeatable\n"
    "  --block N              block size in samples (default 64)\n"
    "  --channels LIST        channels to analyse, from 0: \"0,2\" or \"0-3\" (at most 8)\n"
    "  --start SECONDS        analyse from this time on (times stay file times)\n"
    "  --end SECONDS          analyse up to this time\n"
    "  --templates FILE       read a template file before the audio\n"
    "  --learn N              learn templates, N examples per group\n"
    "  --save-templates FILE  write the templates after the last file\n"
    "  --format F             text (default), csv, json, labels or midi\n"
    "  --output FILE          the MIDI file of --format midi ('-': standard output)\n"
    "  --notes LIST           MIDI note per template (default 36,38,42,46,50,47,43,49,51)\n"
    "  --velocity-curve C     linear[:MAX] (default linear:127), sqrt:MAX, log:MAX, fixed:V\n"
    "  --channel N            MIDI channel, 1 to 16 (default 10)\n"
    "  --note-length MS       note-on to note-off, ms (default 100)\n"
    "  --spectra              add the per-input spectra to text and csv\n"
    "  --latency auto|off|MS  time compensation: measured (default), none, or MS ms\n"
    "  --plot FILE            draw waveforms and attacks (.svg or .png)\n"
    "  --output-dir DIR       one result file per input in DIR (NAME.txt, .csv, .json, .mid);\n"
    "                         inputs whose result is there are skipped\n"
    "  --force                with --output-dir: redo them\n"
    "  --files-from LIST      read the inputs from LIST, one per line (- : standard input)\n"
    "  -j N                   analyse N files at once in separate processes\n"
    "  --plugins DIR          a plug-in folder searched before PATCHBAY_PLUGIN_PATH and\n"
    "                         the built-in one; repeatable\n"
    "  -q, --quiet            no progress line and no notes\n"
    "  -v, --verbose          also print the plug-in folders and the compensation used\n"
    "                         per file\n";

int usage_error(const std::string &msg)
{
    std::fprintf(stderr, "patchbay onsets: %s\n%s", msg.c_str(),
                 "try 'patchbay onsets --help'\n");
    return 2;
}

bool parse_channels(const std::string &text, std::vector<int> &out)
{
    out.clear();
    std::size_t i = 0;
    while (i <= text.size()) {
        std::size_t comma = text.find(',', i);
        if (comma == std::string::npos) comma = text.size();
        std::string item = text.substr(i, comma - i);
        std::size_t dash = item.find('-', 1);
        long a, b;
        if (dash != std::string::npos) {
            if (!parse_int(item.substr(0, dash), a) || !parse_int(item.substr(dash + 1), b))
                return false;
        } else {
            if (!parse_int(item, a)) return false;
            b = a;
        }
        if (a < 0 || b < a || b > 1023) return false;
        for (long c = a; c <= b; c++) out.push_back(int(c));
        i = comma + 1;
    }
    return !out.empty();
}

}  // namespace

pbpipe::SessionOptions session_options(const OnsetOptions &o)
{
    pbpipe::SessionOptions so;
    so.det = o.det;
    so.settings = o.settings;
    so.plugin_defaults = o.plugin_defaults;
    so.raw = o.raw;
    so.latency = o.latency == OnsetOptions::lat_auto    ? pbpipe::SessionOptions::latency_auto
                 : o.latency == OnsetOptions::lat_off ? pbpipe::SessionOptions::latency_off
                                                      : pbpipe::SessionOptions::latency_fixed;
    so.latency_ms = o.latency_ms;
    so.learn = o.learn;
    so.notes = !o.quiet;
    return so;
}

int parse_options(int argc, char **argv, OnsetOptions &o)
{
    bool from_stdin = false;  // --files-from -
    bool only_files = false;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i], value;
        if (only_files || a == "-" || a.empty() || a[0] != '-') {
            o.files.push_back(a);
            continue;
        }
        if (a == "--") {
            only_files = true;
            continue;
        }
        if (a == "-h" || a == "--help") {
            std::fputs(usage_text, stdout);
            return 0;
        }
        if (a == "-q" || a == "--quiet") { o.quiet = true; continue; }
        if (a == "-v" || a == "--verbose") { o.verbose = true; continue; }
        if (a == "--spectra") { o.spectra = true; continue; }
        if (a == "--force") { o.force = true; continue; }
        if (a == "--raw") { o.raw = true; continue; }
        if (a == "--plugin-defaults") { o.plugin_defaults = true; continue; }
        // The rest take a value: "--opt VALUE", "--opt=VALUE" or "-jN".
        std::string name = a;
        bool inline_value = false;
        if (auto eq = a.find('='); a.rfind("--", 0) == 0 && eq != std::string::npos) {
            name = a.substr(0, eq);
            value = a.substr(eq + 1);
            inline_value = true;
        } else if (a.rfind("-j", 0) == 0 && a.size() > 2) {
            name = "-j";
            value = a.substr(2);
            inline_value = true;
        }
        static const char *const with_value[] = {
            "--args", "--send", "--block", "--channels", "--start", "--end", "--templates",
            "--learn", "--save-templates", "--format", "--latency", "--plot", "-j",
            "--jobs", "--plugins", "--output-dir", "--files-from", "--settings", "--output",
            "--notes", "--velocity-curve", "--channel", "--note-length"};
        if (std::find_if(std::begin(with_value), std::end(with_value),
                         [&](const char *w) { return name == w; }) == std::end(with_value))
            return usage_error("unknown option " + a);
        if (!inline_value) {
            if (i + 1 >= argc) return usage_error(name + " needs a value");
            value = argv[++i];
        }
        long n;
        double d;
        if (name == "--args") {
            auto w = split_words(value);
            o.det.args.insert(o.det.args.end(), w.begin(), w.end());
        } else if (name == "--send") {
            if (split_words(value).empty()) return usage_error("--send: empty message");
            o.det.sends.push_back(value);
        } else if (name == "--block") {
            if (!parse_int(value, n) || n < 1 || n > 16384)
                return usage_error("--block: '" + value + "' is not a block size from 1 to 16384");
            o.det.block = int(n);
        } else if (name == "--channels") {
            if (!parse_channels(value, o.channels))
                return usage_error("--channels: '" + value + "' is not a list like 0,2 or 0-3");
            if (o.channels.size() > 8)
                return usage_error("--channels: at most 8 channels, '" + value + "' names " +
                                   std::to_string(o.channels.size()));
        } else if (name == "--start" || name == "--end") {
            if (!parse_double(value, d) || d < 0)
                return usage_error(name + ": '" + value + "' is not a time in seconds");
            (name == "--start" ? o.start : o.end) = d;
        } else if (name == "--templates") {
            o.templates = value;
        } else if (name == "--save-templates") {
            o.save_templates = value;
        } else if (name == "--learn") {
            if (!parse_int(value, n) || n < 1 || n > 100000)
                return usage_error("--learn: '" + value + "' is not a positive count");
            o.learn = int(n);
        } else if (name == "--format") {
            if (value == "text") o.format = OnsetFormat::text;
            else if (value == "csv") o.format = OnsetFormat::csv;
            else if (value == "json") o.format = OnsetFormat::json;
            else if (value == "labels") o.format = OnsetFormat::labels;
            else if (value == "midi") o.format = OnsetFormat::midi;
            else return usage_error("--format: '" + value +
                                    "' is not text, csv, json, labels or midi");
        } else if (name == "--output") {
            o.output = value;
        } else if (std::string err; parse_note_option(name, value, o.notes, err)) {
            if (!err.empty()) return usage_error(err);
        } else if (name == "--latency") {
            if (value == "auto") o.latency = OnsetOptions::lat_auto;
            else if (value == "off") o.latency = OnsetOptions::lat_off;
            else if (parse_double(value, d)) {
                o.latency = OnsetOptions::lat_fixed;
                o.latency_ms = d;
            } else return usage_error("--latency: '" + value + "' is not auto, off or a time in ms");
        } else if (name == "--plot") {
            auto dot = value.rfind('.');
            std::string ext = dot == std::string::npos ? "" : value.substr(dot);
            for (auto &ch : ext) ch = char(std::tolower((unsigned char)ch));
            if (ext != ".svg" && ext != ".png")
                return usage_error("--plot: '" + value + "' must end in .svg or .png");
            o.plot = value;
        } else if (name == "-j" || name == "--jobs") {
            if (!parse_int(value, n) || n < 0 || n > 1024)
                return usage_error(name + ": '" + value + "' is not a number of jobs");
            o.jobs = n == 0 ? int(std::max(1L, sysconf(_SC_NPROCESSORS_ONLN))) : int(n);
        } else if (name == "--settings") {
            std::string err;
            if (!pbpipe::read_settings(value, o.settings, err)) return usage_error("--settings " + err);
        } else if (name == "--plugins") {
            o.det.plugin_path.push_back(value);
        } else if (name == "--output-dir") {
            if (value.empty()) return usage_error("--output-dir: no folder given");
            o.output_dir = value;
        } else if (name == "--files-from") {
            std::FILE *list = value == "-" ? stdin : std::fopen(value.c_str(), "r");
            if (!list)
                return usage_error("--files-from " + value + ": " + std::strerror(errno));
            char *line = nullptr;
            std::size_t cap = 0;
            ssize_t len;
            while ((len = getline(&line, &cap, list)) >= 0) {
                std::string name(line, std::size_t(len));
                while (!name.empty() && (name.back() == '\n' || name.back() == '\r'))
                    name.pop_back();
                if (!name.empty()) o.files.push_back(name);
            }
            std::free(line);
            if (list != stdin) std::fclose(list);
            if (value == "-") from_stdin = true;
        }
    }
    // The detector builds itself from the arguments it took before one it
    // does not know; analysing with half the settings is not what was asked.
    if (long k = refused_argument(o.det.args); k >= 0) {
        const std::string &w = o.det.args[std::size_t(k)];
        if (std::size_t(k) + 1 == o.det.args.size() && w.size() > 1 && w[0] == '-' &&
            !std::isdigit((unsigned char)w[1]))
            return usage_error("--args: '" + w + "' needs a value");
        return usage_error("--args: dudi~ has no option '" + w +
                           "' (it takes -npts, -hop, -nsigs, -nfilters, -halftones, -overlap, "
                           "-firstbin, -minbandwidth, -spew, each with a value)");
    }
    // A value that is not a number would be read by the detector as 0 (so
    // as the option's default): a bad value, as anywhere else.
    {
        auto number = [](const std::string &v) {
            double d;
            return parse_double(v, d);
        };
        const auto &w = o.det.args;
        if (!w.empty() && number(w[0])) {
            if (w.size() >= 2 && !number(w[1]))
                return usage_error("--args: the number of inputs must be a number, not '" + w[1] +
                                   "'");
        } else {
            for (std::size_t i = 0; i + 1 < w.size(); i += 2)
                if (!number(w[i + 1]))
                    return usage_error("--args: '" + w[i] + "' needs a number, not '" + w[i + 1] +
                                       "'");
        }
    }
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
    if (o.format == OnsetFormat::midi && !o.output.empty() && o.files.size() > 1)
        return usage_error("--output holds one recording; with several, use --output-dir");
    if (o.end >= 0 && o.end <= o.start)
        return usage_error("--end must come after --start");
    o.det.plugin_path = plugin_search_path(o.det.plugin_path);
    o.det.plugin_dir = o.det.plugin_path.back();  // the built-in folder, last
    o.det.plugin_path.pop_back();
    return -1;
}

}  // namespace pbcli
