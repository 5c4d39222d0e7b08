// bench_dudi_ab: the dudi~ core of two builds timed in one process, so
// that a change of a few per cent shows through the swings of a shared
// machine.  Each build is a side library (dudi_ab_side.h; made by
// scripts/bench-ab.sh); both are fed the same noise blocks through
// dudi_intake as the perform routine feeds it, old and new taking turns
// every 1,024 samples (--turn), and report time per frame.
//
// Where a process's code and data happen to lie in memory moves one side's
// time by a few per cent, now and then by far more (two copies of one
// build have differed by 19 % in both load orders of one run).  So every
// measurement runs in several child processes, each loading fresh copies
// of both libraries (new pages), half of them loading the old one first;
// the ratios printed are the medians over the children.  Both sides must
// end every child with the same digest of every frame they analysed.
//
//   bench_dudi_ab [--seconds S] [--rounds R] [--turn N] [--cpu N] [--case TEXT]...
//                 OLD.so NEW.so
#include "bench/onset/dudi_ab_side.h"

#include <dlfcn.h>
#include <sched.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <utility>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <x86intrin.h>
#endif

namespace {

constexpr double sample_rate = 44100;
constexpr int hop = 128;             // the constructor's default
constexpr int noise_len = 1 << 12;   // per input, cycled (stays in cache)
constexpr int warm_bursts = 64;      // run before any is timed

struct Case {
    int npoints, ninputs, block;
    std::string name() const
    {
        return "npts:" + std::to_string(npoints) + "/inputs:" +
               std::to_string(ninputs) + "/block:" + std::to_string(block);
    }
};

// How long to measure and how: seconds of timed turns per case and child,
// samples per input in a turn, ticks per second.
struct Timing {
    double seconds;
    int turn;
    double rate;
};

const Case cases[] = {
    {256, 1, 64}, {256, 8, 64}, {256, 1, 1024},
    {1024, 1, 64}, {1024, 8, 64}, {1024, 1, 1024},
};
constexpr int ncases = sizeof cases / sizeof cases[0];

// What one child measured for one case.
struct Result {
    int ran;              // flag: this case was measured
    int bursts;           // timed turns per side
    double p10[2], med[2];  // time per frame, ticks: old, new
    double paired;        // median of new/old over adjacent turns
    int64_t frames[2];    // frames analysed
    uint64_t digest[2];   // dudi_ab_digest of each side at the end
    char error[160];      // why the child failed; empty if it did not
};

// The functions of one side library.
struct Side {
    void *lib = nullptr;
    int (*version)(void);
    void *(*make)(int, int, int);
    void (*release)(void *);
    void (*perform)(void *, float *const *, int);
    int64_t (*frames)(const void *);
    uint64_t (*digest)(const void *);

