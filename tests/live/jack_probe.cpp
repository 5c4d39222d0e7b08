// The live tests' JACK peer: plays a sound file into a port and records the
// MIDI events of another, as two clients of one process, so that the graph
// runs player -> listener -> recorder within each cycle.  Prints one line per
// MIDI event, "FRAME STATUS DATA1 DATA2", FRAME counted from the frame at
// which the first sample of the file went out; then a line for each cycle
// the player ran, "play FRAME AT" (AT: the file's first sample it played
// then, -1 for silence), for each the recorder ran, "rec FRAME", and for
// each xrun reported, "xrun FRAME"; then "xruns N", "rate R", "period P".
//
//   pb-jack-probe PLAY.wav TO_PORT FROM_PORT [TAIL_SECONDS]
#include <jack/jack.h>
#include <jack/midiport.h>
#include <sndfile.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

namespace {

struct Event {
    std::int64_t frame;  // absolute frame time
    std::uint8_t bytes[3];
};

// One callback of a client: its cycle's frame time and, for the player,
// where in the file that cycle's samples came from (-1: silence, before
// the file).
struct Cycle {
    std::int64_t frame;
    std::int64_t at;
};

// A log filled by one callback and read after deactivation.
struct CycleLog {
    std::vector<Cycle> cycles;
    std::atomic<std::size_t> n{0};
    void add(std::int64_t frame, std::int64_t at)
    {
        std::size_t k = n.load(std::memory_order_relaxed);
        if (k == cycles.size()) return;
        cycles[k] = {frame, at};
        n.store(k + 1, std::memory_order_release);
    }
};

struct Probe {
    jack_client_t *player = nullptr, *recorder = nullptr;
    jack_port_t *out = nullptr, *midi_in = nullptr;
    std::vector<float> sound;
    std::atomic<bool> go{false};
    std::atomic<std::int64_t> start{-1};   // frame time of the first sample played
    std::atomic<std::size_t> played{0};
    std::vector<Event> events;             // made once; the callback fills it
    std::atomic<std::size_t> nevents{0};
    std::atomic<std::uint64_t> xruns{0}, lost{0};
    CycleLog played_log, recorded_log, xrun_log;
};

int play(jack_nframes_t n, void *arg)
{
    Probe &p = *static_cast<Probe *>(arg);
    float *out = static_cast<float *>(jack_port_get_buffer(p.out, n));
    std::memset(out, 0, n * sizeof(float));
    const std::int64_t now = jack_last_frame_time(p.player);
    if (!p.go.load(std::memory_order_acquire)) {
        p.played_log.add(now, -1);
        return 0;
    }
    if (p.start.load(std::memory_order_relaxed) < 0)
        p.start.store(now, std::memory_order_release);
    std::size_t at = p.played.load(std::memory_order_relaxed);
    std::size_t take = at < p.sound.size() ? std::min<std::size_t>(n, p.sound.size() - at) : 0;
    p.played_log.add(now, take ? std::int64_t(at) : -1);
    std::memcpy(out, p.sound.data() + at, take * sizeof(float));
    p.played.store(at + take, std::memory_order_release);
    return 0;
}

int record(jack_nframes_t n, void *arg)
{
    Probe &p = *static_cast<Probe *>(arg);
    void *buf = jack_port_get_buffer(p.midi_in, n);
    const std::int64_t base = jack_last_frame_time(p.recorder);
    p.recorded_log.add(base, 0);
    const jack_nframes_t count = jack_midi_get_event_count(buf);
    for (jack_nframes_t i = 0; i < count; i++) {
        jack_midi_event_t ev;
        if (jack_midi_event_get(&ev, buf, i) != 0 || ev.size != 3) continue;
        std::size_t k = p.nevents.load(std::memory_order_relaxed);
        if (k == p.events.size()) {
            p.lost.fetch_add(1, std::memory_order_relaxed);
            continue;
        }
        p.events[k].frame = base + ev.time;
        std::memcpy(p.events[k].bytes, ev.buffer, 3);
        p.nevents.store(k + 1, std::memory_order_release);
    }
    return 0;
}

int on_xrun(void *arg)
{
    Probe &p = *static_cast<Probe *>(arg);
    p.xruns.fetch_add(1);
    p.xrun_log.add(jack_frame_time(p.player), 0);
    return 0;
}

int die(const char *what)
{
    std::fprintf(stderr, "pb-jack-probe: %s\n", what);
    return 1;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc < 4) return die("usage: pb-jack-probe PLAY.wav TO_PORT FROM_PORT [TAIL_SECONDS]");
    const double tail = argc > 4 ? std::atof(argv[4]) : 1.0;
    Probe p;
    p.events.resize(1 << 16);
    for (CycleLog *l : {&p.played_log, &p.recorded_log, &p.xrun_log}) l->cycles.resize(1 << 21);
    jack_status_t st;
    p.player = jack_client_open("pbprobe_play", JackNoStartServer, &st);
    p.recorder = jack_client_open("pbprobe_rec", JackNoStartServer, &st);
    if (!p.player || !p.recorder) return die("cannot connect to the JACK server");
    const int sr = int(jack_get_sample_rate(p.player));

