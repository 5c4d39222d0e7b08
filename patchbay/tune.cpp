// patchbay tune: searches the onset settings (the detector's and the second
// stage's) on the user's own labelled files, with the score of
// `patchbay score` as the objective (the pooled F, less a cost for extra
// onsets on files of sparse hits and for late or early onsets), and writes
// the best settings file.
// Each trial writes a settings file and runs `patchbay onsets --settings`
// on every file, several at once, so that what is scored is exactly what
// the command prints with the file written at the end.
#include "commands.hpp"

#include "cli_util.hpp"
#include "option_rows.hpp"
#include "common/safe_write.hpp"
#include "pipeline/onset_settings.hpp"
#include "pipeline/scoring.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace pbcli {

namespace {

const char usage_head[] =
    "usage: patchbay tune [OPTIONS] AUDIO REF [AUDIO REF...] [--check AUDIO REF...]\n"
    "Searches the detector and second-stage settings of patchbay onsets for the best\n"
    "F score (patchbay score) on the AUDIO files against their reference onsets REF,\n"
    "and writes the best settings file for patchbay onsets --settings. Pairs after\n"
    "--check are scored before and after but not tuned on. The objective is the pooled\n"
    "F, less 10 points per extra onset per hit on files of sparse hits and 1 point per\n"
    "ms of 95th-percentile timing error beyond --p95.\n";

const OptionRow option_rows[] = {
    {"-o, --output", "FILE", "settings file to write (default tuned.settings)"},
    {"--settings", "FILE", "start from these settings (default: the command's defaults)"},
    {"--keys", "K1,K2,...", "the settings to search (default: every one with a tuning range)"},
    {"--rounds", "N", "passes over the keys, each with finer steps (default 2)"},
    {"--window", "MS", "matching window of the score (default 50)"},
    {"--sparse", "S", "files whose reference onsets are all S or more apart hold\n"
                      "sparse hits (default 0.5; 0: none)"},
    {"--p95", "MS", "timing error allowed to the 95th percentile (default 8; 0: no cost)"},
    {"--onsets", "\"ARGS\"", "more options for every patchbay onsets run, split at blanks"},
    {"-j", "N", "files analysed at once (default 4)"},
    {"--jobs", "N", nullptr},
    {"-q, --quiet", nullptr, "no progress lines"},
    {"--check", nullptr, nullptr},  // the pairs after it are checked, not tuned on
    rows::help,
};

struct FilePair {
    std::string audio, ref;
    std::vector<double> ref_times;
    bool sparse = false;  // its hits are sparse: an onset beyond them is a re-trigger
};

struct TuneOptions {
    std::vector<FilePair> tune, check;
    std::string output = "tuned.settings", start;
    std::vector<std::string> keys, onsets_args;
    long rounds = 2, jobs = 4;
    double window_ms = 50;
    double sparse_s = 0.5;  // files whose reference onsets are all this far apart hold sparse hits
    double p95_ms = 8;      // 95th-percentile timing error allowed (0: timing costs nothing)
    bool quiet = false;
};

int usage_error(const std::string &msg)
{
    std::fprintf(stderr, "patchbay tune: %s\ntry 'patchbay tune --help'\n", msg.c_str());
    return 2;
}

int parse_options(int argc, char **argv, TuneOptions &o)
{
    std::vector<std::string> pos[2];
    int target = 0;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (a.empty() || a[0] != '-') {
            pos[target].push_back(a);
            continue;
        }
        std::string name, value, err;
        if (!read_option(argc, argv, i, option_rows, name, value, err)) return usage_error(err);
        long n;
        double d;
        if (name == "--help") {
            std::fputs(options_help(usage_head, option_rows, 21).c_str(), stdout);
            return 0;
        } else if (name == "--check") {
            target = 1;
        } else if (name == "--quiet") {
            o.quiet = true;
        } else if (name == "--output") {
            o.output = value;
        } else if (name == "--settings") {
            if (value.empty()) return usage_error("--settings: no file name");
            o.start = value;
        } else if (name == "--keys") {
            std::string cur;
            const std::size_t had = o.keys.size();
            for (char c : value + ",") {
                if (c != ',') { cur += c; continue; }
                if (!cur.empty()) o.keys.push_back(cur);
                cur.clear();
            }
            // No key at all would mean every key, not what was asked.
            if (o.keys.size() == had) return usage_error("--keys: no settings key in '" + value + "'");
        } else if (name == "--rounds") {
            if (!parse_int(value, n) || n < 1 || n > 20)
                return usage_error("--rounds: '" + value + "' is not a count from 1 to 20");
            o.rounds = n;
        } else if (name == "--window") {
            if (!parse_double(value, d) || d < 0 || d > 1e6)
                return usage_error("--window: '" + value + "' is not a window in milliseconds");
            o.window_ms = d;
        } else if (name == "--sparse") {
            if (!parse_double(value, d) || d < 0 || d > 1e6)
                return usage_error("--sparse: '" + value + "' is not a time in seconds");
            o.sparse_s = d;
        } else if (name == "--p95") {
            if (!parse_double(value, d) || d < 0 || d > 1e6)
                return usage_error("--p95: '" + value + "' is not a time in milliseconds");
            o.p95_ms = d;
        } else if (name == "--onsets") {
            o.onsets_args = split_words(value);
        } else if (name == "-j" || name == "--jobs") {
            if (!parse_int(value, n) || n < 1 || n > 256)
                return usage_error("-j: '" + value + "' is not a count from 1 to 256");
            o.jobs = n;
        }
    }
    for (int t = 0; t < 2; t++) {
        if (pos[t].size() % 2)
            return usage_error("files come in pairs, AUDIO REF; '" + pos[t].back() + "' has no reference");
        for (std::size_t k = 0; k < pos[t].size(); k += 2)
            (t ? o.check : o.tune).push_back({pos[t][k], pos[t][k + 1], {}, false});
    }
    if (o.tune.empty()) return usage_error("no files to tune on: AUDIO REF");
    for (auto &k : o.keys) {
        bool known = false;
        for (auto &sk : pbpipe::setting_keys()) known = known || k == sk.name;
        if (!known) return usage_error("--keys: '" + k + "' is not a settings key");
    }
    // Written after the search: a path that cannot take the result is
    // found before it, not when the search's work would be lost.
    if (std::string why = output_path_problem(o.output); !why.empty())
        return usage_error("--output" + (o.output.empty() ? "" : " " + o.output) + ": " + why);
    return -1;
}

