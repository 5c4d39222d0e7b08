// From attack reports to MIDI notes: which note a template plays, how loud,
// on which channel, for how long.  Shared by `onsets --format midi`,
// `listen` and the LV2 plug-in, so that all three give the same notes.
#ifndef PIPELINE_NOTE_MAP_HPP
#define PIPELINE_NOTE_MAP_HPP

#include <string>
#include <vector>

namespace pbpipe {

// General MIDI drum notes in the order templates are usually learned: kick,
// snare, closed hat, open hat, high, middle and floor tom, crash, ride.
inline constexpr int gm_drum_notes[] = {36, 38, 42, 46, 50, 47, 43, 49, 51};

// How a report's velocity becomes a MIDI velocity from 1 to 127.  With x the
// report's velocity divided by `max` (clamped to 0 .. 1):
//   linear: 127 x;  sqrt: 127 sqrt(x);  log: 127 log(1 + 9 x) / log(10);
//   fixed: `max` itself, whatever the report says.
// The result is rounded to the nearest integer and clamped to 1 .. 127.
struct VelocityCurve {
    enum Kind { linear, sqrt, log, fixed } kind = linear;
    double max = 127;  // report velocity that gives 127 (fixed: the velocity)
};

int midi_velocity(const VelocityCurve &c, float velocity);

// "linear", "linear:150", "sqrt:100", "log:200", "fixed:100"; false if the
// text is none of these (max must be above 0; a fixed velocity 1 .. 127).
bool parse_velocity_curve(const std::string &text, VelocityCurve &out);

struct NoteMap {
    std::vector<int> notes{std::begin(gm_drum_notes), std::end(gm_drum_notes)};  // by template
    int channel = 10;                    // MIDI channel, 1 .. 16
    VelocityCurve curve;
    double note_length_ms = 100;         // note-on to note-off, ms

    // The note of a template group: the group's entry, the last entry for
    // groups beyond the list, -1 (no note) for frames reported without a
    // detection (template -1).
    int note(int templ) const;
};

// The command-line options of a NoteMap, shared by the commands that make
// notes: --notes LIST, --velocity-curve C, --channel N, --note-length MS.
// False if name is none of them; error is set when the value is bad.
bool parse_note_option(const std::string &name, const std::string &value, NoteMap &m,
                       std::string &error);

// "36,38,42": notes 0 .. 127, at least one; false otherwise.
bool parse_notes(const std::string &text, std::vector<int> &out);

}  // namespace pbpipe

#endif
