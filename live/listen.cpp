// patchbay listen: a JACK client in which dudi~ hears live audio.  The
// process callback runs the period through the onset pipeline as `patchbay
// onsets` runs files (LiveSession: the detector fed in the runtime's
// blocks, whole ones only, what a period leaves over going first into the
// next, then the second and classify stages, or --raw the detector's
// reports), turns each onset into a MIDI note-on at its frame
// within the period (and its note-off later), and hands it to the main
// thread through a lock-free queue; the main thread prints it as `onsets`
// would.  With --record the audio analysed goes to a file the same way,
// through a ring a thread of its own writes out.  Nothing in the callback
// allocates, locks or prints.
#include "commands.hpp"
#include "listen_options.hpp"
#include "recording.hpp"

#include "cli_util.hpp"
#include "onset_report.hpp"
#include "pipeline/live_session.hpp"
#include "pipeline/note_scheduler.hpp"

#include <jack/jack.h>
#include <jack/midiport.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace pbcli {

namespace {

std::atomic<bool> stop_requested{false};
extern "C" void on_stop_signal(int) { stop_requested.store(true); }

// What the process callback works on.  Set up before activation and only
// read by the callback, except for the counters and flags.
struct Live {
    jack_client_t *client = nullptr;
    std::vector<jack_port_t *> inputs;
    jack_port_t *midi_out = nullptr;
    pbpipe::LiveSession *session = nullptr;
    Recording *recording = nullptr;  // --record, or null
    pbpipe::NoteScheduler notes;
    const pbpipe::NoteMap *map = nullptr;
    int block = 64;
    pbpipe::SpscRing<pbpipe::LiveReport> printed{256};
    // Each period's samples, copied from the ports; those of the periods
    // the block does not divide (the default block is cut to the
    // detector's hop at low rates) wait here for a whole block.
    std::vector<float> held;  // input by input, `room` samples each
    int room = 0;             // samples held per input at most: a period and a block
    int fill = 0;             // samples waiting in held, per input

    std::atomic<std::uint64_t> xruns{0};         // reported by the server
    std::atomic<std::uint64_t> not_printed{0};   // the print queue was full
    std::atomic<std::uint64_t> midi_lost{0};     // the MIDI buffer was full
    std::atomic<std::uint64_t> bad_periods{0};   // periods longer than the room held
    std::atomic<std::uint64_t> late{0};          // callbacks that took longer than the period
    std::atomic<std::uint64_t> longest_us{0};    // the longest callback, us
    std::atomic<std::uint64_t> total_ns{0}, callbacks{0};  // for the mean
    // Cycles the server ran without this client (their audio never came)
    // or ran it twice for: the frame times of its callbacks out of step.
    std::atomic<std::uint64_t> frames_missed{0}, cycles_again{0};
    jack_nframes_t next_frame = 0;
    bool first_cycle = true;
    std::atomic<bool> closing{false}, closed{false};  // final note-offs sent
    std::atomic<bool> server_gone{false};

    // Scratch of the callback, made once.
    const float *bufs[pbpipe::live_max_inputs] = {};
    pbpipe::NoteOn ons[2 * pbpipe::LiveDetector::max_reports];
    pbpipe::MidiEvent events[4 * pbpipe::LiveDetector::max_reports + 128];
};

void write_events(Live &L, void *midi, const pbpipe::MidiEvent *ev, int n)
{
    for (int i = 0; i < n; i++)
        if (jack_midi_event_write(midi, jack_nframes_t(ev[i].offset), ev[i].bytes, 3) != 0)
            L.midi_lost.fetch_add(1, std::memory_order_relaxed);
}

void process_period(Live &L, jack_nframes_t nframes);

// Runs a period and keeps count of how long it took, in CPU time of the
// callback's thread: its own share of the period, whatever the scheduling
// does around it.
int process(jack_nframes_t nframes, void *arg)
{
    Live &L = *static_cast<Live *>(arg);
    timespec t0, t1;  // the thread's own CPU time: the work, not the scheduling
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t0);
    const jack_nframes_t now = jack_last_frame_time(L.client);
    if (!L.first_cycle && now != L.next_frame) {
        // Frame times wrap around; a step back or none is a cycle run again.
        const auto ahead = std::int32_t(now - L.next_frame);
        if (ahead > 0) L.frames_missed.fetch_add(std::uint64_t(ahead), std::memory_order_relaxed);
        else L.cycles_again.fetch_add(1, std::memory_order_relaxed);
    }
    L.first_cycle = false;
    L.next_frame = now + nframes;
    process_period(L, nframes);
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t1);
    const auto took_ns = std::uint64_t((t1.tv_sec - t0.tv_sec) * 1000000000LL + (t1.tv_nsec - t0.tv_nsec));
    const std::uint64_t took = took_ns / 1000;
    L.total_ns.store(L.total_ns.load(std::memory_order_relaxed) + took_ns, std::memory_order_relaxed);
    L.callbacks.store(L.callbacks.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    if (double(took) > 1e6 * nframes / jack_get_sample_rate(L.client))
        L.late.fetch_add(1, std::memory_order_relaxed);
    if (took > L.longest_us.load(std::memory_order_relaxed))
        L.longest_us.store(took, std::memory_order_relaxed);
    return 0;
}

