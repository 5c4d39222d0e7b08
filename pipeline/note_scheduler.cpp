/*
 * Places note-ons and their note-offs within successive periods of audio. off_at_ carries the
 * state between calls: the absolute frame at which each note is due to end, or -1 when it is not
 * sounding. period() first takes the new starts, then the endings that fall due, and sorts both by
 * offset.
 */
#include "note_scheduler.hpp"

#include <algorithm>
#include <iterator>

namespace pbpipe {

NoteScheduler::NoteScheduler() { std::fill(std::begin(off_at_), std::end(off_at_), -1); }

void NoteScheduler::configure(int channel, std::int64_t length)
{
    channel_ = std::uint8_t(std::clamp(channel, 1, 16) - 1);
    // At least one frame, so that a note's end falls after its start.
    length_ = std::max<std::int64_t>(length, 1);
}

int NoteScheduler::period(std::int64_t start, int n, const NoteOn *ons, int count,
                          MidiEvent *out, int cap)
{
    int k = 0;
    auto add = [&](int offset, bool on, int note, int vel) {
        if (k < cap)
            out[k++] = {offset, {std::uint8_t((on ? 0x90 : 0x80) | channel_), std::uint8_t(note),
                                 std::uint8_t(on ? vel : 0x40)}};
    };
    int last_on[128];  // index in out of this period's note-on of each note, -1: none
    std::fill(std::begin(last_on), std::end(last_on), -1);
    for (int i = 0; i < count; i++) {
        const int off = std::clamp(ons[i].offset, 0, n - 1);
        const int note = std::clamp(ons[i].note, 0, 127);
        const int vel = std::clamp(ons[i].velocity, 1, 127);
        if (int j = last_on[note]; j >= 0 && out[j].offset == off) {
            out[j].bytes[2] = std::max(out[j].bytes[2], std::uint8_t(vel));
            continue;
        }
        // A retrigger cuts the old note off no later than the new start: due at 500, with the
        // period starting at 400 and the new note at offset 50, it ends at offset 50, not 100.
        if (off_at_[note] >= 0)  // still sounding, or ending before this start
            add(int(std::clamp<std::int64_t>(off_at_[note] - start, 0, off)), false, note, 0);
        last_on[note] = k;
        add(off, true, note, vel);
        off_at_[note] = start + off + length_;
    }
    // Runs after the starts so that a note shorter than the period can end in the one it began in.
    // An end exactly at start + n belongs to the next period.
    for (int note = 0; note < 128; note++)
        if (off_at_[note] >= 0 && off_at_[note] < start + n) {
            add(int(std::max<std::int64_t>(off_at_[note] - start, 0)), false, note, 0);
            off_at_[note] = -1;
        }
    // Stable by offset: a retriggered note's note-off stays before its note-on.
    for (int i = 1; i < k; i++)
        for (int j = i; j > 0 && out[j - 1].offset > out[j].offset; j--) std::swap(out[j - 1], out[j]);
    return k;
}

// Sounding notes are found from off_at_ and end at offset 0; resetting the entries keeps period()
// from ending them again.
int NoteScheduler::all_off(MidiEvent *out, int cap)
{
    int k = 0;
    for (int note = 0; note < 128; note++)
        if (off_at_[note] >= 0) {
            if (k < cap)
                out[k++] = {0, {std::uint8_t(0x80 | channel_), std::uint8_t(note), 0x40}};
            off_at_[note] = -1;
        }
    return k;
}

}  // namespace pbpipe
