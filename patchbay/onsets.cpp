// patchbay onsets: the attacks of audio files, found by dudi~ running in the
// embedded runtime, one runtime per file at the file's sample rate.
//
// Each file is streamed through the detector in chunks; its reports are
// collected from the outlet hook (the attack list on the rightmost outlet,
// then one spectrum per input) and stamped with the logical time of the
// clock that sent them.  That time lags the sound: a frame is analysed only
// once its window is full, and the detector waits for the growth to fall
// (up to five frames) before it captures a report.  The lag is measured at
// start-up on synthetic clicks with the same settings and subtracted, so that
// reported times are unbiased on sharp attacks (--latency to change that).
#include "commands.hpp"

#include "cli_util.hpp"
#include "detector_args.hpp"
#include "host/runtime.hpp"
#include "onset_report.hpp"
#include "plot.hpp"
#include "sound_stream.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <numeric>
#include <string>
#include <vector>

namespace pbcli {

namespace {

const char usage_text[] =
    "usage: patchbay onsets [OPTIONS] FILE...\n"
    "Prints the attacks that dudi~ finds in each audio file: time (s), template,\n"
    "velocity, temperature.\n"
    "  --args \"ARGS\"          creation arguments of dudi~ (inputs default to the channels)\n"
    "  --send \"MESSAGE\"       a message sent before the audio; repeatable\n"
    "  --block N              block size in samples (default 64)\n"
    "  --channels LIST        channels to analyse, from 0: \"0,2\" or \"0-3\" (at most 8)\n"
    "  --start SECONDS        analyse from this time on (times stay file times)\n"
    "  --end SECONDS          analyse up to this time\n"
    "  --templates FILE       read a template file before the audio\n"
    "  --learn N              learn templates, N examples per group\n"
    "  --save-templates FILE  write the templates after the last file\n"
    "  --format F             text (default), csv, json or labels\n"
    "  --spectra              add the per-input spectra to text and csv\n"
    "  --latency auto|off|MS  time compensation: measured (default), none, or MS ms\n"
    "  --plot FILE            draw waveforms and attacks (.svg or .png)\n"
    "  -j N                   analyse N files at once in separate processes\n"
    "  --plugins DIR          plug-in folder (default: the build's)\n"
    "  -q, --quiet            no progress line and no notes\n"
    "  -v, --verbose          also print the compensation used per file\n";

struct OnsetOptions {
    std::vector<std::string> args;   // creation argument words
    std::vector<std::string> sends;  // messages, in order
    int block = 64;
    std::vector<int> channels;  // empty: all (up to 8)
    double start = 0, end = -1;  // seconds; end < 0: to the end of the file
    std::string templates, save_templates;
    int learn = 0;  // examples per group, 0: not learning
    OnsetFormat format = OnsetFormat::text;
    bool spectra = false;
    enum { lat_auto, lat_off, lat_fixed } latency = lat_auto;
    double latency_ms = 0;
    std::string plot;
    int jobs = 1;
    std::string plugin_dir;
    bool quiet = false, verbose = false;
    std::vector<std::string> files;
};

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

// Parses argv into o; returns -1 to go on, else the exit status.
int parse_options(int argc, char **argv, OnsetOptions &o)
{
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
            "--jobs", "--plugins"};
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
            o.args.insert(o.args.end(), w.begin(), w.end());
        } else if (name == "--send") {
            if (split_words(value).empty()) return usage_error("--send: empty message");
            o.sends.push_back(value);
        } else if (name == "--block") {
            if (!parse_int(value, n) || n < 1 || n > 16384)
                return usage_error("--block: '" + value + "' is not a block size from 1 to 16384");
            o.block = int(n);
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
            else return usage_error("--format: '" + value + "' is not text, csv, json or labels");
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
        } else if (name == "--plugins") {
            o.plugin_dir = value;
        }
    }
    // The detector builds itself from the arguments it took before one it
    // does not know; analysing with half the settings is not what was asked.
    if (long k = refused_argument(o.args); k >= 0) {
        const std::string &w = o.args[std::size_t(k)];
        if (std::size_t(k) + 1 == o.args.size() && w.size() > 1 && w[0] == '-' &&
            !std::isdigit((unsigned char)w[1]))
            return usage_error("--args: '" + w + "' needs a value");
        return usage_error("--args: dudi~ has no option '" + w +
                           "' (it takes -npts, -hop, -nsigs, -nfilters, -halftones, -overlap, "
                           "-firstbin, -minbandwidth, -spew, each with a value)");
    }
    if (o.files.empty()) return usage_error("no audio file given");
    if (o.end >= 0 && o.end <= o.start)
        return usage_error("--end must come after --start");
    if (o.plugin_dir.empty()) o.plugin_dir = default_plugin_dir();
    return -1;
}