// The settings as a settings file holds them.
std::string settings_text(const pbpipe::OnsetSettings &s)
{
    char *buf = nullptr;
    std::size_t len = 0;
    std::FILE *f = open_memstream(&buf, &len);
    if (!f) return "";
    pbpipe::write_settings(f, s);
    std::fclose(f);
    std::string text(buf, len);
    std::free(buf);
    return text;
}

// The value of one key, as a settings file writes it.
std::string value_of(const pbpipe::OnsetSettings &s, const std::string &key)
{
    const std::string text = settings_text(s);
    std::string found;
    for (std::size_t p = 0; p < text.size();) {
        std::size_t nl = text.find('\n', p);
        if (nl == std::string::npos) nl = text.size();
        auto w = split_words(text.substr(p, nl - p));
        if (w.size() == 2 && w[0] == key) found = w[1];
        p = nl + 1;
    }
    return found;
}

std::string self_path()
{
    char buf[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, std::size_t(n)) : "patchbay";
}

// What one trial scores on a set of files.
struct Trial {
    pbpipe::Score total;   // pooled over the files
    pbpipe::Score sparse;  // pooled over the files of sparse hits
};

// Points of F (1 = 100 %) an extra onset per hit on the files of sparse
// hits costs, and a millisecond of 95th-percentile timing error beyond the
// allowed one.
constexpr double extra_cost = 0.1, late_cost = 0.01;

