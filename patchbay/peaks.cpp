// patchbay peaks: the sinusoidal peaks of an audio file, found by pique
// running in the embedded runtime (pipeline/peak_finder.hpp: each frame
// transformed and handed to pique); its answer, one list per peak, is
// printed with the frame's time.
#include "commands.hpp"

#include "cli_util.hpp"
#include "interrupt.hpp"
#include "option_rows.hpp"
#include "pipeline/peak_finder.hpp"
#include "pipeline/sound_stream.hpp"

#include <algorithm>
#include <charconv>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace pbcli {

namespace {

const char usage_head[] =
    "usage: patchbay peaks [OPTIONS] FILE\n"
    "Prints the sinusoidal peaks that pique finds in frames of an audio file:\n"
    "frame time (s), peak number, frequency (Hz), amplitude, real and imaginary part.\n";

// Serves both the help and the parser. Each row that takes effect needs a branch in parse_options
// that tests its last name: "-v" arrives there as "--verbose". A row without a branch would be
// accepted and do nothing.
const OptionRow option_rows[] = {
    {"--npoints", "N", "frame length in samples (default 2048, at least 8)"},
    {"--at", "SECONDS", "one frame starting at this time; repeatable"},
    {"--hop", "SAMPLES", "frames every SAMPLES over the file (default: npoints)"},
    {"--max", "K", "at most K peaks per frame (default 100)"},
    {"--errthresh", "E", "drop peaks whose fit error ratio exceeds E (default 0: off)"},
    {"--channel", "C", "channel to analyse, from 0 (default 0)"},
    {"--format", "F", "text (default), csv or json"},
    {"--plugins", "DIR",
     "a plug-in folder searched before PATCHBAY_PLUGIN_PATH and the\n"
     "built-in one; repeatable"},
    {"-v, --verbose", nullptr, "print the plug-in folders searched and the file loaded"},
    rows::help,
};

enum class Format { text, csv, json };

struct PeakOptions {
    long npoints = 2048;
    std::vector<double> at;
    // 0 means not given; parsing accepts only 1 and up, so the two can't be confused.
    long hop = 0;
    long max = 100;
    double errthresh = 0;
    // Tells an explicit "--errthresh 0" from the default, which has the same value.
    bool errthresh_set = false;
    long channel = 0;
    Format format = Format::text;
    std::vector<std::string> plugin_path;  // --plugins folders, then the rest
    bool verbose = false;
    std::string file;
};

int usage_error(const std::string &msg)
{
    std::fprintf(stderr, "patchbay peaks: %s\ntry 'patchbay peaks --help'\n", msg.c_str());
    return 2;
}

// Fills o and returns -1 when the command should go on; any other result is the exit status, 0
// after the help and 2 after a usage error. Arguments are handled in order, so --help acts at once
// and an error before it wins.
int parse_options(int argc, char **argv, PeakOptions &o)
{
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        // A lone "-" counts as the file name, not as an option. An empty argument lands here too,
        // but leaves o.file empty and so ends in the "no audio file" error.
        if (a.empty() || a[0] != '-' || a == "-") {
            if (!o.file.empty()) return usage_error("one audio file only ('" + a + "')");
            o.file = a;
            continue;
        }
        std::string name, value, err;
        if (!read_option(argc, argv, i, option_rows, name, value, err)) return usage_error(err);
        long n;
        double d;
        if (name == "--help") {
            // The longest names and value here take 15 characters with the indent, so column 19
            // lines up every row's text.
            std::fputs(options_help(usage_head, option_rows, 19).c_str(), stdout);
            return 0;
        } else if (name == "--verbose") {
            o.verbose = true;
        } else if (name == "--npoints") {
            // The upper limit also keeps the later conversion to int exact.
            if (!parse_int(value, n) || n < 8 || n > (1L << 24))
                return usage_error("--npoints: '" + value + "' is not a length from 8 to 16777216");
            o.npoints = n;
        } else if (name == "--at") {
            if (!parse_double(value, d) || d < 0)
                return usage_error("--at: '" + value + "' is not a time in seconds");
            o.at.push_back(d);
        } else if (name == "--hop") {
            if (!parse_int(value, n) || n < 1)
                return usage_error("--hop: '" + value + "' is not a positive number of samples");
            o.hop = n;
        } else if (name == "--max") {
            if (!parse_int(value, n) || n < 1 || n > 100000)
                return usage_error("--max: '" + value + "' is not a count from 1 to 100000");
            o.max = n;
        } else if (name == "--errthresh") {
            if (!parse_double(value, d)) return usage_error("--errthresh: '" + value + "' is not a number");
            o.errthresh = d;
            o.errthresh_set = true;
        } else if (name == "--channel") {
            if (!parse_int(value, n) || n < 0)
                return usage_error("--channel: '" + value + "' is not a channel number");
            o.channel = n;
        } else if (name == "--format") {
            if (value == "text") o.format = Format::text;
            else if (value == "csv") o.format = Format::csv;
            else if (value == "json") o.format = Format::json;
            else return usage_error("--format: '" + value + "' is not text, csv or json");
        } else if (name == "--plugins") {
            o.plugin_path.push_back(value);
        }
    }
    if (o.file.empty()) return usage_error("no audio file given");
    if (!o.at.empty() && o.hop > 0) return usage_error("--at and --hop exclude each other");
    // From here on the list is the full search order. cmd_peaks takes its last element with
    // back(), so it must not be empty.
    o.plugin_path = plugin_search_path(o.plugin_path);
    return -1;
}