// ---------------------------------------------------------------------------
// Running the detector

// What a run needs beyond the options: where templates come from and go.
struct TemplateFlow {
    std::string read;   // file to read before the audio, or empty
    std::string write;  // file to write after the audio, or empty
};

// A detector in a fresh runtime, with the console and the reports captured.
class Detector {
  public:
    Detector(const OnsetOptions &o, int sr, int nchannels, FileResult &result)
        : rt_({.sample_rate = float(sr), .block_size = o.block}), result_(result)
    {
        rt_.add_plugin_dir(o.plugin_dir);
        rt_.set_console([this](pb::ConsoleLevel lvl, std::string_view text, const void *) {
            console(lvl == pb::ConsoleLevel::error, std::string(text));
        });
        auto words = with_default_inputs(o.args, nchannels);
        std::string joined;
        for (auto &w : words) joined += w + " ";
        auto args = message_atoms(joined);
        obj_ = rt_.create("dudi~", args, ".");
        if (!obj_) return;
        ninputs_ = rt_.inlet_count(obj_);
        attack_outlet_ = rt_.outlet_count(obj_) - 1;
        rt_.set_outlet_hook([this](t_object *from, int outlet, t_symbol *, int argc,
                                   const t_atom *argv) { report(from, outlet, argc, argv); });
    }

    bool ok() const { return obj_ != nullptr; }
    int ninputs() const { return ninputs_; }
    pb::Runtime &rt() { return rt_; }
    t_object *obj() { return obj_; }

    // Sends a message given as text; false if the detector refused it.
    bool send(const std::string &text)
    {
        auto atoms = message_atoms(text);
        errors_ = 0;
        if (atoms[0].a_type == A_SYMBOL)
            rt_.send(obj_, 0, atoms[0].a_w.w_symbol,
                     std::span<const t_atom>(atoms.data() + 1, atoms.size() - 1));
        else
            rt_.send_list(obj_, 0, atoms);
        return errors_ == 0;
    }

    int templates_read = -1;   // count from the last successful read
    bool read_failed = false, write_failed = false;
    std::vector<OnsetReport> reports;  // reports since the last take

  private:
    void console(bool error, std::string text)
    {
        if (error) errors_++;
        if (text.rfind("dudi version", 0) == 0) return;  // the banner
        int n;
        if (std::sscanf(text.c_str(), "dudi: read %d templates", &n) == 1) {
            templates_read = n;
            return;
        }
        if (std::sscanf(text.c_str(), "dudi: wrote %d templates", &n) == 1) return;
        auto ends = [&](const char *s) {
            std::size_t k = std::strlen(s);
            return text.size() >= k && text.compare(text.size() - k, k, s) == 0;
        };
        if (ends(": open failed")) {
            read_failed = true;
            return;
        }
        if (ends(": couldn't create")) {
            write_failed = true;
            return;
        }
        result_.console.push_back({error, std::move(text)});
    }

