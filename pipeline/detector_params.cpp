/*
 * Holds the table of settings with their ranges and defaults, and turns named values into creation
 * arguments and messages. settings_from_params() first checks the values given against the table,
 * then appends whatever differs from the defaults to base, bank options as words and the others as
 * messages.
 */
#include "detector_params.hpp"

#include "text.hpp"

#include <cmath>
#include <stdexcept>

namespace pbpipe {

namespace {

// Creation arguments take the option word "-" + name; messages are below.
const DetectorParam params[] = {
    {"npts", "Window", "analysis window of the filter bank", "samples", 64, 1048576, 256, true},
    {"hop", "Hop", "samples from one analysis frame to the next", "samples", 1, 1048576, 128, true},
    {"nfilters", "Filters", "band-pass filters per input", "", 1, 50, 11, true},
    {"halftones", "Filter spacing", "spacing of the filter centers", "half tones", 0.01f, 12, 6, false},
    {"overlap", "Filter overlap", "overlap factor of neighbouring filters", "", 1, 16, 1, false},
    {"firstbin", "First filter", "center of the lowest filter", "bins", 0.5f, 1024, 1, false},
    {"minbandwidth", "Minimum bandwidth", "smallest filter bandwidth", "bins", 1.5f, 1024, 1.5f, false},
    {"lothresh", "Low threshold", "growth below which an attack ends", "", 0.0001f, 1000, 2.5f, false},
    {"hithresh", "High threshold", "growth above which an attack begins", "", 0.0001f, 1000, 5, false},
    {"maskperiod", "Mask hold", "frames a raised mask is held", "frames", 0, 1000, 4, true},
    {"maskdecay", "Mask decay", "decay of the mask per frame after its hold", "", 0, 1, 0.7f, false},
    {"debounce", "Debounce", "per-frame decay of the last attack's velocity (0: off)", "", 0, 1, 0, false},
    {"minvel", "Minimum velocity", "softest attack reported", "", 0, 10000, 7, false},
    {"attackframes", "Attack frames", "frames back the growth is measured against", "frames", 1, 8, 1, true},
    {"useloudness", "Loudness growth", "growth on fourth roots of the power ratios (0 or 1)", "", 0, 1, 0, true},
};
// Must match the table's order: a message setting placed among these rows would go out as a
// creation option, and a bank setting placed after them would not be sent at all.
constexpr std::size_t nbank = 7;  // the first seven are creation arguments

}  // namespace

std::span<const DetectorParam> detector_params() { return params; }

// The pointer is into the static table, so it stays valid; an unknown name gives null.
const DetectorParam *find_detector_param(const std::string &name)
{
    for (auto &p : params)
        if (name == p.name) return &p;
    return nullptr;
}

DetectorSettings settings_from_params(const std::map<std::string, float> &values,
                                      DetectorSettings base)
{
    for (auto &[name, v] : values) {
        const DetectorParam *p = find_detector_param(name);
        if (!p) throw std::invalid_argument("no detector setting '" + name + "'");
        // Written as a negated test so that NaN, which fails both comparisons, is refused; the
        // limits themselves are accepted. For npts, 64 passes, while 256.5 is in range but not
        // whole.
        if (!(v >= p->min && v <= p->max) || (p->integer && v != std::floor(v)))
            throw std::invalid_argument(name + " = " + format_float(v) + ": expected " +
                                        (p->integer ? "a whole number" : "a number") + " from " +
                                        format_float(p->min) + " to " + format_float(p->max));
    }
    // Takes names from the table only, as the lookup's result is used without a null check.
    auto value = [&](const char *name) {
        auto it = values.find(name);
        return it != values.end() ? it->second : find_detector_param(name)->def;
    };
    // A value given explicitly but equal to the default counts as unchanged, just like one left
    // out.
    auto changed = [&](const char *name) { return value(name) != find_detector_param(name)->def; };
    for (std::size_t i = 0; i < nbank; i++)
        if (changed(params[i].name)) {
            // Added after the words already in base, option then value: hop = 64 appends -hop and
            // 64.
            base.args.push_back(std::string("-") + params[i].name);
            base.args.push_back(format_float(value(params[i].name)));
        }
    // A message carries all its values, so one change sends the whole group: with only hithresh
    // set to 8, thresh goes out with lothresh's default 2.5 and then 8. With nothing changed, no
    // message is added.
    auto send = [&](std::string msg, std::initializer_list<const char *> names) {
        bool any = false;
        for (auto n : names) any = any || changed(n);
        if (!any) return;
        for (auto n : names) msg += " " + format_float(value(n));
        base.sends.push_back(msg);
    };
    // The names are listed in the order their values take in the message.
    send("thresh", {"lothresh", "hithresh"});
    send("mask", {"maskperiod", "maskdecay"});
    send("debounce", {"debounce"});
    send("minvel", {"minvel"});
    send("attack-frames", {"attackframes"});
    send("useloudness", {"useloudness"});
    return base;
}

}  // namespace pbpipe