// Output lines built in one buffer (numbers by put_fixed, put_general and
// put_float: the text printf gives) and written to standard output in large
// pieces.
class LineBuffer {
public:
    // Each line starts with fewer than flush_at bytes in the buffer, so at least `room` bytes are
    // free for it. The writers don't check for space themselves; that rests on end_line being
    // called after every line. buf_ must stay declared before end_, which is initialised from it.
    LineBuffer() : buf_(new char[flush_at + room]), end_(buf_.get()) {}
    ~LineBuffer() { flush(); }
    // v as %W.Pf (FIXED) or %W.Pg.
    void number(double v, int width, int prec, bool fixed)
    {
        end_ = fixed ? put_fixed(end_, v, prec, width) : put_general(end_, v, prec, width);
    }
    void integer(long v, int width)
    {
        char t[32];
        // A 64-bit long needs at most 20 characters, so t always has enough space and to_chars
        // can't fail.
        put(t, std::to_chars(t, t + sizeof t, v).ptr, width);
    }
    void shortest(float v) { end_ = put_float(end_, v); }
    void json(float v)
    {
        // JSON has no way to write infinity or NaN as a number.
        if (std::isfinite(v)) shortest(v);
        else text("null");
    }
    void text(std::string_view s) { end_ = std::copy(s.begin(), s.end(), end_); }
    void end_line()
    {
        *end_++ = '\n';
        if (end_ - buf_.get() >= flush_at) flush();
    }
    void flush()
    {
        const std::size_t n = std::size_t(end_ - buf_.get());
        // Cleared so that an errno left by some earlier call isn't taken for the cause of this
        // write's failure. The buffer is emptied even when the write fails, so those bytes are not
        // tried again.
        errno = 0;
        if (n && std::fwrite(buf_.get(), 1, n, stdout) != n) note_output_error();
        end_ = buf_.get();
    }

private:
    // Flushed once a line ends past flush_at bytes; one line of text, csv
    // or json takes far less than `room`, a number's text at most 400 bytes.
    static constexpr std::ptrdiff_t flush_at = 1 << 16;
    static constexpr std::ptrdiff_t room = 4096;

    // [t, e) right-aligned in width.  Short texts and pads go as fixed
    // moves that may write past the end: the buffer has `room` to spare,
    // and t (a buffer of at least 32 bytes) is read no further than 24.
    void put(const char *t, const char *e, int width)
    {
        // For "42" in width 5, n is 2 and pad is 3: 16 blanks are written but end_ moves by 3,
        // then 24 bytes are copied and end_ moves by 2. The surplus lies past end_ and is
        // overwritten by the next write or never output. Width 0 makes pad negative or zero, so
        // nothing is padded.
        const std::ptrdiff_t n = e - t, pad = width - n;
        if (pad > 0) {
            if (pad <= 16) std::memset(end_, ' ', 16);
            else std::memset(end_, ' ', std::size_t(pad));
            end_ += pad;
        }
        if (n <= 24) std::memcpy(end_, t, 24);
        else std::memcpy(end_, t, std::size_t(n));
        end_ += n;
    }
    std::unique_ptr<char[]> buf_;
    char *end_;
};

// One peak, as "  %10.4f %5d %12.3f %12.6g %12.6g %12.6g" (text), CSV with
// the shortest floats, or a JSON line.
void print_peak(const PeakOptions &o, double time, const Peak &p, LineBuffer &out)
{
    switch (o.format) {
    case Format::text:
        out.text("  ");
        out.number(time, 10, 4, true);
        out.text(" ");
        out.integer(int(p.number), 5);
        out.text(" ");
        out.number(double(p.freq), 12, 3, true);
        for (float v : {p.amp, p.re, p.im}) {
            out.text(" ");
            out.number(double(v), 12, 6, false);
        }
        break;
    case Format::csv:
        out.number(time, 0, 6, true);
        out.text(",");
        out.integer(int(p.number), 0);
        for (float v : {p.freq, p.amp, p.re, p.im}) {
            out.text(",");
            out.shortest(v);
        }
        break;
    case Format::json:
        out.text("{\"time\":");
        out.number(time, 0, 6, true);
        out.text(",\"peak\":");
        out.integer(int(p.number), 0);
        out.text(",\"frequency\":");
        out.json(p.freq);
        out.text(",\"amplitude\":");
        out.json(p.amp);
        out.text(",\"re\":");
        out.json(p.re);
        out.text(",\"im\":");
        out.json(p.im);
        out.text("}");
        break;
    }
    out.end_line();
}

}  // namespace