    void report(t_object *from, int outlet, int argc, const t_atom *argv)
    {
        if (from != obj_) return;
        auto num = [&](int i) { return i < argc && argv[i].a_type == A_FLOAT ? argv[i].a_w.w_float : 0.0f; };
        if (outlet == attack_outlet_) {
            OnsetReport r;
            r.time = rt_.now_ms() / 1000.0;
            r.templ = int(num(0));
            r.velocity = num(1);
            r.temperature = num(2);
            r.spectra.resize(std::size_t(ninputs_));
            reports.push_back(std::move(r));
        } else if (outlet >= 0 && outlet < ninputs_ && !reports.empty()) {
            auto &s = reports.back().spectra[std::size_t(outlet)];
            s.resize(std::size_t(argc));
            for (int i = 0; i < argc; i++) s[std::size_t(i)] = num(i);
        }
    }

    pb::Runtime rt_;
    FileResult &result_;
    t_object *obj_ = nullptr;
    int ninputs_ = 0, attack_outlet_ = 0, errors_ = 0;
};

// Mean lag, in ms, of the report times behind sharp clicks, for the given
// settings: clicks at pseudo-random phases against frames and blocks, each
// alone in silence.  Cached per settings within the process.
double measure_latency_ms(const OnsetOptions &o, int sr, int nchannels, bool &found)
{
    static std::map<std::string, std::pair<double, bool>> cache;
    std::string key = std::to_string(sr) + "|" + std::to_string(nchannels) + "|" +
                      std::to_string(o.block) + "|";
    for (auto &w : o.args) key += w + " ";
    for (auto &s : o.sends) key += "|" + s;
    if (auto it = cache.find(key); it != cache.end()) {
        found = it->second.second;
        return it->second.first;
    }

    DetectorShape shape = detector_shape(o.args);
    const int nclicks = 48;
    // Room for the window, the capture delay and the debounce of a click.
    long spacing = std::max<long>(long(0.25 * sr), 2L * (shape.npoints + 8L * shape.hop));
    // Frames and blocks line up again after lcm(hop, block) samples: the
    // clicks are spread over that period, kept in order.
    long period = std::lcm(long(shape.hop), long(o.block));
    period = std::min(period, 4L * sr);
    spacing = std::max(spacing, 2 * period);
    std::vector<long> at(nclicks);
    std::uint32_t lcg = 12345;
    for (int k = 0; k < nclicks; k++) {
        lcg = lcg * 1664525u + 1013904223u;
        at[std::size_t(k)] = (k + 1) * spacing + long(lcg >> 8) % period;
    }
    long total = (nclicks + 2) * spacing + period;

    FileResult scratch;
    Detector det(o, sr, nchannels, scratch);
    double sum = 0;
    int matched = 0;
    if (det.ok()) {
        for (auto &s : o.sends) det.send(s);
        long pos = 0;
        std::size_t next = 0;
        auto feeder = [&](t_sample *out, int n) {
            std::fill(out, out + n, 0.0f);
            for (std::size_t k = next; k < at.size() && at[k] < pos + n; k++)
                if (at[k] >= pos) out[at[k] - pos] = 0.9f;
        };
        for (int i = 0; i < det.ninputs(); i++) det.rt().feed(det.obj(), i, feeder);
        long nblocks = (total + o.block - 1) / o.block;
        for (long b = 0; b < nblocks; b++) {
            det.rt().run_blocks(1);
            pos += o.block;
            while (next < at.size() && at[next] < pos - spacing) next++;
        }
        // Each click's report is the first detected attack after it and
        // before the next click.
        std::size_t r = 0;
        for (int k = 0; k < nclicks; k++) {
            double t0 = double(at[std::size_t(k)]) / sr;
            double t1 = k + 1 < nclicks ? double(at[std::size_t(k) + 1]) / sr : 1e300;
            while (r < det.reports.size() && (det.reports[r].templ < 0 || det.reports[r].time < t0 - 0.05))
                r++;
            if (r < det.reports.size() && det.reports[r].time < t1 - 0.05) {
                sum += det.reports[r].time - t0;
                matched++;
                r++;
            }
        }
    }
    // Without a detector there is nothing to measure; the file's own
    // detector will fail and say why.
    // A hop longer than the window skips the samples in between: clicks
    // there go unheard, and only the share npoints / hop is expected.
    const double heard = std::min(1.0, double(shape.npoints) / shape.hop);
    found = !det.ok() || matched >= std::max(4, int(nclicks * heard / 2));
    double ms = found ? sum / matched * 1000.0 : 0.0;
    cache[key] = {ms, found};
    return ms;
}