void process_period(Live &L, jack_nframes_t nframes)
{
    void *midi = jack_port_get_buffer(L.midi_out, nframes);
    jack_midi_clear_buffer(midi);
    constexpr int cap = int(sizeof L.events / sizeof L.events[0]);
    if (L.closing.load(std::memory_order_acquire)) {
        if (!L.closed.load(std::memory_order_relaxed)) {
            write_events(L, midi, L.events, L.notes.all_off(L.events, cap));
            L.closed.store(true, std::memory_order_release);
        }
        return;
    }
    const int n = int(nframes);
    if (L.fill + n > L.room) {
        L.bad_periods.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    // The period's first frame, counted as the session counts.
    const std::int64_t start = L.session->frames_done() + L.fill;
    const int whole = (L.fill + n) / L.block * L.block;
    // The port's samples are read once, into a buffer of our own, and the
    // analysis and the recording read that: a server that gave up waiting
    // for a late client may already be running the next cycle, in which
    // the client before us writes that port again.
    for (std::size_t i = 0; i < L.inputs.size(); i++) {
        const auto *port = static_cast<const float *>(jack_port_get_buffer(L.inputs[i], nframes));
        float *mine = L.held.data() + i * std::size_t(L.room);
        std::memcpy(mine + L.fill, port, sizeof(float) * std::size_t(n));
        L.bufs[i] = mine;
    }
    if (whole > 0 && L.recording) L.recording->add(L.bufs, whole);
    if (whole > 0) L.session->process(L.bufs, whole);
    if (whole < L.fill + n) {
        for (std::size_t i = 0; i < L.inputs.size(); i++) {
            float *mine = L.held.data() + i * std::size_t(L.room);
            std::memmove(mine, mine + whole, sizeof(float) * std::size_t(L.fill + n - whole));
        }
    }
    L.fill += n - whole;
    int nons = 0;
    for (int k = 0; whole > 0 && k < L.session->count(); k++) {
        const pbpipe::LiveReport &r = L.session->onset(k);
        // At the onset's frame, or the period's first if that has passed.
        if (int note = L.map->note(r.templ); note >= 0)
            L.ons[nons++] = {int(std::clamp<std::int64_t>(r.frame - start, 0, nframes - 1)), note,
                             pbpipe::midi_velocity(L.map->curve, r.velocity)};
        if (pbpipe::LiveReport *slot = L.printed.slot()) {
            *slot = r;
            L.printed.push();
        } else {
            L.not_printed.fetch_add(1, std::memory_order_relaxed);
        }
    }
    write_events(L, midi, L.events, L.notes.period(start, int(nframes), L.ons, nons, L.events, cap));
}

int on_xrun(void *arg)
{
    static_cast<Live *>(arg)->xruns.fetch_add(1, std::memory_order_relaxed);
    return 0;
}

void on_shutdown(void *arg)
{
    static_cast<Live *>(arg)->server_gone.store(true);
    stop_requested.store(true);
}

// The audio output ports of the server: capture (physical) ports first.
int list_ports(jack_client_t *c)
{
    const char **ports = jack_get_ports(c, nullptr, JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput);
    std::vector<std::string> physical, other;
    for (const char **p = ports; p && *p; p++) {
        jack_port_t *port = jack_port_by_name(c, *p);
        (port && (jack_port_flags(port) & JackPortIsPhysical) ? physical : other).push_back(*p);
    }
    if (ports) jack_free(ports);
    for (auto &p : physical) std::printf("%s\tcapture\n", p.c_str());
    for (auto &p : other) std::printf("%s\n", p.c_str());
    return finish_output("listen") ? 0 : 1;
}

void print_report(const ListenOptions &o, const pbpipe::LiveReport &r, double time)
{
    FileResult fr;
    fr.path = o.name;
    OnsetReport rep;
    rep.time = time;
    rep.templ = r.templ;
    rep.velocity = r.velocity;
    rep.temperature = r.temperature;
    rep.spectra.resize(std::size_t(r.ninputs));
    for (int i = 0; i < r.ninputs; i++)
        rep.spectra[std::size_t(i)].assign(r.spectra + i * r.nfilters,
                                           r.spectra + (i + 1) * r.nfilters);
    fr.reports.push_back(std::move(rep));
    write_reports(stdout, o.format, o.spectra, false, fr);
    std::fflush(stdout);
}

}  // namespace