    // Loads a fresh copy of the library at path (so that its pages are
    // new to this process); empty string or what failed.
    std::string open(const char *path)
    {
        const std::string copy = fresh_copy(path);
        if (copy.empty())
            return std::string(path) + ": cannot be read";
        lib = dlopen(copy.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!lib)
            return std::string(path) + ": " + dlerror();
        if (!find(version, "dudi_ab_version") || !find(make, "dudi_ab_new") ||
            !find(release, "dudi_ab_free") || !find(perform, "dudi_ab_perform") ||
            !find(frames, "dudi_ab_frames") || !find(digest, "dudi_ab_digest"))
            return std::string(path) + ": not a side library (a dudi_ab_* function is missing)";
        if (version() != DUDI_AB_VERSION)
            return std::string(path) + ": side built for interface version " +
                   std::to_string(version()) + ", this program is version " +
                   std::to_string(DUDI_AB_VERSION);
        return "";
    }
    // The file's bytes in an anonymous memory file; its /proc path, or
    // empty.
    static std::string fresh_copy(const char *path)
    {
        const int in = ::open(path, O_RDONLY | O_CLOEXEC);
        const int out = memfd_create("dudi-ab-side", 0);
        bool ok = in >= 0 && out >= 0;
        char buf[1 << 16];
        ssize_t n;
        while (ok && (n = read(in, buf, sizeof buf)) > 0)
            ok = write(out, buf, (size_t)n) == n;
        if (in >= 0)
            close(in);
        if (!ok) {
            if (out >= 0)
                close(out);
            return "";
        }
        return "/proc/self/fd/" + std::to_string(out);
    }
    template <class F> bool find(F &f, const char *name)
    {
        f = (F)dlsym(lib, name);
        return f != nullptr;
    }
};

uint64_t ticks()
{
#if defined(__x86_64__) || defined(__i386__)
    return __rdtsc();
#else
    return (uint64_t)std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
#endif
}

// Ticks per second, against the steady clock over 100 ms.
double tick_rate()
{
    using clock = std::chrono::steady_clock;
    const auto t0 = clock::now();
    const uint64_t k0 = ticks();
    while (clock::now() - t0 < std::chrono::milliseconds(100)) {
    }
    const double s = std::chrono::duration<double>(clock::now() - t0).count();
    return (double)(ticks() - k0) / s;
}

float *aligned_floats(size_t n)
{
    return (float *)std::aligned_alloc(64, (n * sizeof(float) + 63) / 64 * 64);
}

// Busy and total time of every processor so far, from /proc/stat.
std::vector<std::pair<long long, long long>> cpu_times()
{
    std::vector<std::pair<long long, long long>> t;
    FILE *f = std::fopen("/proc/stat", "r");
    if (!f)
        return t;
    char line[512];
    while (std::fgets(line, sizeof line, f)) {
        int n;
        long long v[8] = {};
        if (std::sscanf(line, "cpu%d %lld %lld %lld %lld %lld %lld %lld %lld", &n, &v[0],
                        &v[1], &v[2], &v[3], &v[4], &v[5], &v[6], &v[7]) < 5 ||
            n < 0 || n > 4095)
            continue;
        if ((int)t.size() <= n)
            t.resize((size_t)n + 1, {-1, -1});
        long long total = 0;
        for (long long x : v)
            total += x;
        t[(size_t)n] = {total - v[3] - v[4], total};  // less idle and iowait
    }
    std::fclose(f);
    return t;
}

// The processor this process may run on that was the least busy over the
// last 300 ms; the current one if that cannot be told.
int idlest_cpu()
{
    cpu_set_t allowed;
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0)
        return sched_getcpu();
    const auto a = cpu_times();
    usleep(300000);
    const auto b = cpu_times();
    int best = sched_getcpu();
    double least = 2;
    for (size_t n = 0; n < a.size() && n < b.size() && n < CPU_SETSIZE; n++) {
        const long long total = b[n].second - a[n].second;
        if (!CPU_ISSET(n, &allowed) || a[n].first < 0 || total <= 0)
            continue;
        const double busy = (double)(b[n].first - a[n].first) / (double)total;
        if (busy < least) {
            least = busy;
            best = (int)n;
        }
    }
    return best;
}

double quantile(std::vector<double> v, double q)
{
    std::sort(v.begin(), v.end());
    return v[(size_t)(q * (double)(v.size() - 1))];
}

