#include "midi_file.hpp"

#include <algorithm>
#include <iterator>
#include <cmath>
#include <cstdint>

namespace pbpipe {

namespace {

// Ticks per second at 120 quarter notes a minute.
constexpr double ticks_per_second = midi_file_ticks_per_quarter * 2.0;

struct Event {
    std::int64_t tick;
    bool on;
    int note, velocity;
};

void put_be(std::vector<std::uint8_t> &out, std::uint32_t v, int bytes)
{
    for (int i = bytes - 1; i >= 0; i--) out.push_back(std::uint8_t(v >> (8 * i)));
}

void put_varlen(std::vector<std::uint8_t> &out, std::uint32_t v)
{
    std::uint8_t b[5];
    int n = 0;
    do {
        b[n++] = std::uint8_t(v & 0x7f);
        v >>= 7;
    } while (v);
    while (n--) out.push_back(std::uint8_t(b[n] | (n ? 0x80 : 0)));
}

std::int64_t to_tick(double seconds)
{
    double t = std::round(std::max(seconds, 0.0) * ticks_per_second);
    return std::int64_t(std::min(t, double(0x0fffffff)));  // the largest delta a file holds
}

}  // namespace

std::vector<std::uint8_t> midi_file_bytes(std::vector<MidiNote> notes, int channel,
                                          double length, const std::string &track_name)
{
    std::stable_sort(notes.begin(), notes.end(),
                     [](const MidiNote &a, const MidiNote &b) { return a.time < b.time; });
    std::vector<Event> ev;
    ev.reserve(notes.size() * 2);
    std::int64_t next_on[128];
    std::size_t next_event[128];  // index of that note-on in ev
    std::fill(std::begin(next_on), std::end(next_on), INT64_MAX);
    const std::int64_t len = std::max<std::int64_t>(to_tick(length), 1);
    for (std::size_t i = notes.size(); i-- > 0;) {  // from the end: the next start of each note
        const MidiNote &n = notes[i];
        int note = std::clamp(n.note, 0, 127), vel = std::clamp(n.velocity, 1, 127);
        std::int64_t on = to_tick(n.time);
        if (on == next_on[note]) {  // the same note twice on one tick: one note, the louder
            ev[next_event[note]].velocity = std::max(ev[next_event[note]].velocity, vel);
            continue;
        }
        next_event[note] = ev.size();
        ev.push_back({on, true, note, vel});
        ev.push_back({std::min(on + len, next_on[note]), false, note, 0});
        next_on[note] = on;
    }
    // In time order; at one tick the endings first, so that a retriggered
    // note ends before it starts again.
    std::stable_sort(ev.begin(), ev.end(), [](const Event &a, const Event &b) {
        return a.tick != b.tick ? a.tick < b.tick : (!a.on && b.on);
    });

    std::vector<std::uint8_t> track;
    put_varlen(track, 0);  // tempo: 500000 us a quarter note
    track.insert(track.end(), {0xff, 0x51, 0x03, 0x07, 0xa1, 0x20});
    put_varlen(track, 0);  // 4/4, 24 clocks a click, 8 32nds a quarter
    track.insert(track.end(), {0xff, 0x58, 0x04, 0x04, 0x02, 0x18, 0x08});
    if (!track_name.empty()) {
        std::string name = track_name.substr(0, 0x7f);
        put_varlen(track, 0);
        track.insert(track.end(), {0xff, 0x03, std::uint8_t(name.size())});
        track.insert(track.end(), name.begin(), name.end());
    }
    const std::uint8_t ch = std::uint8_t(std::clamp(channel, 1, 16) - 1);
    std::int64_t at = 0;
    for (const Event &e : ev) {
        put_varlen(track, std::uint32_t(e.tick - at));
        at = e.tick;
        track.push_back(std::uint8_t((e.on ? 0x90 : 0x80) | ch));
        track.push_back(std::uint8_t(e.note));
        track.push_back(std::uint8_t(e.on ? e.velocity : 0x40));
    }
    put_varlen(track, 0);
    track.insert(track.end(), {0xff, 0x2f, 0x00});

    std::vector<std::uint8_t> out = {'M', 'T', 'h', 'd'};
    put_be(out, 6, 4);
    put_be(out, 0, 2);  // format 0
    put_be(out, 1, 2);  // one track
    put_be(out, midi_file_ticks_per_quarter, 2);
    out.insert(out.end(), {'M', 'T', 'r', 'k'});
    put_be(out, std::uint32_t(track.size()), 4);
    out.insert(out.end(), track.begin(), track.end());
    return out;
}

}  // namespace pbpipe