// The inputs and filters per input of the detector that nchannels analysed
// channels get, from a detector made for the purpose; {0, 0} if it cannot
// be made.
struct DetectorSize {
    int inputs = 0, filters = 0;
};

DetectorSize detector_size(const OnsetOptions &o, int nchannels)
{
    FileResult scratch;
    Detector det(o, 44100, nchannels, scratch);
    if (!det.ok()) return {};
    det.send("bang");  // reports the current frame: one spectrum per input
    if (det.reports.empty() || det.reports[0].spectra.empty()) return {};
    return {det.ninputs(), int(det.reports[0].spectra[0].size())};
}

// The progress line on standard error.
class Progress {
  public:
    Progress(bool on, const std::string &name) : on_(on), name_(name)
    {
        started_ = last_ = std::chrono::steady_clock::now();
    }
    ~Progress()
    {
        if (shown_) std::fputs("\r\033[K", stderr);
    }
    void update(double fraction, double audio_seconds)
    {
        if (!on_) return;
        auto now = std::chrono::steady_clock::now();
        if (now - last_ < std::chrono::milliseconds(200)) return;
        last_ = now;
        double wall = std::chrono::duration<double>(now - started_).count();
        std::fprintf(stderr, "\r\033[K%s: %3d%%  %.0fx real time", name_.c_str(),
                     int(fraction * 100), wall > 0 ? audio_seconds / wall : 0.0);
        shown_ = true;
    }

  private:
    bool on_, shown_ = false;
    std::string name_;
    std::chrono::steady_clock::time_point started_, last_;
};