    SF_INFO info{};
    SNDFILE *f = sf_open(argv[1], SFM_READ, &info);
    if (!f) return die("cannot open the sound file");
    if (info.samplerate != sr) return die("the sound file's rate is not the server's");
    std::vector<float> all(std::size_t(info.frames) * std::size_t(info.channels));
    sf_readf_float(f, all.data(), info.frames);
    sf_close(f);
    p.sound.resize(std::size_t(info.frames));
    for (std::size_t i = 0; i < p.sound.size(); i++) p.sound[i] = all[i * std::size_t(info.channels)];

    p.out = jack_port_register(p.player, "out", JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0);
    p.midi_in = jack_port_register(p.recorder, "midi_in", JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0);
    if (!p.out || !p.midi_in) return die("cannot register the ports");
    jack_set_process_callback(p.player, play, &p);
    jack_set_process_callback(p.recorder, record, &p);
    jack_set_xrun_callback(p.player, on_xrun, &p);
    if (jack_activate(p.player) || jack_activate(p.recorder)) return die("cannot activate");
    // The listener may still be on its way: its ports can be connected
    // once it is active.
    bool in_ok = false, out_ok = false;
    for (int i = 0; i < 2000 && !(in_ok && out_ok); i++) {
        in_ok = in_ok || jack_connect(p.player, jack_port_name(p.out), argv[2]) == 0;
        out_ok = out_ok || jack_connect(p.recorder, argv[3], jack_port_name(p.midi_in)) == 0;
        if (!(in_ok && out_ok)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!in_ok) return die("cannot connect to the listener's input");
    if (!out_ok) return die("cannot connect the listener's MIDI output");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    p.go.store(true, std::memory_order_release);
    while (p.played.load(std::memory_order_acquire) < p.sound.size())
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::this_thread::sleep_for(std::chrono::duration<double>(tail));
    jack_deactivate(p.recorder);
    jack_deactivate(p.player);

    const std::int64_t start = p.start.load();
    const std::size_t n = p.nevents.load();
    for (std::size_t i = 0; i < n; i++)
        std::printf("%lld %d %d %d\n", (long long)(p.events[i].frame - start), p.events[i].bytes[0],
                    p.events[i].bytes[1], p.events[i].bytes[2]);
    for (std::size_t i = 0; i < p.played_log.n.load(); i++)
        std::printf("play %lld %lld\n", (long long)(p.played_log.cycles[i].frame - start),
                    (long long)p.played_log.cycles[i].at);
    for (std::size_t i = 0; i < p.recorded_log.n.load(); i++)
        std::printf("rec %lld\n", (long long)(p.recorded_log.cycles[i].frame - start));
    for (std::size_t i = 0; i < p.xrun_log.n.load(); i++)
        std::printf("xrun %lld\n", (long long)(p.xrun_log.cycles[i].frame - start));
    std::printf("xruns %llu\nrate %d\nperiod %u\n", (unsigned long long)p.xruns.load(), sr,
                jack_get_buffer_size(p.player));
    jack_client_close(p.recorder);
    jack_client_close(p.player);
    return p.lost.load() ? die("too many MIDI events") : 0;
}
