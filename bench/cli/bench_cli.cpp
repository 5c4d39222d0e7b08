// Whole-command throughput of `patchbay onsets` on a 10-minute drum
// recording from pb-drumkit, as a multiple of real time, next to Debian's
// aubioonset on the same file.  Both run as separate processes with their
// output thrown away, so start-up, file reading and printing are included:
// free to use any core, both pinned to the core this program runs on, the
// command with -j 2 on the one file (the detector's powers in a thread),
// and over 20 files of 30 s with all cores (-j, and xargs -P for the peer).
// The session rows run the same pipeline in this process, once with the
// detector's powers computed ahead many frames at a time and once frame by
// frame as the detector computes them itself.
#include "pipeline/onset_session.hpp"
#include "pipeline/plugin_dir.hpp"
#include "pipeline/sound_stream.hpp"

#include <benchmark/benchmark.h>

#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

const double seconds = 600;   // the long recording
const int nshort = 20;        // the short ones, 30 s each
const double short_seconds = 30;

std::string bin_dir()
{
    char buf[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    std::string exe = n > 0 ? std::string(buf, std::size_t(n)) : ".";
    return exe.substr(0, exe.rfind('/'));
}

int cores() { return int(std::max(1L, sysconf(_SC_NPROCESSORS_ONLN))); }

// Runs argv with standard output and error to /dev/null, on core `pin` if
// it is not negative; the exit status.
int run(const std::vector<std::string> &args, int pin = -1)
{
    pid_t pid = fork();
    if (pid == 0) {
        if (pin >= 0) {
            cpu_set_t set;
            CPU_ZERO(&set);
            CPU_SET(pin, &set);
            sched_setaffinity(0, sizeof set, &set);
        }
        std::freopen("/dev/null", "w", stdout);
        std::freopen("/dev/null", "w", stderr);
        std::vector<char *> argv;
        for (auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// The recordings, made once per process and removed at its end.
struct Recordings {
    std::string dir, wav;
    std::vector<std::string> shorts;
    Recordings()
    {
        char tmpl[] = "/tmp/patchbay-bench-XXXXXX";
        if (!mkdtemp(tmpl)) return;
        dir = tmpl;
        std::string path = dir + "/groove10min.wav";
        if (run({bin_dir() + "/pb-drumkit", "--seconds", std::to_string(int(seconds)), path}) == 0)
            wav = path;
        for (int i = 0; i < nshort; i++) {
            std::string p = dir + "/groove" + std::to_string(i) + ".wav";
            if (run({bin_dir() + "/pb-drumkit", "--seconds", std::to_string(int(short_seconds)),
                     "--seed", std::to_string(i + 1), p}) != 0) {
                shorts.clear();
                break;
            }
            shorts.push_back(p);
        }
    }
    ~Recordings()
    {
        if (!wav.empty()) unlink(wav.c_str());
        for (auto &p : shorts) unlink(p.c_str());
        if (!dir.empty()) rmdir(dir.c_str());
    }
};

const Recordings &recordings()
{
    static Recordings r;
    return r;
}

void time_command(benchmark::State &state, const std::vector<std::string> &args, double audio_s,
                  int pin = -1)
{
    if (recordings().wav.empty() || recordings().shorts.empty()) {
        state.SkipWithError("pb-drumkit could not make the recordings");
        return;
    }
    if (access(args[0].c_str(), X_OK) != 0) {
        state.SkipWithError((args[0] + " is not installed").c_str());
        return;
    }
    double wall = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        int st = run(args, pin);
        wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        if (st != 0) {
            state.SkipWithError((args[0] + " failed").c_str());
            return;
        }
    }
    // Seconds of audio per second of wall time.
    state.counters["x_realtime"] = audio_s * double(state.iterations()) / wall;
}

std::vector<std::string> onsets(std::vector<std::string> extra)
{
    std::vector<std::string> a = {bin_dir() + "/patchbay", "onsets", "-q"};
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
}

void BM_patchbay_onsets(benchmark::State &state)
{
    time_command(state, onsets({recordings().wav}), seconds);
}

void BM_patchbay_onsets_csv_spectra(benchmark::State &state)
{
    time_command(state, onsets({"--format", "csv", "--spectra", recordings().wav}), seconds);
}

void BM_aubioonset(benchmark::State &state)
{
    time_command(state, {"/usr/bin/aubioonset", "-i", recordings().wav}, seconds);
}

// Both on the core this program was started on (taskset it to choose).
void BM_patchbay_onsets_one_core(benchmark::State &state)
{
    time_command(state, onsets({recordings().wav}), seconds, sched_getcpu());
}

void BM_aubioonset_one_core(benchmark::State &state)
{
    time_command(state, {"/usr/bin/aubioonset", "-i", recordings().wav}, seconds, sched_getcpu());
}

void BM_patchbay_onsets_j2(benchmark::State &state)
{
    time_command(state, onsets({"-j", "2", recordings().wav}), seconds);
}

void BM_patchbay_onsets_20_files_all_cores(benchmark::State &state)
{
    std::vector<std::string> a = {"-j", std::to_string(cores())};
    a.insert(a.end(), recordings().shorts.begin(), recordings().shorts.end());
    time_command(state, onsets(a), nshort * short_seconds);
}

void BM_aubioonset_20_files_all_cores(benchmark::State &state)
{
    std::string list;
    for (auto &p : recordings().shorts) list += p + "\n";
    time_command(state,
                 {"/bin/sh", "-c",
                  "printf '" + list + "' | xargs -P " + std::to_string(cores()) +
                      " -n 1 /usr/bin/aubioonset -i"},
                 nshort * short_seconds);
}

// The onset pipeline in this process on the long recording, its onsets
// counted; `ahead` as DetectorSettings has it.
void session(benchmark::State &state, bool ahead)
{
    if (recordings().wav.empty()) {
        state.SkipWithError("pb-drumkit could not make the recording");
        return;
    }
    std::size_t onsets = 0;
    double wall = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        pbpipe::SoundStream in;
        if (!in.open(recordings().wav)) {
            state.SkipWithError("cannot read the recording");
            return;
        }
        pbpipe::SessionOptions o;
        o.det.plugin_dir = pbpipe::default_plugin_dir();
        o.det.ahead = ahead;
        o.notes = false;
        std::vector<pbpipe::ConsoleLine> console;
        pbpipe::OnsetSession s(o, in.sample_rate(), 1, console);
        std::vector<std::vector<float>> buf;
        for (;;) {
            const std::int64_t got = in.read(4096, {0}, buf);
            if (got <= 0) break;
            const float *ch[] = {buf[0].data()};
            s.push(ch, std::size_t(got));
            onsets += s.onsets.size();
            s.onsets.clear();
        }
        s.finish();
        onsets += s.onsets.size();
        wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    }
    state.counters["x_realtime"] = seconds * double(state.iterations()) / wall;
    state.counters["onsets"] = double(onsets) / double(state.iterations());
}

void BM_session_powers_ahead(benchmark::State &state) { session(state, true); }
void BM_session_frame_by_frame(benchmark::State &state) { session(state, false); }

}  // namespace

#define PB_COMMAND(f) BENCHMARK(f)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3)
PB_COMMAND(BM_patchbay_onsets);
PB_COMMAND(BM_patchbay_onsets_csv_spectra);
PB_COMMAND(BM_aubioonset);
PB_COMMAND(BM_patchbay_onsets_one_core);
PB_COMMAND(BM_aubioonset_one_core);
PB_COMMAND(BM_patchbay_onsets_j2);
PB_COMMAND(BM_patchbay_onsets_20_files_all_cores);
PB_COMMAND(BM_aubioonset_20_files_all_cores);
PB_COMMAND(BM_session_powers_ahead);
PB_COMMAND(BM_session_frame_by_frame);