// Loads one channel into memory, works out the start sample of each frame, then runs the finder
// frame by frame and prints its peaks as they come. Returns 2 for wrong usage, 1 for a failure,
// the interrupt status when stopped by a signal, otherwise 0.
int cmd_peaks(int argc, char **argv)
{
    PeakOptions o;
    if (int st = parse_options(argc, argv, o); st >= 0) return st;
    if (o.verbose) show_plugin_search("peaks", o.plugin_path);
    catch_interrupts();

    SoundStream in;
    if (!in.open(o.file)) {
        std::fprintf(stderr, "patchbay peaks: %s: %s\n", o.file.c_str(), in.error().c_str());
        return 1;
    }
    // The parser could only refuse negative numbers; the channel count is known once the file is
    // open. Passing this check also means the channel fits an int below.
    if (o.channel >= in.channels()) {
        std::fprintf(stderr, "patchbay peaks: --channel %ld: %s has %d channel%s\n", o.channel,
                     o.file.c_str(), in.channels(), in.channels() == 1 ? "" : "s");
        return 1;
    }
    const int sr = in.sample_rate();
    const std::size_t N = std::size_t(o.npoints);

    // The whole channel, so that frames may overlap freely.
    std::vector<float> samples;
    std::vector<std::vector<float>> part;
    // One channel is picked, so its samples are in part[0].
    const std::vector<int> pick = {int(o.channel)};
    // Room for what the file declares, within reason (a header may lie).
    samples.reserve(std::size_t(std::min<std::int64_t>(in.frames(), std::int64_t(1) << 26)));
    for (;;) {
        std::int64_t got = in.read(65536, pick, part);
        if (got <= 0) break;
        samples.insert(samples.end(), part[0].begin(), part[0].begin() + got);
    }

    std::vector<std::size_t> starts;
    if (!o.at.empty()) {
        for (double t : o.at) {
            // At 44100 Hz, 0.5 s becomes sample 22050. A start equal to the sample count is
            // refused as well, since no sample would be left for the frame. Starts keep the order
            // of the command line, repeats included.
            double s = std::round(t * sr);
            if (s >= double(samples.size())) {
                std::fprintf(stderr, "patchbay peaks: --at %g: %s is only %.3f s long\n", t,
                             o.file.c_str(), double(samples.size()) / sr);
                return 1;
            }
            starts.push_back(std::size_t(s));
        }
    } else {
        starts = frame_starts(samples.size(), N, o.hop > 0 ? std::size_t(o.hop) : N);
    }

    std::vector<ConsoleLine> console;
    LineBuffer out;
    // The search list is handed over in two parts: for folders a, b, c, plugin_dir is c and
    // plugin_path holds a and b. console is declared before the finder so that it is destroyed
    // after it.
    PeakFinder finder({.npoints = int(o.npoints), .max = int(o.max), .errthresh = o.errthresh,
                       .errthresh_set = o.errthresh_set, .plugin_dir = o.plugin_path.back(),
                       .plugin_path = {o.plugin_path.begin(), o.plugin_path.end() - 1}},
                      sr, console);
    auto show_console = [&] {
        if (!console.empty()) out.flush();  // keep the order on a terminal
        for (auto &c : console)
            std::fprintf(stderr, "patchbay peaks: %s%s\n", c.error ? "error: " : "", c.text.c_str());
        console.clear();
    };
    // Shown before the check below, so messages from setting up the finder appear even when it
    // could not be created.
    show_console();
    if (!finder.ok()) {
        std::string dirs;
        for (const std::string &d : o.plugin_path) dirs += (dirs.empty() ? "" : ", ") + d;
        std::fprintf(stderr, "patchbay peaks: pique could not be created (plug-ins in %s)\n",
                     dirs.c_str());
        return 1;
    }

    // Both headers go straight to stdout, before any peak has entered the LineBuffer, and only
    // once the finder is known to work.
    if (o.format == Format::csv) std::puts("time,peak,frequency,amplitude,re,im");
    if (o.format == Format::text)
        std::printf("# %10s %5s %12s %12s %12s %12s\n", "time", "peak", "frequency", "amplitude",
                    "re", "im");
    for (std::size_t s : starts) {
        // Tested between frames, so a frame already begun is finished and printed whole.
        if (interrupted()) break;  // the frames printed so far stand
        // Passes everything from s to the end of the channel, which may be less than N samples for
        // a late start. The result is used before the next call to find.
        const auto &found = finder.find(samples.data() + s, samples.size() - s);
        show_console();
        double time = double(s) / sr;
        for (auto &p : found) print_peak(o, time, p, out);
    }
    // Must come before finish_output, which can't account for lines still held in this buffer.
    out.flush();
    const bool written = finish_output("peaks");
    // An interrupt decides the exit status even if the finder or the output also had errors.
    if (interrupted()) {
        std::fprintf(stderr, "patchbay peaks: stopped by signal %d\n", interrupted());
        return interrupted_status();
    }
    return finder.errors() || !written ? 1 : 0;
}

}  // namespace pbcli
