/*
 * Turns report velocities and template groups into MIDI values, and reads the options that set
 * this up. parse_note_option() picks the setting by its name and leaves note lists and curves to
 * their own parsers. Those build the result in a local and assign it only once the whole text has
 * passed, so a bad value leaves the earlier setting in place.
 */
#include "note_map.hpp"

#include "text.hpp"

#include <algorithm>
#include <iterator>
#include <cmath>

namespace pbpipe {

int midi_velocity(const VelocityCurve &c, float velocity)
{
    double y;
    if (c.kind == VelocityCurve::fixed) {
        y = c.max;
    } else {
        double x = double(velocity) / c.max;
        // NaN is caught first because clamp would let it through and rounding it gives no defined
        // result.
        x = std::isnan(x) ? 0 : std::clamp(x, 0.0, 1.0);
        switch (c.kind) {
        case VelocityCurve::sqrt: y = 127 * std::sqrt(x); break;
        // This is 127 times the base-10 logarithm of 1 + 9x, which runs from 0 to 127: x = 0.5
        // gives about 94, where linear gives 64.
        case VelocityCurve::log: y = 127 * std::log1p(9 * x) / std::log(10.0); break;
        default: y = 127 * x; break;
        }
    }
    // The floor is 1 because a MIDI note-on with velocity 0 means note-off.
    return int(std::clamp(std::lround(y), 1L, 127L));
}

bool parse_velocity_curve(const std::string &text, VelocityCurve &out)
{
    std::string name = text.substr(0, text.find(':'));
    VelocityCurve c;
    if (name == "linear") c.kind = VelocityCurve::linear;
    else if (name == "sqrt") c.kind = VelocityCurve::sqrt;
    else if (name == "log") c.kind = VelocityCurve::log;
    else if (name == "fixed") c.kind = VelocityCurve::fixed;
    else return false;
    // A name shorter than the text means a colon was found, and what follows it is the maximum.
    if (name.size() < text.size()) {
        if (!parse_double(std::string_view(text).substr(name.size() + 1), c.max)) return false;
    } else if (c.kind == VelocityCurve::fixed) {
        return false;  // a fixed velocity must say which
    }
    // Written as a negation so that NaN fails too.
    if (!(c.max > 0) || !std::isfinite(c.max)) return false;
    if (c.kind == VelocityCurve::fixed && (c.max < 1 || c.max > 127)) return false;
    out = c;
    return true;
}

int NoteMap::note(int templ) const
{
    if (templ < 0 || notes.empty()) return -1;
    // With the list 36,38,42, group 1 plays 38 and group 7 plays 42.
    return notes[std::min(std::size_t(templ), notes.size() - 1)];
}

bool parse_notes(const std::string &text, std::vector<int> &out)
{
    std::vector<int> v;
    std::size_t i = 0;
    // The bound includes text.size() so that an empty text, or the end after a last comma, is
    // still handed to parse_int as an empty item.
    while (i <= text.size()) {
        std::size_t comma = std::min(text.find(',', i), text.size());
        long n;
        if (!parse_int(std::string_view(text).substr(i, comma - i), n) || n < 0 || n > 127)
            return false;
        v.push_back(int(n));
        i = comma + 1;
    }
    out = std::move(v);
    return true;
}

// True means only that the name was recognised, even if its value was bad, so the caller must look
// at error as well.
bool parse_note_option(const std::string &name, const std::string &value, NoteMap &m,
                       std::string &error)
{
    long n;
    double d;
    error.clear();
    if (name == "--notes") {
        if (!parse_notes(value, m.notes))
            error = "--notes: '" + value + "' is not a list of notes 0 to 127 like 36,38,42";
    } else if (name == "--velocity-curve") {
        if (!parse_velocity_curve(value, m.curve))
            error = "--velocity-curve: '" + value +
                    "' is not linear[:MAX], sqrt:MAX, log:MAX or fixed:1..127";
    } else if (name == "--channel") {
        if (!parse_int(value, n) || n < 1 || n > 16)
            error = "--channel: '" + value + "' is not a MIDI channel from 1 to 16";
        else
            m.channel = int(n);
    } else if (name == "--note-length") {
        if (!parse_double(value, d) || !(d > 0) || d > 60000)
            error = "--note-length: '" + value + "' is not a time in ms above 0 (at most 60000)";
        else
            m.note_length_ms = d;
    } else {
        return false;
    }
    return true;
}

}  // namespace pbpipe
