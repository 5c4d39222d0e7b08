// Whole-command throughput of `patchbay onsets` on a 10-minute drum
// recording from pb-drumkit, as a multiple of real time, next to Debian's
// aubioonset on the same file.  Both run as separate processes with their
// output thrown away, so start-up, file reading and printing are included.
#include <benchmark/benchmark.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

const double seconds = 600;

std::string bin_dir()
{
    char buf[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    std::string exe = n > 0 ? std::string(buf, std::size_t(n)) : ".";
    return exe.substr(0, exe.rfind('/'));
}

// Runs argv with standard output and error to /dev/null; the exit status.
int run(const std::vector<std::string> &args)
{
    pid_t pid = fork();
    if (pid == 0) {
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

// The recording, made once per process and removed at its end.
struct Recording {
    std::string dir, wav;
    Recording()
    {
        char tmpl[] = "/tmp/patchbay-bench-XXXXXX";
        if (!mkdtemp(tmpl)) return;
        dir = tmpl;
        std::string path = dir + "/groove10min.wav";
        if (run({bin_dir() + "/pb-drumkit", "--seconds", std::to_string(int(seconds)), path}) == 0)
            wav = path;
    }
    ~Recording()
    {
        if (!wav.empty()) unlink(wav.c_str());
        if (!dir.empty()) rmdir(dir.c_str());
    }
};

const std::string &recording()
{
    static Recording r;
    return r.wav;
}

void time_command(benchmark::State &state, const std::vector<std::string> &args)
{
    if (recording().empty()) {
        state.SkipWithError("pb-drumkit could not make the recording");
        return;
    }
    if (access(args[0].c_str(), X_OK) != 0) {
        state.SkipWithError((args[0] + " is not installed").c_str());
        return;
    }
    double wall = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        int st = run(args);
        wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        if (st != 0) {
            state.SkipWithError((args[0] + " failed").c_str());
            return;
        }
    }
    // Seconds of audio per second of wall time.
    state.counters["x_realtime"] = seconds * double(state.iterations()) / wall;
}

void BM_patchbay_onsets(benchmark::State &state)
{
    time_command(state, {bin_dir() + "/patchbay", "onsets", "-q", recording()});
}

void BM_patchbay_onsets_csv_spectra(benchmark::State &state)
{
    time_command(state, {bin_dir() + "/patchbay", "onsets", "-q", "--format", "csv",
                         "--spectra", recording()});
}

void BM_aubioonset(benchmark::State &state)
{
    time_command(state, {"/usr/bin/aubioonset", "-i", recording()});
}

}  // namespace

BENCHMARK(BM_patchbay_onsets)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_patchbay_onsets_csv_spectra)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_aubioonset)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
