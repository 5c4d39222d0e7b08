// What the commands that run the onset pipeline (`onsets` on files, `listen`
// live) share on their command lines: the record of the detection options,
// their parser and the rows of their help.
#ifndef PATCHBAY_DETECTION_OPTIONS_HPP
#define PATCHBAY_DETECTION_OPTIONS_HPP

#include "onset_report.hpp"
#include "option_rows.hpp"
#include "pipeline/detector.hpp"
#include "pipeline/note_map.hpp"
#include "pipeline/onset_session.hpp"
#include "pipeline/onset_settings.hpp"

#include <functional>
#include <span>
#include <string>
#include <vector>

namespace pbcli {

struct DetectionOptions {
    pbpipe::DetectorSettings det;    // --args, --send, --block, plug-in folders
    pbpipe::OnsetSettings settings;  // the command's defaults, then --settings FILE
    bool plugin_defaults = false;    // the detector as a patch makes it, channels separate
    bool raw = false;                // the detector's reports, without the second stage
    std::string templates;           // --templates: template file read first, or ""
    std::string save_templates;      // --save-templates: where the templates go, or ""
    int learn = 0;                   // examples per group, 0: not learning
    bool isolated = false;           // --isolated: the sound holds isolated hits
    OnsetFormat format = OnsetFormat::text;
    bool spectra = false;            // the per-input spectra in the reports
    pbpipe::NoteMap notes;           // notes, velocities, channel, note length
    enum { lat_auto, lat_off, lat_fixed } latency = lat_auto;  // raw reports' lag
    double latency_ms = 0;           // lat_fixed: the lag taken off, ms
    bool quiet = false;              // no notes (errors still show)
    bool verbose = false;            // also the plug-in folders and the file dudi~ comes from
};

// Applies name (an option's first name in its row, as read_option gives
// it) when it is one both commands take: a flag (value unused) or an option
// with its value.  False if it is none of them; true with err set when the
// value is bad.
bool detection_option(const std::string &name, const std::string &value, DetectionOptions &o,
                      std::string &err);

// A command that runs the onset pipeline, as its command line is read.
struct DetectionCommand {
    const char *name;                 // "onsets": messages start "patchbay onsets: "
    const char *usage_head;           // the help's lines before the options
    std::span<const OptionRow> rows;  // its options, in the help's order
    // One of its own options (a row's last name, as read_option gives it),
    // and a word that is not an option (or any word after "--"): each
    // returns what is wrong with it, or "".
    std::function<std::string(const std::string &name, const std::string &value)> option;
    std::function<std::string(const std::string &word)> operand;
};

// Reads the command line into o and through cmd: --help prints the help,
// the options every such command takes are applied here, the rest go to
// cmd; then --args is checked.  -1 to go on, else the exit status: 0 after
// --help, 2 after a problem (printed with a pointer to --help).  The
// plug-in folders are then the --plugins folders, PATCHBAY_PLUGIN_PATH's and
// the built-in one (o.det.plugin_dir), in that order.
int read_detection_command(int argc, char **argv, const DetectionCommand &cmd, DetectionOptions &o);

// Prints a command-line problem of `patchbay command` and returns 2.
int usage_problem(const char *command, const std::string &msg);

// The pipeline's options for these; templates are neither read nor written
// here (the command decides where).
pbpipe::SessionOptions session_options(const DetectionOptions &o);

// The rows both commands show with the same words.
namespace rows {
inline constexpr OptionRow settings{"--settings", "FILE",
                                    "detector and second-stage settings (key value lines)"};
inline constexpr OptionRow plugin_defaults{"--plugin-defaults", nullptr,
                                           "the detector with the plug-in's own defaults"};
inline constexpr OptionRow send{"--send", "\"MESSAGE\"",
                                "a message sent before the audio; repeatable"};
inline constexpr OptionRow templates{"--templates", "FILE",
                                     "read a template file before the audio"};
inline constexpr OptionRow learn{"--learn", "N", "learn templates, N examples per group"};
inline constexpr OptionRow isolated{"--isolated", nullptr,
                                    "the sound holds isolated hits: what rattles or swells in\n"
                                    "a hit's decay is that hit (the stage of a learning run)"};
inline constexpr OptionRow notes{"--notes", "LIST",
                                 "MIDI note per template (default 36,38,42,46,50,47,43,49,51)"};
inline constexpr OptionRow velocity_curve{
    "--velocity-curve", "C", "linear[:MAX] (default linear:127), sqrt:MAX, log:MAX, fixed:V"};
inline constexpr OptionRow channel{"--channel", "N", "MIDI channel, 1 to 16 (default 10)"};
inline constexpr OptionRow note_length{"--note-length", "MS",
                                       "note-on to note-off, ms (default 100)"};
inline constexpr OptionRow plugins{"--plugins", "DIR",
                                   "a plug-in folder searched before PATCHBAY_PLUGIN_PATH and\n"
                                   "the built-in one; repeatable"};
}  // namespace rows

}  // namespace pbcli

#endif