// The search's objective: the pooled F, less those costs.  On sparse hits
// an extra onset is a re-trigger, which the pooled F barely sees when the
// other files hold many more hits; the timing is not in F at all.
double objective(const Trial &t, const TuneOptions &o)
{
    double j = t.total.f_measure();
    if (t.sparse.references > 0)
        j -= extra_cost * double(t.sparse.detections - t.sparse.matched) / double(t.sparse.references);
    const double p95 = t.total.timing().p95_abs;
    if (o.p95_ms > 0 && !std::isnan(p95)) j -= late_cost * std::max(0.0, 1e3 * p95 - o.p95_ms);
    return j;
}

// Runs `patchbay onsets` with the settings on every audio file, at most
// jobs at once, and scores the detections; false with err when a run fails.
struct Evaluator {
    const TuneOptions &o;
    std::string dir, exe = self_path();
    std::map<std::string, Trial> cache;  // by settings text and file set
    int trials = 0;

    bool score(const pbpipe::OnsetSettings &s, const std::vector<FilePair> &files, Trial &total,
               std::string &err)
    {
        const std::string text = settings_text(s);
        const std::string key = text + (&files == &o.check ? "check" : "tune");
        if (auto it = cache.find(key); it != cache.end()) {
            total = it->second;
            return true;
        }
        trials++;
        const std::string settings = dir + "/trial.settings";
        if (std::FILE *f = std::fopen(settings.c_str(), "w")) {
            std::fputs(text.c_str(), f);
            if (std::fclose(f) != 0) return err = settings + ": write error", false;
        } else {
            return err = settings + ": " + std::strerror(errno), false;
        }
        std::vector<std::string> outs(files.size());
        std::map<pid_t, std::size_t> live;
        std::size_t next = 0;
        bool ok = true;
        while (next < files.size() || !live.empty()) {
            while (ok && live.size() < std::size_t(o.jobs) && next < files.size()) {
                outs[next] = dir + "/out" + std::to_string(next) + ".txt";
                std::vector<std::string> args = {exe, "onsets", "-q", "--format", "labels", "--settings", settings};
                args.insert(args.end(), o.onsets_args.begin(), o.onsets_args.end());
                args.push_back(files[next].audio);
                pid_t pid = fork();
                if (pid == 0) {
                    int fd = open(outs[next].c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
                    int efd = open((outs[next] + ".err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
                    if (fd < 0 || efd < 0) _exit(126);
                    dup2(fd, 1);
                    dup2(efd, 2);
                    std::vector<char *> argv;
                    for (auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
                    argv.push_back(nullptr);
                    execv(argv[0], argv.data());
                    _exit(127);
                }
                if (pid < 0) {
                    err = std::string("fork: ") + std::strerror(errno);
                    ok = false;
                    break;
                }
                live[pid] = next++;
            }
            if (live.empty()) break;
            int st = 0;
            pid_t pid = wait(&st);
            if (pid < 0) break;
            std::size_t k = live[pid];
            live.erase(pid);
            if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) {
                std::vector<pbpipe::Event> none;
                std::string msg;
                if (std::FILE *e = std::fopen((outs[k] + ".err").c_str(), "r")) {
                    char line[512];
                    while (std::fgets(line, sizeof line, e)) msg += line;
                    std::fclose(e);
                }
                if (ok) err = files[k].audio + ": patchbay onsets failed" + (msg.empty() ? "" : ": " + msg);
                ok = false;
            }
        }
        if (!ok) return false;
        total = Trial{};
        for (std::size_t k = 0; k < files.size(); k++) {
            std::vector<pbpipe::Event> det;
            if (!pbpipe::read_events(outs[k], det, err)) return false;
            auto one = pbpipe::score_onsets(files[k].ref_times, pbpipe::event_times(det), o.window_ms / 1e3);
            total.total.add(one);
            if (files[k].sparse) total.sparse.add(one);
        }
        cache[key] = total;
        return true;
    }
};

// Better: a higher objective; at an equal one (to 1e-9), a smaller mean
// timing error.
bool better(const Trial &a, const Trial &b, const TuneOptions &o)
{
    double fa = objective(a, o), fb = objective(b, o);
    if (std::fabs(fa - fb) > 1e-9) return fa > fb;
    double ta = a.total.timing().mean_abs, tb = b.total.timing().mean_abs;
    return !std::isnan(ta) && (std::isnan(tb) || ta < tb - 1e-12);
}

std::string summary(const pbpipe::Score &s)
{
    auto t = s.timing();
    char buf[160];
    std::snprintf(buf, sizeof buf, "%6zu %6zu %6zu %7.2f %7.2f %7.2f %7.2f %+7.2f", s.references,
                  s.detections, s.matched, 100 * s.precision(), 100 * s.recall(), 100 * s.f_measure(),
                  std::isnan(t.p95_abs) ? 0.0 : 1e3 * t.p95_abs, std::isnan(t.bias) ? 0.0 : 1e3 * t.bias);
    return buf;
}

// A value for people: "30" rather than the shortest "3e+01".
std::string shown(const std::string &value)
{
    double v;
    if (!parse_double(value, v)) return value;
    char buf[32];
    std::snprintf(buf, sizeof buf, "%g", v);
    return buf;
}

const std::vector<const char *> integer_keys = {"attack_frames"};

// The values tried for a key in a round: the current one moved by 1 and 2
// steps each way, a step being a quarter of the tuning range in the first
// round and half as much in each later one, kept inside the range.
std::vector<std::string> candidates(const pbpipe::SettingKey &k, const std::string &current, long round)
{
    if (std::string(k.name) == "channels") return {current == "mix" ? "separate" : "mix"};
    double v;
    if (!parse_double(current, v)) return {};
    const bool integer =
        std::find_if(integer_keys.begin(), integer_keys.end(), [&](const char *n) { return k.name == std::string(n); }) !=
        integer_keys.end();
    const double step = (k.tune_hi - k.tune_lo) / 4 / std::pow(2.0, double(round));
    std::vector<std::string> out;
    for (double m : {-2.0, -1.0, 1.0, 2.0}) {
        double c = std::clamp(v + m * step, k.tune_lo, k.tune_hi);
        if (integer) c = std::round(c);
        c = std::clamp(c, k.lo, k.hi);
        std::string text = format_float(float(c));
        if (text != current && std::find(out.begin(), out.end(), text) == out.end()) out.push_back(text);
    }
    return out;
}

}  // namespace

int cmd_tune(int argc, char **argv)
{
    TuneOptions o;
    if (int st = parse_options(argc, argv, o); st >= 0) return st;
    for (auto *set : {&o.tune, &o.check})
        for (auto &p : *set) {
            std::vector<pbpipe::Event> ev;
            std::string err;
            if (!pbpipe::read_events(p.ref, ev, err)) {
                std::fprintf(stderr, "patchbay tune: %s\n", err.c_str());
                return 2;
            }
            p.ref_times = pbpipe::event_times(ev);
            std::vector<double> t = p.ref_times;
            std::sort(t.begin(), t.end());
            p.sparse = o.sparse_s > 0 && !t.empty();
            for (std::size_t k = 1; k < t.size(); k++) p.sparse = p.sparse && t[k] - t[k - 1] >= o.sparse_s;
        }
    std::size_t nsparse = 0;
    for (auto &p : o.tune) nsparse += p.sparse;
    pbpipe::OnsetSettings s;
    std::string err;
    if (!o.start.empty() && !pbpipe::read_settings(o.start, s, err)) {
        std::fprintf(stderr, "patchbay tune: --settings %s\n", err.c_str());
        return 2;
    }
    std::vector<const pbpipe::SettingKey *> keys;
    for (auto &k : pbpipe::setting_keys()) {
        bool wanted = o.keys.empty() ? (k.tune_hi > k.tune_lo || std::string(k.name) == "channels")
                                     : std::find(o.keys.begin(), o.keys.end(), k.name) != o.keys.end();
        if (wanted) keys.push_back(&k);
    }

    char tmpl[] = "/tmp/patchbay-tune-XXXXXX";
    if (!mkdtemp(tmpl)) {
        std::fprintf(stderr, "patchbay tune: cannot make a scratch folder: %s\n", std::strerror(errno));
        return 1;
    }
    Evaluator ev{o, tmpl, self_path(), {}, 0};
    auto cleanup = [&] { std::system(("rm -rf '" + ev.dir + "'").c_str()); };
    auto fail = [&](const std::string &msg) {
        std::fprintf(stderr, "patchbay tune: %s\n", msg.c_str());
        cleanup();
        return 1;
    };

    Trial before, best, check_before, check_after;
    if (!ev.score(s, o.tune, before, err)) return fail(err);
    if (!o.check.empty() && !ev.score(s, o.check, check_before, err)) return fail(err);
    best = before;
    if (!o.quiet)
        std::fprintf(stderr, "start: F %.2f %%, objective %.2f on %zu file%s (%zu of sparse hits)\n",
                     100 * before.total.f_measure(), 100 * objective(before, o), o.tune.size(),
                     o.tune.size() == 1 ? "" : "s", nsparse);
    for (long round = 0; round < o.rounds; round++) {
        for (auto *k : keys) {
            const std::string current = value_of(s, k->name);
            std::string chosen = current;
            for (auto &c : candidates(*k, current, round)) {
                pbpipe::OnsetSettings trial = s;
                if (!pbpipe::set_setting(trial, k->name, c, err)) continue;
                if (trial.det.thresh_lo > trial.det.thresh_hi) continue;
                Trial sc;
                if (!ev.score(trial, o.tune, sc, err)) return fail(err);
                if (better(sc, best, o)) {
                    best = sc;
                    chosen = c;
                }
            }
            if (chosen != current) {
                pbpipe::set_setting(s, k->name, chosen, err);
                if (!o.quiet)
                    std::fprintf(stderr, "round %ld: %s %s -> %s: F %.2f %%, objective %.2f\n", round + 1,
                                 k->name, shown(current).c_str(), shown(chosen).c_str(),
                                 100 * best.total.f_measure(), 100 * objective(best, o));
            }
        }
    }
    if (!o.check.empty() && !ev.score(s, o.check, check_after, err)) return fail(err);
    cleanup();

    char head[200];
    std::snprintf(head, sizeof head,
                  "# patchbay tune: F %.2f %% on %zu file%s (%.2f %% before), objective %.2f (%.2f before), "
                  "%d trials\n",
                  100 * best.total.f_measure(), o.tune.size(), o.tune.size() == 1 ? "" : "s",
                  100 * before.total.f_measure(), 100 * objective(best, o), 100 * objective(before, o),
                  ev.trials);
    // Written whole or not at all: a failed write keeps an older file of that name.
    if (!pbfile::write_file(o.output, head + settings_text(s), err)) {
        std::fprintf(stderr, "patchbay tune: %s: %s\n", o.output.c_str(), err.c_str());
        return 1;
    }

    std::printf("# settings: %s (%d trials); window %g ms; P, R, F in %%, p95 and bias in ms\n",
                o.output.c_str(), ev.trials, o.window_ms);
    std::string sparse_part = "no files count as sparse hits", late_part = "timing costs nothing";
    char buf[160];
    if (o.sparse_s > 0) {
        std::snprintf(buf, sizeof buf,
                      "less %g for each extra onset per hit on files of sparse hits (onsets %g s or more apart)",
                      100 * extra_cost, o.sparse_s);
        sparse_part = buf;
    }
    if (o.p95_ms > 0) {
        std::snprintf(buf, sizeof buf, "less %g for each ms of p95 beyond %g ms", 100 * late_cost, o.p95_ms);
        late_part = buf;
    }
    std::printf("# objective: F in %%, %s, %s\n", sparse_part.c_str(), late_part.c_str());
    std::printf("#          refs   dets  pairs       P       R       F     p95    bias  objective  sparse\n");
    auto line = [&](const char *what, const Trial &t) {
        std::printf("%s %s %10.2f %7zu\n", what, summary(t.total).c_str(), 100 * objective(t, o),
                    t.sparse.references);
    };
    line("tuned  before", before);
    line("tuned  after ", best);
    if (!o.check.empty()) {
        line("check  before", check_before);
        line("check  after ", check_after);
    }
    return finish_output("tune") ? 0 : 1;
}

}  // namespace pbcli
