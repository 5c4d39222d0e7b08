/*
 * Turns a command line into a DetectionOptions record, and that record into the pipeline's
 * SessionOptions. read_detection_command takes each option through read_option, offers it to
 * detection_option and hands what that declines to the command's own callback; other words go to
 * its operand callback. Problems travel as text in err, and the first one ends the reading with
 * status 2. The checks of --args and the template files wait until the whole line is read, since
 * later words can still change them. session_options then copies the finished record.
 */
#include "detection_options.hpp"

#include "cli_util.hpp"
#include "pipeline/detector_args.hpp"
#include "pipeline/templates.hpp"

#include <cctype>
#include <cmath>
#include <cstdio>

namespace pbcli {

// The result says whether the name was known, not whether the value was good: "--block 0" returns
// true with err set. Callers therefore have to look at err as well.
bool detection_option(const std::string &name, const std::string &value, DetectionOptions &o,
                      std::string &err)
{
    long n;
    double d;
    if (name == "--raw") {
        o.raw = true;
    } else if (name == "--plugin-defaults") {
        o.plugin_defaults = true;
    } else if (name == "--isolated") {
        o.isolated = true;
    } else if (name == "--spectra") {
        o.spectra = true;
    } else if (name == "--quiet") {
        o.quiet = true;
    } else if (name == "--verbose") {
        o.verbose = true;
    } else if (name == "--plugins") {
        if (value.empty()) err = "--plugins: no folder given";
        else o.det.plugin_path.push_back(value);
    } else if (name == "--settings") {
        if (!pbpipe::read_settings(value, o.settings, err)) err = "--settings " + err;
    } else if (name == "--args") {
        auto w = split_words(value);
        // Words are appended, so a repeated --args extends the list instead of replacing it.
        o.det.args.insert(o.det.args.end(), w.begin(), w.end());
    } else if (name == "--send") {
        // The split only tests that there is a word; the message itself is stored unsplit.
        if (split_words(value).empty()) err = "--send: empty message";
        else o.det.sends.push_back(value);
    } else if (name == "--block") {
        if (!parse_int(value, n) || n < 1 || n > 16384)
            err = "--block: '" + value + "' is not a block size from 1 to 16384";
        else o.det.block = int(n);
    } else if (name == "--templates" || name == "--save-templates") {
        // An empty name (an unset shell variable) would silently mean none.
        if (value.empty()) err = name + ": no file name";
        else (name == "--templates" ? o.templates : o.save_templates) = value;
    } else if (name == "--learn") {
        // 0 is refused here because in the record it means not learning.
        if (!parse_int(value, n) || n < 1 || n > 100000)
            err = "--learn: '" + value + "' is not a positive count";
        else o.learn = int(n);
    } else if (name == "--latency") {
        if (value == "auto") {
            o.latency = DetectionOptions::lat_auto;
        } else if (value == "off") {
            o.latency = DetectionOptions::lat_off;
        } else if (parse_double(value, d) && std::fabs(d) <= 1e6) {
            // Negative times down to -1e6 are accepted. NaN fails the comparison above and ends in
            // the error branch.
            o.latency = DetectionOptions::lat_fixed;
            o.latency_ms = d;
        } else {
            err = "--latency: '" + value + "' is not auto, off or a time in ms";
        }
    } else {
        // False from here means that no shared option has this name, and the caller then tries the
        // command's own.
        return parse_note_option(name, value, o.notes, err);
    }
    return true;
}

int usage_problem(const char *command, const std::string &msg)
{
    std::fprintf(stderr, "patchbay %s: %s\ntry 'patchbay %s --help'\n", command, msg.c_str(), command);
    return 2;
}

int read_detection_command(int argc, char **argv, const DetectionCommand &cmd, DetectionOptions &o)
{
    // Tested first in the chain below, so after "--" even "--raw" or a second "--" is an operand.
    // A lone "-" and an empty word are operands anywhere.
    bool operands_only = false;  // after "--"
    for (int i = 1; i < argc; i++) {
        const std::string a = argv[i];
        std::string name, value, err;
        if (operands_only || a == "-" || a.empty() || a[0] != '-') {
            err = cmd.operand(a);
        } else if (a == "--") {
            operands_only = true;
        } else if (!read_option(argc, argv, i, cmd.rows, name, value, err)) {
        } else if (name == "--help") {
            // Help ends the reading at once: "--help --block 0" prints it, while "--block 0
            // --help" stops at the bad block size.
            std::fputs(options_help(cmd.usage_head, cmd.rows, 25).c_str(), stdout);
            return 0;
        } else if (!detection_option(name, value, o, err)) {
            // Reached only for names detection_option declined, so a command cannot override a
            // shared option.
            err = cmd.option(name, value);
        }
        // The common exit for every branch above, including the empty one, where read_option
        // failed.
        if (!err.empty()) return usage_problem(cmd.name, err);
    }
    if (std::string err = pbpipe::detector_args_problem(o.det.args); !err.empty())
        return usage_problem(cmd.name, "--args: " + err);
    // A template file that cannot be used, and one that cannot be written
    // at the end (of the files, of a live session), are found now.
    if (!o.templates.empty())
        if (std::string why = pbpipe::template_file_problem(o.templates); !why.empty())
            return usage_problem(cmd.name, "--templates " + o.templates + ": " + why);
    if (!o.save_templates.empty())
        if (std::string why = output_path_problem(o.save_templates); !why.empty())
            return usage_problem(cmd.name, "--save-templates " + o.save_templates + ": " + why);
    // With --plugins A and B in the environment the search gives A, B, built-in; plugin_dir takes
    // the last and plugin_path keeps A, B.
    o.det.plugin_path = plugin_search_path(o.det.plugin_path);
    o.det.plugin_dir = o.det.plugin_path.back();  // the built-in folder, last
    o.det.plugin_path.pop_back();
    // Distinct from the exit statuses 0 and 2, so the caller can tell that it should go on.
    return -1;
}

pbpipe::SessionOptions session_options(const DetectionOptions &o)
{
    pbpipe::SessionOptions so;
    so.det = o.det;
    so.settings = o.settings;
    so.plugin_defaults = o.plugin_defaults;
    so.raw = o.raw;
    // Mapped by name, so the two enums need not list their values in the same order.
    so.latency = o.latency == DetectionOptions::lat_auto  ? pbpipe::SessionOptions::latency_auto
                 : o.latency == DetectionOptions::lat_off ? pbpipe::SessionOptions::latency_off
                                                          : pbpipe::SessionOptions::latency_fixed;
    // Copied in every mode: "--latency 5 --latency off" leaves 5 here, so only the mode tells
    // whether it applies.
    so.latency_ms = o.latency_ms;
    so.learn = o.learn;
    so.isolated = o.isolated;
    so.notes = !o.quiet;
    so.stage_thread = o.det.ahead_thread;  // cores to spare: the stage's filters beside the powers
    return so;
}

}  // namespace pbcli
