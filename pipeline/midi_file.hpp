// A Standard MIDI File of drum notes: format 0, one track, tempo 120, 960
// ticks per quarter note (0.52 ms a tick), so a sequencer opens a recording's
// attacks as a drum track with the times kept to well within a millisecond.
#ifndef PIPELINE_MIDI_FILE_HPP
#define PIPELINE_MIDI_FILE_HPP

#include <cstdint>
#include <string>
#include <vector>

namespace pbpipe {

struct MidiNote {
    double time = 0;   // seconds from the start of the file
    int note = 0;      // 0 .. 127
    int velocity = 1;  // 1 .. 127
};

inline constexpr int midi_file_ticks_per_quarter = 960;

// The file's bytes.  Each note ends `length` seconds after it starts, or
// where the same note starts again if that is sooner (a drum retriggered
// while it rings); channel is 1 .. 16.
std::vector<std::uint8_t> midi_file_bytes(std::vector<MidiNote> notes, int channel,
                                          double length, const std::string &track_name);

}  // namespace pbpipe

#endif
