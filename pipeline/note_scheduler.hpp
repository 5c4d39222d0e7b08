// MIDI notes of a live stream, one audio period at a time: note-ons at the
// offsets given, each note's note-off `length` frames later (or where the
// same note starts again), in time order.  Allocates nothing: made for the
// audio thread.
#ifndef PIPELINE_NOTE_SCHEDULER_HPP
#define PIPELINE_NOTE_SCHEDULER_HPP

#include <cstdint>

namespace pbpipe {

struct NoteOn {
    int offset;    // frame within the period
    int note;      // 0 .. 127
    int velocity;  // 1 .. 127
};

struct MidiEvent {
    int offset;             // frame within the period
    std::uint8_t bytes[3];  // status, note, velocity
};

class NoteScheduler {
  public:
    NoteScheduler();
    // channel 1 .. 16; length in frames (at least 1).
    void configure(int channel, std::int64_t length);

    // The events of the period of n frames starting at frame `start` (a
    // count that only grows): the note-ons (in offset order; two of one
    // note at one offset play once, the louder) and the note-offs that fall
    // due.  At most cap events go to out; returns how many.
    int period(std::int64_t start, int n, const NoteOn *ons, int count, MidiEvent *out, int cap);

    // Note-offs at offset 0 for every sounding note (when the stream stops).
    int all_off(MidiEvent *out, int cap);

  private:
    std::int64_t off_at_[128];  // frame of each sounding note's note-off, -1: silent
    std::uint8_t channel_ = 9;  // 0 .. 15
    std::int64_t length_ = 1;   // frames
};

}  // namespace pbpipe

#endif