// Analyses one file.  The result says what went wrong if anything did.
FileResult analyse_file(const OnsetOptions &o, const std::string &path,
                        const TemplateFlow &flow, bool show_progress)
{
    FileResult res;
    res.path = path;
    SoundStream in;
    if (!in.open(path)) {
        res.error = in.error();
        return res;
    }
    const int sr = in.sample_rate();
    std::vector<int> pick = o.channels;
    if (pick.empty()) {
        for (int c = 0; c < std::min(in.channels(), 8); c++) pick.push_back(c);
        if (in.channels() > 8)
            res.console.push_back({false, "the file has " + std::to_string(in.channels()) +
                                              " channels; analysing channels 0-7"});
    }
    for (int c : pick)
        if (c >= in.channels()) {
            res.error = "--channels: no channel " + std::to_string(c) + " (the file has " +
                        std::to_string(in.channels()) + ")";
            return res;
        }
    // Times as sample positions; a time past the end of the file is its end
    // (also a time too large for a sample count).
    auto frame_at = [&](double t) {
        double x = std::round(t * sr);
        return x >= double(in.frames()) ? in.frames() : std::int64_t(x);
    };
    std::int64_t first = frame_at(o.start);
    std::int64_t last = o.end >= 0 ? frame_at(o.end) : in.frames();
    if (o.start > 0 && first >= in.frames()) {
        res.error = "--start: the file is only " + std::to_string(double(in.frames()) / sr) +
                    " s long";
        return res;
    }
    // A range inside the file is analysed with a little of the sound around
    // it, so that its edges are not heard as cuts: the detector starts
    // `preroll` samples early and runs `tail` samples past the end (silence
    // past the end of the file), and only the reports in the range are kept.
    const DetectorShape shape = detector_shape(o.args);
    const std::int64_t tail = shape.npoints + 6LL * shape.hop + 2LL * o.block;
    // The start is put on the frame-and-block grid of a run from the top of
    // the file, so that the frames fall on the samples they would fall on
    // in a whole-file run.
    std::int64_t grid = std::lcm(std::int64_t(shape.hop), std::int64_t(o.block));
    if (grid > 4LL * sr) grid = 1;  // odd sizes: no common grid worth keeping
    const std::int64_t from =
        std::max<std::int64_t>(first - (shape.npoints + 8LL * shape.hop), 0) / grid * grid;
    const std::int64_t preroll = first - from;
    if (!in.seek(from)) {
        res.error = "cannot seek to --start";
        return res;
    }
    res.sample_rate = sr;
    res.start = double(first) / sr;
    res.duration = double(std::max<std::int64_t>(last - first, 0)) / sr;

    double latency = 0;
    if (o.latency == OnsetOptions::lat_fixed) latency = o.latency_ms;
    if (o.latency == OnsetOptions::lat_auto) {
        bool found;
        latency = measure_latency_ms(o, sr, int(pick.size()), found);
        if (!found && !o.quiet)
            res.console.push_back({false, "no clicks detected with these settings; "
                                          "times are not compensated"});
    }
    res.latency_ms = latency;

    Detector det(o, sr, int(pick.size()), res);
    if (!det.ok()) {
        res.error = "dudi~ could not be created";
        for (auto &c : res.console)
            if (c.error) res.error += ": " + c.text;
        std::erase_if(res.console, [](const ConsoleLine &c) { return c.error; });
        return res;
    }
    res.ninputs = det.ninputs();
    for (auto &s : o.sends)
        if (!det.send(s)) {
            res.error = "--send \"" + s + "\" was refused";
            return res;
        }
    if (o.learn > 0) det.send("learn " + std::to_string(o.learn));
    if (!flow.read.empty()) {
        std::vector<t_atom> a = {pb::atom(std::string_view(flow.read))};
        det.rt().send(det.obj(), 0, "read", a);
        if (det.read_failed || det.templates_read < 0) {
            res.error = "cannot read templates from " + flow.read;
            return res;
        }
        // Readable but holding no number, most likely not a template file.
        if (det.templates_read == 0 && flow.read == o.templates && !o.quiet)
            res.console.push_back({false, "--templates " + o.templates + ": no templates in it"});
    }

    // Feed the picked channels, chunk by chunk.
    const int nfed = std::min<int>(int(pick.size()), det.ninputs());
    const int chunk_blocks = std::max(1, 4096 / o.block);
    const std::int64_t chunk = std::int64_t(chunk_blocks) * o.block;
    std::vector<std::vector<float>> buf(pick.size());
    std::vector<std::size_t> cursor(pick.size(), 0);
    for (int i = 0; i < nfed; i++)
        det.rt().feed(det.obj(), i, [&, i](t_sample *out, int n) {
            auto &v = buf[std::size_t(i)];
            std::size_t &c = cursor[std::size_t(i)];
            std::size_t take = c < v.size() ? std::min(v.size() - c, std::size_t(n)) : 0;
            std::copy_n(v.data() + c, take, out);
            std::fill(out + take, out + n, 0.0f);
            c += take;
        });

    // Learning onto stored templates drops attacks within 200 ms of the
    // previous accepted one, and a new detector counts from its creation:
    // a lead-in of silence keeps a hit at the very start of the file.  It
    // is a whole number of frame-and-block periods, so that the frames fall
    // on the file's samples as they would without it.
    double lead_in = 0;
    if (o.learn > 0 && !flow.read.empty()) {
        long period = std::lcm(long(shape.hop), long(o.block));
        if (period > 4L * sr) period = o.block;  // odd sizes: keep it short instead
        long periods = long(std::ceil(0.25 * sr / double(period)));
        int blocks = int(periods * period / o.block);
        det.rt().run_blocks(blocks);
        lead_in = double(blocks) * o.block / sr;
    }

    const bool want_env = !o.plot.empty();
    std::vector<PlotOutline> outline(want_env ? pick.size() : 0);
    const std::int64_t span = std::max<std::int64_t>(last - first, 1);
    const double range_end = o.end >= 0 ? double(last) / sr : 1e300;
    Progress progress(show_progress, path);
    auto take_reports = [&] {
        for (auto &r : det.reports) {
            r.time = double(from) / sr + r.time - lead_in - latency / 1000.0;
            if (first == 0) r.time = std::max(r.time, 0.0);
            if (r.time >= res.start && r.time < range_end) res.reports.push_back(std::move(r));
        }
        det.reports.clear();
    };

    // pos counts samples from `from`; the range is [preroll, preroll + span).
    const std::int64_t stop = std::min<std::int64_t>(last + tail, in.frames()) - from;
    std::int64_t pos = 0;
    while (pos < stop) {
        const std::int64_t want = std::min(chunk, stop - pos);
        std::int64_t got = in.read(want, pick, buf);
        if (got <= 0) break;
        for (auto &v : buf) v.resize(std::size_t(got));
        if (want_env) {
            // The chunk's samples inside the range [preroll, preroll + span).
            const std::int64_t lo = std::clamp<std::int64_t>(preroll - pos, 0, got);
            const std::int64_t hi = std::clamp<std::int64_t>(preroll + span - pos, lo, got);
            for (std::size_t k = 0; k < pick.size(); k++)
                for (std::int64_t i = lo; i < hi; i++)
                    outline[k].add(pos + i - preroll, buf[k][std::size_t(i)]);
        }
        std::fill(cursor.begin(), cursor.end(), 0);
        det.rt().run_blocks(int((got + o.block - 1) / o.block));
        take_reports();
        pos += got;
        progress.update(double(std::clamp<std::int64_t>(pos - preroll, 0, span)) / double(span),
                        double(pos) / sr);
        if (got < want) break;
    }
    // A stream read from a pipe may announce no length, or a wrong one: it
    // ends where its data ends.
    if (pos < stop) {
        last = std::min(last, from + pos);
        res.duration = double(std::max<std::int64_t>(last - first, 0)) / sr;
    }
    if (want_env) {
        res.env_min.resize(pick.size());
        res.env_max.resize(pick.size());
        for (std::size_t k = 0; k < pick.size(); k++)
            outline[k].fold(std::max<std::int64_t>(last - first, 1), res.env_min[k], res.env_max[k]);
    }
    // Past the end of the file: silence, so that the last attack is captured.
    std::int64_t left = last + tail - (from + pos);
    if (left > 0) {
        for (auto &v : buf) v.clear();
        det.rt().run_blocks(int((left + o.block - 1) / o.block));
        take_reports();
    }

    if (!flow.write.empty()) {
        std::vector<t_atom> a = {pb::atom(std::string_view(flow.write))};
        det.rt().send(det.obj(), 0, "write", a);
        if (det.write_failed) {
            res.error = "cannot write templates to " + flow.write;
            return res;
        }
    }
    res.ok = true;
    return res;
}

