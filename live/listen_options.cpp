/*
 * Turns the command line of `patchbay listen` into a ListenOptions or an exit status.
 * parse_listen_options() sets the defaults, then hands the option table and two callbacks to
 * read_detection_command(); listen_option() answers for listen's own options with an empty string
 * or the reason for refusing the value. The check that involves two options waits until the whole
 * line is read, as they may come in either order.
 */
#include "listen_options.hpp"

#include "cli_util.hpp"

#include <algorithm>
#include <string>
#include <cstdio>

namespace pbcli {

namespace {

const char usage_head[] =
    "usage: patchbay listen [OPTIONS]\n"
    "A JACK client: dudi~ hears its audio inputs, every attack goes out as a MIDI\n"
    "note on its MIDI output and is printed as `patchbay onsets` prints it.\n"
    "Stops at SIGINT (Ctrl-C).\n";

// A null second field marks an option without a value. A row alone stores nothing: listen's own
// options also need a branch in listen_option(), while --raw, --block and others listed here have
// none there.
const OptionRow option_rows[] = {
    {"--server", "NAME", "JACK server (default: $JACK_DEFAULT_SERVER or the default)"},
    {"--name", "NAME", "client name (default patchbay)"},
    {"--inputs", "N", "audio inputs, 1 to 8 (default: one per --connect, at least 1)"},
    {"--connect", "PORT", "connect PORT to the next input at start; repeatable"},
    {"--list-ports", nullptr, "list the server's audio output ports (capture ports first)"},
    rows::settings,
    rows::plugin_defaults,
    {"--raw", nullptr, "the detector's reports, without the second stage (sooner)"},
    {"--args", "\"ARGS\"", "creation arguments of dudi~"},
    rows::send,
    {"--block", "N",
     "block size, dividing the period (default: 64 or the period,\n"
     "cut to the detector's hop below 22 kHz)"},
    rows::templates,
    rows::learn,
    rows::isolated,
    {"--save-templates", "FILE", "write the templates when stopping"},
    rows::notes,
    rows::velocity_curve,
    rows::channel,
    rows::note_length,
    {"--format", "F", "text (default) or json lines on standard output"},
    {"--spectra", nullptr, "add the per-input spectra to text"},
    {"--latency", "auto|off|MS", "with --raw: lag taken off the times (default: measured)"},
    {"--seconds", "S", "stop after S seconds"},
    {"--record", "FILE",
     "write the audio analysed, every sample of it, to FILE\n"
     "(float WAV, one channel per input)"},
    rows::plugins,
    {"-q, --quiet", nullptr, "no notes on standard error"},
    {"-v, --verbose", nullptr,
     "also print the plug-in folders and the file dudi~ is loaded\n"
     "from"},
    rows::help,
};

int usage_error(const std::string &msg) { return usage_problem("listen", msg); }

// listen's own options.
std::string listen_option(const std::string &name, const std::string &value, ListenOptions &o)
{
    long n;
    double d;
    if (name == "--list-ports") {
        o.list_ports = true;
    } else if (name == "--server") {
        o.server = value;
    } else if (name == "--name") {
        if (value.empty()) return "--name: empty client name";
        o.name = value;
    } else if (name == "--inputs") {
        // Refusing 0 keeps it free to mean that --inputs was not given; the range also makes the
        // narrowing to int lossless.
        if (!parse_int(value, n) || n < 1 || n > 8)
            return "--inputs: '" + value + "' is not a number of inputs from 1 to 8";
        o.inputs = int(n);
    } else if (name == "--connect") {
        o.connect.push_back(value);
    } else if (name == "--format") {
        if (value == "text") o.format = OnsetFormat::text;
        else if (value == "json") o.format = OnsetFormat::json;
        else return "--format: '" + value + "' is not text or json";
    } else if (name == "--record") {
        if (std::string why = output_path_problem(value); !why.empty())
            return "--record " + value + ": " + why;
        o.record = value;
    } else if (name == "--seconds") {
        // Written as !(d > 0) so that NaN is refused too; 0 is refused because it stands for no
        // time limit.
        if (!parse_double(value, d) || !(d > 0))
            return "--seconds: '" + value + "' is not a time in seconds above 0";
        o.seconds = d;
    }
    // Names without a branch end here as well, so an unknown option is not reported by this
    // function.
    return "";
}

}  // namespace

int parse_listen_options(int argc, char **argv, ListenOptions &o)
{
    // Set before the command line is read; afterwards they would overwrite what its options had
    // stored.
    o.det.block = 0;
    o.settings = pbpipe::live_settings();
    const DetectionCommand cmd{
        "listen", usage_head, option_rows,
        [&](const std::string &name, const std::string &value) { return listen_option(name, value, o); },
        [](const std::string &word) { return "'" + word + "': listen takes no file"; }};
    // 0 is a final status too, after --help, so the test is for >= 0 and not for nonzero.
    if (int st = read_detection_command(argc, argv, cmd, o); st >= 0) return st;
    // One input per --connect, but no more inputs than --inputs takes: a
    // ninth port would have no input to connect to.
    if (o.inputs == 0) o.inputs = std::clamp<int>(int(o.connect.size()), 1, 8);
    // Without --inputs, three ports give 3 inputs and none gives 1, while nine are clamped to 8
    // and refused here. Fewer ports than inputs pass.
    if (int(o.connect.size()) > o.inputs)
        return usage_error("--connect: " + std::to_string(o.connect.size()) + " ports for " +
                           std::to_string(o.inputs) + " inputs");
    return -1;
}

}  // namespace pbcli