// One case, both sides (side[0] old, side[1] new) fed the same blocks,
// taking turns, the one that goes first alternating.
void measure(const Side *side, const Case &c, const Timing &timing, Result *r)
{
    void *obj[2];
    for (int k = 0; k < 2; k++) {
        obj[k] = side[k].make(c.npoints, c.ninputs, c.block);
        if (!obj[k]) {
            std::snprintf(r->error, sizeof r->error, "side %d refused %s", k,
                          c.name().c_str());
            return;
        }
    }
    std::vector<float *> noise;
    for (int i = 0; i < c.ninputs; i++) {
        std::mt19937 rng(1 + i);
        std::uniform_real_distribution<float> u(-0.5f, 0.5f);
        noise.push_back(aligned_floats(noise_len));
        for (int t = 0; t < noise_len; t++)
            noise.back()[t] = u(rng);
    }
    const int blocks = std::max(1, timing.turn / c.block);
    int pos[2] = {0, 0};
    std::vector<float *> sig((size_t)c.ninputs);
    std::vector<double> per_frame[2];
    const uint64_t budget = (uint64_t)(timing.seconds * timing.rate);
    const uint64_t start = ticks();
    for (int b = 0; b < warm_bursts || ticks() - start < budget ||
                    per_frame[0].size() < 100;
         b++) {
        for (int turn = 0; turn < 2; turn++) {
            const int k = turn ^ (b & 1);
            const int64_t f0 = side[k].frames(obj[k]);
            const uint64_t t0 = ticks();
            for (int i = 0; i < blocks; i++) {
                for (int n = 0; n < c.ninputs; n++)
                    sig[(size_t)n] = noise[(size_t)n] + pos[k];
                side[k].perform(obj[k], sig.data(), c.block);
                pos[k] = (pos[k] + c.block) % noise_len;
            }
            const uint64_t t = ticks() - t0;
            const int64_t nf = side[k].frames(obj[k]) - f0;
            if (b >= warm_bursts && nf > 0)
                per_frame[k].push_back((double)t / (double)nf);
        }
    }
    r->ran = 1;
    r->bursts = (int)std::min(per_frame[0].size(), per_frame[1].size());
    // Both sides complete the same frames in every turn, so turn i of one
    // sits beside turn i of the other: their ratio cancels what the
    // machine does slower than a pair of turns.
    std::vector<double> pairs((size_t)r->bursts);
    for (size_t i = 0; i < pairs.size(); i++)
        pairs[i] = per_frame[1][i] / per_frame[0][i];
    r->paired = quantile(pairs, 0.5);
    for (int k = 0; k < 2; k++) {
        r->p10[k] = quantile(per_frame[k], 0.1);
        r->med[k] = quantile(per_frame[k], 0.5);
        r->frames[k] = side[k].frames(obj[k]);
        r->digest[k] = side[k].digest(obj[k]);
        side[k].release(obj[k]);
    }
    for (float *p : noise)
        std::free(p);
}

// One child's measurements: `first` (0 old, 1 new) is loaded first.
// Fills results[case].
void run_order(const char *const path[2], int first, const std::vector<int> &chosen,
               const Timing &timing, Result *results)
{
    Side side[2];
    for (int k : {first, 1 - first}) {
        const std::string e = side[k].open(path[k]);
        if (!e.empty()) {
            std::snprintf(results[chosen[0]].error, sizeof results[0].error, "%s",
                          e.c_str());
            return;
        }
    }
    for (int c : chosen)
        measure(side, cases[c], timing, &results[c]);
}

int usage()
{
    std::fprintf(stderr,
                 "usage: bench_dudi_ab [--seconds S] [--rounds R] [--turn N] [--cpu N] "
                 "[--case TEXT]... "
                 "OLD.so NEW.so\n"
                 "  --seconds S  timed turns per case and child, seconds of both sides (0.2)\n"
                 "  --rounds R   children in each load order (5)\n"
                 "  --turn N     samples per input a side takes before the other's turn "
                 "(1024; at least a block)\n"
                 "  --cpu N      the processor to run on (default: the least busy one)\n"
                 "  --case TEXT  only the cases whose name holds TEXT (repeatable); names:\n");
    for (const Case &c : cases)
        std::fprintf(stderr, "               %s\n", c.name().c_str());
    return 2;
}

// The middle value, or the mean of the two middle ones.
double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