// ---------------------------------------------------------------------------
// Output

struct Output {
    Output(const OnsetOptions &opts, bool many) : o(opts), multi(many) {}
    const OnsetOptions &o;
    bool multi;
    bool header_done = false;
    int failures = 0;
    std::vector<FileResult> kept;  // for the plot
    // Spectrum columns of the csv header: inputs and filters per input.
    int csv_inputs = 0, csv_filters = 0;

    void emit(FileResult &&r)
    {
        if (!header_done) {
            if (csv_inputs == 0) {
                csv_inputs = std::max(r.ninputs, 1);
                csv_filters = detector_shape(o.args).nfilters;
            }
            write_header(stdout, o.format, o.spectra, csv_inputs, csv_filters);
            header_done = true;
        }
        for (auto &c : r.console)
            if (!o.quiet || c.error)
                std::fprintf(stderr, "%s: %s%s\n", r.path.c_str(), c.error ? "error: " : "",
                             c.text.c_str());
        if (!r.ok) {
            std::fprintf(stderr, "patchbay onsets: %s: %s\n", r.path.c_str(), r.error.c_str());
            failures++;
        } else {
            if (o.verbose)
                std::fprintf(stderr, "%s: %zu attacks, times compensated by %.3f ms\n",
                             r.path.c_str(), r.reports.size(), r.latency_ms);
            write_reports(stdout, o.format, o.spectra, multi, r,
                          std::size_t(csv_inputs) * std::size_t(csv_filters));
        }
        std::fflush(stdout);
        if (!o.plot.empty()) kept.push_back(std::move(r));
    }
};

