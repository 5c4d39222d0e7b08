#include "listen_options.hpp"

#include "cli_util.hpp"
#include "pipeline/detector_args.hpp"

#include <algorithm>
#include <cstdio>

namespace pbcli {

namespace {

const char usage_text[] =
    "usage: patchbay listen [OPTIONS]\n"
    "A JACK client: dudi~ hears its audio inputs, every attack goes out as a MIDI\n"
    "note on its MIDI output and is printed as `patchbay onsets` prints it.\n"
    "Stops at SIGINT (Ctrl-C).\n"
    "  --server NAME          JACK server (default: $JACK_DEFAULT_SERVER or the default)\n"
    "  --name NAME            client name (default patchbay)\n"
    "  --inputs N             audio inputs, 1 to 8 (default: one per --connect, at least 1)\n"
    "  --connect PORT         connect PORT to the next input at start; repeatable\n"
    "  --list-ports           list the server's audio output ports (capture ports first)\n"
    "  --settings FILE        detector and second-stage settings (key value lines)\n"
    "  --plugin-defaults      the detector with the plug-in's own defaults\n"
    "  --raw                  the detector's reports, without the second stage (sooner)\n"
    "  --args \"ARGS\"          creation arguments of dudi~\n"
    "  --send \"MESSAGE\"       a message sent before the audio; repeatable\n"
    "  --block N              block size, dividing the period (default: 64 or the period)\n"
    "  --templates FILE       read a template file before the audio\n"
    "  --learn N              learn templates, N examples per group\n"
    "  --save-templates FILE  write the templates when stopping\n"
    "  --notes LIST           MIDI note per template (default 36,38,42,46,50,47,43,49,51)\n"
    "  --velocity-curve C     linear[:MAX] (default linear:127), sqrt:MAX, log:MAX, fixed:V\n"
    "  --channel N            MIDI channel, 1 to 16 (default 10)\n"
    "  --note-length MS       note-on to note-off, ms (default 100)\n"
    "  --format F             text (default) or json lines on standard output\n"
    "  --spectra              add the per-input spectra to text\n"
    "  --latency auto|off|MS  with --raw: lag taken off the times (default: measured)\n"
    "  --seconds S            stop after S seconds\n"
    "  --plugins DIR          plug-in folder (default: the build's)\n"
    "  -q, --quiet            no notes on standard error\n";

int usage_error(const std::string &msg)
{
    std::fprintf(stderr, "patchbay listen: %s\ntry 'patchbay listen --help'\n", msg.c_str());
    return 2;
}

}  // namespace

int parse_listen_options(int argc, char **argv, ListenOptions &o)
{
    o.det.block = 0;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i], name = a, value;
        if (a == "-h" || a == "--help") {
            std::fputs(usage_text, stdout);
            return 0;
        }
        if (a == "-q" || a == "--quiet") { o.quiet = true; continue; }
        if (a == "--spectra") { o.spectra = true; continue; }
        if (a == "--list-ports") { o.list_ports = true; continue; }
        if (a == "--raw") { o.raw = true; continue; }
        if (a == "--plugin-defaults") { o.plugin_defaults = true; continue; }
        bool inline_value = false;
        if (auto eq = a.find('='); a.rfind("--", 0) == 0 && eq != std::string::npos) {
            name = a.substr(0, eq);
            value = a.substr(eq + 1);
            inline_value = true;
        }
        static const char *const with_value[] = {
            "--server", "--name", "--inputs", "--connect", "--args", "--send", "--block",
            "--templates", "--learn", "--save-templates", "--notes", "--velocity-curve",
            "--channel", "--note-length", "--format", "--latency", "--seconds", "--plugins",
            "--settings"};
        if (std::none_of(std::begin(with_value), std::end(with_value),
                         [&](const char *w) { return name == w; }))
            return usage_error(a.rfind('-', 0) == 0 ? "unknown option " + a
                                                    : "'" + a + "': listen takes no file");
        if (!inline_value) {
            if (i + 1 >= argc) return usage_error(name + " needs a value");
            value = argv[++i];
        }
        long n;
        double d;
        std::string err;
        if (parse_note_option(name, value, o.notes, err)) {
            if (!err.empty()) return usage_error(err);
        } else if (name == "--settings") {
            if (!read_settings(value, o.settings, err)) return usage_error("--settings: " + err);
        } else if (name == "--server") {
            o.server = value;
        } else if (name == "--name") {
            if (value.empty()) return usage_error("--name: empty client name");
            o.name = value;
        } else if (name == "--inputs") {
            if (!parse_int(value, n) || n < 1 || n > 8)
                return usage_error("--inputs: '" + value + "' is not a number of inputs from 1 to 8");
            o.inputs = int(n);
        } else if (name == "--connect") {
            o.connect.push_back(value);
        } else if (name == "--args") {
            auto w = split_words(value);
            o.det.args.insert(o.det.args.end(), w.begin(), w.end());
        } else if (name == "--send") {
            if (split_words(value).empty()) return usage_error("--send: empty message");
            o.det.sends.push_back(value);
        } else if (name == "--block") {
            if (!parse_int(value, n) || n < 1 || n > 16384)
                return usage_error("--block: '" + value + "' is not a block size from 1 to 16384");
            o.det.block = int(n);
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
            else if (value == "json") o.format = OnsetFormat::json;
            else return usage_error("--format: '" + value + "' is not text or json");
        } else if (name == "--latency") {
            if (value == "auto") o.latency = ListenOptions::lat_auto;
            else if (value == "off") o.latency = ListenOptions::lat_off;
            else if (parse_double(value, d)) {
                o.latency = ListenOptions::lat_fixed;
                o.latency_ms = d;
            } else return usage_error("--latency: '" + value + "' is not auto, off or a time in ms");
        } else if (name == "--seconds") {
            if (!parse_double(value, d) || !(d > 0))
                return usage_error("--seconds: '" + value + "' is not a time in seconds above 0");
            o.seconds = d;
        } else if (name == "--plugins") {
            o.det.plugin_dir = value;
        }
    }
    if (long k = refused_argument(o.det.args); k >= 0)
        return usage_error("--args: dudi~ does not take '" + o.det.args[std::size_t(k)] + "'");
    if (o.inputs == 0) o.inputs = std::max<int>(1, int(o.connect.size()));
    if (int(o.connect.size()) > o.inputs)
        return usage_error("--connect: " + std::to_string(o.connect.size()) + " ports for " +
                           std::to_string(o.inputs) + " inputs");
    if (o.det.plugin_dir.empty()) o.det.plugin_dir = default_plugin_dir();
    return -1;
}

}  // namespace pbcli