int main(int argc, char **argv)
{
    double seconds = 0.2;
    int rounds = 5, turn = 1024, cpu = -1;
    std::vector<std::string> filters;
    std::vector<const char *> paths;
    for (int i = 1; i < argc; i++) {
        const std::string a = argv[i];
        if ((a == "--seconds" || a == "--rounds" || a == "--turn" || a == "--cpu" ||
             a == "--case") &&
            i + 1 < argc) {
            const char *v = argv[++i];
            if (a == "--seconds")
                seconds = std::atof(v);
            else if (a == "--rounds")
                rounds = std::atoi(v);
            else if (a == "--turn")
                turn = std::atoi(v);
            else if (a == "--cpu")
                cpu = std::atoi(v);
            else
                filters.push_back(v);
        } else if (a.rfind("--", 0) == 0)
            return usage();
        else
            paths.push_back(argv[i]);
    }
    if (paths.size() != 2 || !(seconds > 0) || rounds < 1 || rounds > 50 || turn < 1)
        return usage();
    std::vector<int> chosen;
    for (int c = 0; c < ncases; c++) {
        bool keep = filters.empty();
        for (const std::string &f : filters)
            keep = keep || cases[c].name().find(f) != std::string::npos;
        if (keep)
            chosen.push_back(c);
    }
    if (chosen.empty()) {
        std::fprintf(stderr, "bench_dudi_ab: no case matches\n");
        return usage();
    }

    // One processor for every child: the turns of the two sides then meet
    // the same caches and the same neighbours.
    if (cpu < 0)
        cpu = idlest_cpu();
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    if (sched_setaffinity(0, sizeof set, &set) != 0) {
        std::fprintf(stderr, "bench_dudi_ab: cannot run on processor %d\n", cpu);
        return 2;
    }
    const double rate = tick_rate();
    const Timing timing = {seconds, turn, rate};

    // Child k loads the new side first when k is odd; its results are
    // row k of the shared memory.
    const int nchildren = 2 * rounds;
    const size_t bytes = sizeof(Result) * ncases * (size_t)nchildren;
    Result *shared = (Result *)mmap(nullptr, bytes, PROT_READ | PROT_WRITE,
                                    MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (shared == MAP_FAILED) {
        std::perror("bench_dudi_ab: mmap");
        return 2;
    }
    std::memset(shared, 0, bytes);
    const char *const path[2] = {paths[0], paths[1]};
    for (int k = 0; k < nchildren; k++) {
        std::fflush(stdout);
        const pid_t pid = fork();
        if (pid < 0) {
            std::perror("bench_dudi_ab: fork");
            return 2;
        }
        if (pid == 0) {
            run_order(path, k & 1, chosen, timing, shared + k * ncases);
            _exit(0);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            std::fprintf(stderr, "bench_dudi_ab: a child with the %s side loaded first failed\n",
                         k & 1 ? "new" : "old");
            return 1;
        }
        for (int c : chosen) {
            const Result &r = shared[k * ncases + c];
            if (r.error[0] || !r.ran) {
                std::fprintf(stderr, "bench_dudi_ab: %s\n",
                             r.error[0] ? r.error : "a case was not measured");
                return 1;
            }
        }
    }

    std::printf("old %s\nnew %s\nprocessor %d, %.3f GHz ticks, %d children (%.2f s per case "
                "each, half loading the new side first), turns of %d samples; x real time "
                "per input of each side, p10 / median of the turns; new/old time per frame, "
                "p10 / median of the turns and median of the adjacent turns' ratios "
                "(paired), medians over the children (range: the medians')\n",
                path[0], path[1], cpu, rate * 1e-9, nchildren, seconds, turn);
    int differ = 0;
    for (int c : chosen) {
        std::vector<double> t_p10[2], t_med[2], r_p10, r_med, r_paired, r_order[2];
        int turns = 0;
        bool same = true;
        for (int k = 0; k < nchildren; k++) {
            const Result &r = shared[k * ncases + c];
            for (int side = 0; side < 2; side++) {
                t_p10[side].push_back(r.p10[side]);
                t_med[side].push_back(r.med[side]);
            }
            r_p10.push_back(r.p10[1] / r.p10[0]);
            r_med.push_back(r.med[1] / r.med[0]);
            r_paired.push_back(r.paired);
            r_order[k & 1].push_back(r.med[1] / r.med[0]);
            turns += r.bursts;
            // Within a child both sides took the same blocks.
            same = same && r.digest[0] == r.digest[1] && r.frames[0] == r.frames[1];
        }
        differ += !same;
        auto speed = [&](double t) {
            return (double)hop / sample_rate * cases[c].ninputs / (t / rate);
        };
        std::printf("%-29s old %5.0fx %5.0fx  new %5.0fx %5.0fx  new/old p10 %.3f median %.3f"
                    " paired %.3f  (children %.3f-%.3f; old first %.3f, new first %.3f; %d turns)"
                    "  %s\n",
                    cases[c].name().c_str(), speed(median(t_p10[0])), speed(median(t_med[0])),
                    speed(median(t_p10[1])), speed(median(t_med[1])), median(r_p10),
                    median(r_med), median(r_paired),
                    *std::min_element(r_med.begin(), r_med.end()),
                    *std::max_element(r_med.begin(), r_med.end()), median(r_order[0]),
                    median(r_order[1]), turns, same ? "same bits" : "STATE DIFFERS");
    }
    if (differ)
        std::printf("bench_dudi_ab: %d case%s ended in different states: the builds do not "
                    "compute the same bits\n", differ, differ > 1 ? "s" : "");
    return differ ? 1 : 0;
}