// Runs the files in up to o.jobs worker processes; results in file order.
void run_parallel(const OnsetOptions &o, Output &out)
{
    struct Job {
        pid_t pid = -1;
        std::FILE *tmp = nullptr;
        bool done = false;
        int status = 0;
        bool read_ok = false;  // result read back from the worker
        FileResult result;
    };
    const std::size_t n = o.files.size();
    std::vector<Job> jobs(n);
    std::size_t next_start = 0, next_emit = 0;
    int running = 0;
    std::fflush(stdout);
    std::fflush(stderr);
    TemplateFlow flow{o.templates, ""};
    // Progress, when shown: files finished and the speed over the files
    // printed so far.
    const bool tty = isatty(2) && !o.quiet;
    const auto started = std::chrono::steady_clock::now();
    double audio_done = 0;
    std::size_t finished = 0;
    bool shown = false;
    auto show = [&] {
        if (!tty) return;
        double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        std::fprintf(stderr, "\r\033[K%zu of %zu files  %3d%%  %.0fx real time", finished, n,
                     int(100.0 * double(finished) / double(n)), wall > 0 ? audio_done / wall : 0.0);
        shown = true;
    };
    auto unshow = [&] {
        if (shown) std::fputs("\r\033[K", stderr);
        shown = false;
    };
    while (next_emit < n) {
        while (running < o.jobs && next_start < n) {
            Job &j = jobs[next_start];
            j.tmp = std::tmpfile();
            pid_t pid = j.tmp ? fork() : -1;
            if (pid == 0) {
                FileResult r = analyse_file(o, o.files[next_start], flow, false);
                bool ok = write_result(j.tmp, r);
                _exit(ok ? 0 : 3);
            }
            j.pid = pid;
            if (pid < 0) j.done = true;  // reported as a failure below
            else running++;
            next_start++;
        }
        if (running > 0) {
            int st = 0;
            pid_t p = waitpid(-1, &st, 0);
            for (auto &j : jobs)
                if (j.pid == p && !j.done) {
                    j.done = true;
                    j.status = st;
                    running--;
                    finished++;
                    // Read at once, so that the speed counts every file done,
                    // also those still waiting for an earlier one.
                    if (WIFEXITED(st) && WEXITSTATUS(st) == 0) {
                        std::rewind(j.tmp);
                        j.read_ok = read_result(j.tmp, j.result);
                        if (j.read_ok) audio_done += j.result.duration;
                    }
                    std::fclose(j.tmp);
                    j.tmp = nullptr;
                }
        }
        while (next_emit < n && jobs[next_emit].done) {
            Job &j = jobs[next_emit];
            FileResult r = std::move(j.result);
            bool ok = j.read_ok;
            if (!ok) {
                r = FileResult{};
                r.path = o.files[next_emit];
                r.error = j.pid < 0 ? "could not start a worker process"
                          : WIFSIGNALED(j.status)
                              ? "the worker process died (signal " +
                                    std::to_string(WTERMSIG(j.status)) + ")"
                              : "the worker process failed";
            }
            if (j.tmp) std::fclose(j.tmp);
            j.tmp = nullptr;
            unshow();
            out.emit(std::move(r));
            next_emit++;
        }
        if (next_emit < n) show();
    }
    unshow();
}

}  // namespace