int cmd_listen(int argc, char **argv)
{
    ListenOptions o;
    if (int st = parse_listen_options(argc, argv, o); st >= 0) return st;
    auto fail = [](const std::string &msg) {
        std::fprintf(stderr, "patchbay listen: %s\n", msg.c_str());
        return 1;
    };

    jack_status_t status;
    jack_options_t jopts = JackNoStartServer;
    if (!o.server.empty()) jopts = jack_options_t(jopts | JackServerName);
    jack_client_t *client = jack_client_open(o.name.c_str(), jopts, &status, o.server.c_str());
    if (!client)
        return fail("cannot connect to the JACK server" +
                    (o.server.empty() ? std::string() : " '" + o.server + "'") +
                    " (is it running? start one with, for example, "
                    "jackd -d alsa, or jackd -d dummy -r 48000 -p 64)");
    struct Closer {
        jack_client_t *c;
        ~Closer() { jack_client_close(c); }
    } closer{client};
    if (o.list_ports) return list_ports(client);

    const int sr = int(jack_get_sample_rate(client));
    const int period = int(jack_get_buffer_size(client));
    const bool default_block = o.det.block == 0;
    if (default_block) o.det.block = period % 64 == 0 ? 64 : period;
    if (!default_block && period % o.det.block != 0)
        return fail("--block " + std::to_string(o.det.block) + " does not divide the server's period of " +
                    std::to_string(period) + " frames");
    if (!o.templates.empty()) o.templates = absolute_path(o.templates);
    if (!o.save_templates.empty()) o.save_templates = absolute_path(o.save_templates);

    pbpipe::SessionOptions so = session_options(o);
    // As `onsets` analyses files: in blocks no longer than the detector's
    // hop (a longer block merges attacks less than a block apart).
    if (default_block) o.det.block = so.det.block = pbpipe::session_plan(so, sr, o.inputs, nullptr).det.block;
    so.templates = o.templates;
    so.save_templates = !o.save_templates.empty();

    std::vector<ConsoleLine> console;
    auto show_console = [&] {
        for (auto &c : console)
            if (!o.quiet || c.error)
                std::fprintf(stderr, "%s: %s%s\n", o.name.c_str(), c.error ? "error: " : "",
                             c.text.c_str());
        console.clear();
    };
    if (o.verbose) {
        std::vector<std::string> dirs = o.det.plugin_path;
        dirs.push_back(o.det.plugin_dir);
        show_plugin_search("listen", dirs);
    }
    pbpipe::LiveSession session(so, sr, o.inputs, console);
    if (!session.ok()) {
        show_console();
        using P = pbpipe::LiveSession::Problem;
        if (session.problem() == P::unreadable_templates) {
            std::fprintf(stderr, "patchbay listen: cannot read templates from %s\n",
                         o.templates.c_str());
            return 2;
        }
        if (session.problem() == P::refused) return fail("--send \"" + session.refused() + "\" was refused");
        return fail("dudi~ could not be created");
    }
    if (session.templates_read() > 0) {
        const int groups = session.templates_read() / std::max(session.detector().det().ninputs(), 1);
        if (!o.quiet && groups > int(o.notes.notes.size()))
            std::fprintf(stderr, "patchbay listen: note: %d template groups, %zu notes: groups "
                                 "from %zu on play note %d\n", groups, o.notes.notes.size(),
                         o.notes.notes.size(), o.notes.notes.back());
    }
    show_console();

    auto L = std::make_unique<Live>();
    L->client = client;
    L->session = &session;
    L->map = &o.notes;
    L->block = o.det.block;
    L->notes.configure(o.notes.channel, std::llround(o.notes.note_length_ms * sr / 1000.0));
    const int nin = std::min(o.inputs, pbpipe::live_max_inputs);
    for (int i = 0; i < nin; i++) {
        std::string pname = "in_" + std::to_string(i + 1);
        jack_port_t *p = jack_port_register(client, pname.c_str(), JACK_DEFAULT_AUDIO_TYPE,
                                            JackPortIsInput, 0);
        if (!p) return fail("cannot register the port " + pname);
        L->inputs.push_back(p);
    }
    L->midi_out = jack_port_register(client, "midi_out", JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
    if (!L->midi_out) return fail("cannot register the port midi_out");
    // Ten seconds of audio: the disk may stall that long before a sample is lost.
    Recording recording;
    if (!o.record.empty()) {
        if (std::string why = recording.open(o.record, sr, nin, 10.0); !why.empty())
            return fail("--record " + o.record + ": cannot write it (" + why + ")");
        L->recording = &recording;
    }
    session.go_live(std::max(period, 8192));
    L->room = std::max(period, 8192) + L->block;
    L->held.assign(L->inputs.size() * std::size_t(L->room), 0.0f);

    jack_set_process_callback(client, process, L.get());
    jack_set_xrun_callback(client, on_xrun, L.get());
    jack_on_shutdown(client, on_shutdown, L.get());
    struct sigaction sa {};
    sa.sa_handler = on_stop_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    if (jack_activate(client) != 0) return fail("cannot activate the JACK client");
    int status_code = 0;
    for (std::size_t i = 0; i < o.connect.size(); i++) {
        const char *to = jack_port_name(L->inputs[i]);
        if (int e = jack_connect(client, o.connect[i].c_str(), to); e != 0 && e != EEXIST) {
            std::fprintf(stderr, "patchbay listen: --connect %s: cannot connect it to %s\n",
                         o.connect[i].c_str(), to);
            status_code = 1;
            stop_requested.store(true);
        }
    }
    if (!o.quiet) {
        std::string how = session.raw() ? "raw reports, times compensated by " +
                                              format_float(float(session.latency_ms())) + " ms"
                                        : "second stage on";
        std::fprintf(stderr, "patchbay listen: %d Hz, period %d, block %d, %d input%s, %s; "
                             "Ctrl-C stops\n",
                     sr, period, o.det.block, nin, nin == 1 ? "" : "s", how.c_str());
    }
    if (o.format == OnsetFormat::text) {
        write_header(stdout, o.format, o.spectra, nin, 0);
        std::fflush(stdout);
    }

    // The main thread prints what the callback queued, until told to stop.
    auto drain = [&] {
        while (const pbpipe::LiveReport *r = L->printed.front()) {
            print_report(o, *r, double(std::max<std::int64_t>(r->frame - session.origin(), 0)) / sr);
            L->printed.pop();
        }
        while (const pbpipe::LiveConsoleLine *l = session.detector().console.front()) {
            if (!o.quiet || l->error)
                std::fprintf(stderr, "%s: %s%s\n", o.name.c_str(), l->error ? "error: " : "", l->text);
            session.detector().console.pop();
        }
    };
    const auto started = std::chrono::steady_clock::now();
    while (!stop_requested.load()) {
        drain();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (o.seconds > 0 &&
            std::chrono::steady_clock::now() - started >= std::chrono::duration<double>(o.seconds))
            break;
    }
    // Sounding notes end before the client goes.
    L->closing.store(true, std::memory_order_release);
    for (int i = 0; i < 100 && !L->closed.load(std::memory_order_acquire) && !L->server_gone.load(); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    if (!L->server_gone.load()) jack_deactivate(client);
    drain();
    if (recording.is_open()) {
        if (std::string why = recording.close(); !why.empty()) {
            std::fprintf(stderr, "patchbay listen: --record %s: %s\n", o.record.c_str(), why.c_str());
            status_code = 1;
        } else if (!o.quiet) {
            std::fprintf(stderr, "patchbay listen: recorded %lld frames (%.3f s) to %s\n",
                         (long long)recording.frames(), double(recording.frames()) / sr,
                         o.record.c_str());
        }
    }
    session.report_unusable(console);
    show_console();

    if (!o.save_templates.empty()) {
        std::string why;
        const bool saved = session.write_templates(o.save_templates, why);
        drain();
        if (!saved) {
            std::fprintf(stderr, "patchbay listen: --save-templates %s: not written (%s)\n",
                         o.save_templates.c_str(), why.c_str());
            status_code = 1;
        }
    }
    std::fprintf(stderr, "patchbay listen: xruns: %llu; callbacks over their period: %llu "
                         "(longest %llu us, mean %.1f us, period %.0f us)\n",
                 (unsigned long long)L->xruns.load(), (unsigned long long)L->late.load(),
                 (unsigned long long)L->longest_us.load(),
                 1e-3 * double(L->total_ns.load()) / double(std::max<std::uint64_t>(L->callbacks.load(), 1)),
                 1e6 * period / sr);
    auto warn = [&](std::uint64_t n, const char *what) {
        if (n) std::fprintf(stderr, "patchbay listen: %llu %s\n", (unsigned long long)n, what);
    };
    warn(L->not_printed.load(), "attacks not printed (the output was too slow)");
    warn(session.overflow(), "attacks dropped (too many in one period)");
    warn(L->midi_lost.load(), "MIDI events lost (the port's buffer was full)");
    warn(L->bad_periods.load(), "periods not analysed (longer than the room made at the start)");
    warn(L->frames_missed.load(), "frames of cycles the server ran without listen (never heard)");
    warn(L->cycles_again.load(), "cycles the server ran listen twice for");
    if (L->server_gone.load()) {
        std::fprintf(stderr, "patchbay listen: the JACK server stopped\n");
        status_code = 1;
    }
    if (!finish_output("listen")) status_code = 1;
    return status_code;
}

}  // namespace pbcli