int cmd_onsets(int argc, char **argv)
{
    OnsetOptions o;
    if (int st = parse_options(argc, argv, o); st >= 0) return st;

    if (!o.templates.empty()) {
        std::FILE *f = std::fopen(o.templates.c_str(), "r");
        if (!f) {
            std::fprintf(stderr, "patchbay onsets: --templates %s: %s\n", o.templates.c_str(),
                         std::strerror(errno));
            return 2;
        }
        std::fclose(f);
        o.templates = absolute_path(o.templates);
    }
    if (!o.save_templates.empty()) o.save_templates = absolute_path(o.save_templates);

    Output out(o, o.files.size() > 1);
    // Every csv row must have the header's columns, so the spectrum columns
    // are sized beforehand by the widest detector of the run.  Only regular
    // files are looked at: a pipe cannot be read twice.
    if (o.format == OnsetFormat::csv && o.spectra) {
        std::map<int, DetectorSize> sizes;  // by number of analysed channels
        for (auto &path : o.files) {
            int nch = int(o.channels.size());
            if (nch == 0) {
                struct stat st;
                SoundStream probe;
                if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || !probe.open(path))
                    continue;
                nch = std::min(probe.channels(), 8);
            }
            auto it = sizes.find(nch);
            if (it == sizes.end()) it = sizes.emplace(nch, detector_size(o, nch)).first;
            out.csv_inputs = std::max(out.csv_inputs, it->second.inputs);
            out.csv_filters = std::max(out.csv_filters, it->second.filters);
        }
    }
    // Learning carries the template store from one file to the next, so it
    // needs the files one after another in one process.
    const bool carry = o.learn > 0 || !o.save_templates.empty();
    if (carry || o.jobs <= 1 || o.files.size() == 1) {
        if (carry && o.jobs > 1 && o.files.size() > 1 && !o.quiet)
            std::fprintf(stderr, "patchbay onsets: note: learning or saving templates runs the "
                                 "files one after another; -j ignored\n");
        std::string carry_file;
        char tmpl[] = "/tmp/patchbay-templates-XXXXXX";
        if (carry) {
            if (!o.save_templates.empty()) {
                carry_file = o.save_templates;
            } else {
                int fd = mkstemp(tmpl);
                if (fd < 0) {
                    std::fprintf(stderr, "patchbay onsets: cannot make a temporary file\n");
                    return 1;
                }
                close(fd);
                carry_file = tmpl;
            }
        }
        bool carried = false;
        const bool tty = isatty(2) && !o.quiet;
        for (auto &path : o.files) {
            TemplateFlow flow{carried ? carry_file : o.templates, carry_file};
            FileResult r = analyse_file(o, path, flow, tty);
            carried = carried || (carry && r.ok);
            out.emit(std::move(r));
        }
        if (carry && o.save_templates.empty()) unlink(tmpl);
        if (!o.save_templates.empty() && !carried) {
            std::fprintf(stderr, "patchbay onsets: --save-templates %s: no file was analysed, "
                                 "nothing written\n", o.save_templates.c_str());
            out.failures++;
        }
    } else {
        run_parallel(o, out);
    }

    const bool written = finish_output("onsets");
    if (!o.plot.empty()) {
        std::string err;
        if (!write_plot(o.plot, out.kept, err)) {
            std::fprintf(stderr, "patchbay onsets: --plot %s: %s\n", o.plot.c_str(), err.c_str());
            return 1;
        }
    }
    return out.failures || !written ? 1 : 0;
}

}  // namespace pbcli
