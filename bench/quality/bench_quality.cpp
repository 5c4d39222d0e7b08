// Detection quality of `patchbay onsets` next to Debian's aubioonset (its
// defaults), the same material in the same run: a synthetic corpus made by
// the devcorpus tools with a given seed, and tracks rendered by
// pb-kitrender from the development kits.  Prints precision, recall, F,
// timing bias and 95th-percentile timing error per corpus and condition,
// stereo against mono, onsets per isolated hit by instrument, onsets per
// minute on pink noise alone, and how often learning names the instrument.
#include "kitrender.hpp"
#include "kitscenes.hpp"
#include "pipeline/scoring.hpp"

#include <sndfile.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Scores two onset detectors on the same audio by running them as child processes and comparing
// the text files they write with reference files. main builds one list of Track records from the
// manifests of the synthetic corpus and the rendered kits, gives each track its output paths, and
// hands the command lines to run_all in two batches. The second batch needs the template files
// written by the first, so the order is fixed. After that nothing is run on the audio again: the
// tables read the detection files back through events and pool them by track kind, kit or
// instrument role. The track list must be complete before select is used, because the tables hold
// pointers into it.
const char usage_text[] =
    "usage: bench_quality [OPTIONS]\n"
    "  --seed N         devcorpus seed (default 11)\n"
    "  --kit-seed N     pb-kitrender seed (default 2)\n"
    "  --kit-sr HZ      sample rate of the kit material (default 44100)\n"
    "  --dir DIR        working folder (default: build/bench-quality beside this program)\n"
    "  --onsets \"ARGS\"  extra arguments of every patchbay onsets run (e.g. \"--settings F\")\n"
    "  -j N             processes at once (default 4)\n"
    "  --no-devcorpus   skip the synthetic corpus\n"
    "  --no-kits        skip the recorded-kit material\n";

// The numeric fields are long because main's number parser writes through a long reference. An
// empty dir means that main picks the default folder.
struct Options {
    long seed = 11, kit_seed = 2, kit_sr = 44100, jobs = 4;
    std::string dir, onsets_args;
    bool devcorpus = true, kits = true;
};

// The folder comes from the running executable's own path, so the sibling programs are found
// whatever the current directory is. If the link cannot be read, "./x" stands in and the result is
// ".".
std::string bin_dir()
{
    char buf[PATH_MAX];
    // readlink adds no terminating null, so the string is built from the returned length.
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    std::string exe = n > 0 ? std::string(buf, std::size_t(n)) : "./x";
    return exe.substr(0, exe.rfind('/'));
}

// Splits on white space only, with no quoting, so one argument of --onsets cannot itself contain a
// space.
std::vector<std::string> words(const std::string &s)
{
    std::istringstream in(s);
    std::vector<std::string> w;
    for (std::string t; in >> t;) w.push_back(t);
    return w;
}

// A command with its standard output going to a file.
struct Job {
    std::vector<std::string> args;
    std::string out;
};

// Runs the jobs, at most `jobs` at once; false if any failed.
bool run_all(const std::vector<Job> &list, long jobs)
{
    // next is the index of the first job not yet started, and running counts children not yet
    // reaped. live maps a child's pid back to its job so that a failure can name its command.
    std::size_t next = 0, running = 0;
    bool ok = true;
    std::map<pid_t, std::size_t> live;
    while (next < list.size() || running > 0) {
        while (running < std::size_t(jobs) && next < list.size()) {
            const Job &j = list[next];
            pid_t pid = fork();
            if (pid == 0) {
                // Both files are opened before either descriptor is replaced. The child leaves
                // with _exit, which does not flush the stdio buffers it inherited, so the parent's
                // pending output is not printed twice. Status 126 means a file could not be
                // opened, 127 that the program could not be started.
                int fd = open(j.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
                int null = open("/dev/null", O_WRONLY);
                if (fd < 0 || null < 0) _exit(126);
                dup2(fd, 1);
                dup2(null, 2);
                std::vector<char *> argv;
                for (auto &a : j.args) argv.push_back(const_cast<char *>(a.c_str()));
                argv.push_back(nullptr);
                // execvp searches PATH for a bare name such as aubioonset, while a name with a
                // slash, such as the patchbay path, is used as it stands.
                execvp(argv[0], argv.data());
                _exit(127);
            }
            live[pid] = next++;
            running++;
        }
        int st = 0;
        // Waits for whichever child ends first, so a long job does not hold up the free slots.
        // This reaps any child of the process, so no other children may be outstanding when
        // run_all is called.
        pid_t pid = wait(&st);
        if (pid < 0) break;
        running--;
        // A failed job does not stop the others: the rest still run, and the false result makes
        // main exit before any table. A child killed by a signal is shown as status -1.
        if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) {
            std::fprintf(stderr, "bench_quality: failed (status %d): %s\n",
                         WIFEXITED(st) ? WEXITSTATUS(st) : -1, list[live[pid]].args[0].c_str());
            for (std::size_t k = 1; k < list[live[pid]].args.size(); k++)
                std::fprintf(stderr, " %s", list[live[pid]].args[k].c_str());
            std::fprintf(stderr, "\n");
            ok = false;
        }
    }
    return ok;
}

// A read error is reported but does not end the run; the caller goes on with whatever the list
// holds.
std::vector<pbpipe::Event> events(const std::string &path)
{
    std::vector<pbpipe::Event> ev;
    std::string err;
    if (!pbpipe::read_events(path, ev, err)) std::fprintf(stderr, "bench_quality: %s\n", err.c_str());
    return ev;
}

int channels_of(const std::string &wav)
{
    // libsndfile wants the format field zero when opening for reading, hence the cleared
    // structure. A file that cannot be opened gives 0 channels, so its track counts under "all
    // tracks" but in neither the mono nor the stereo row.
    SF_INFO info{};
    SNDFILE *f = sf_open(wav.c_str(), SFM_READ, &info);
    if (!f) return 0;
    sf_close(f);
    return info.channels;
}

// One audio track of a corpus: its files and what the tools found.
struct Track {
    // kind decides which jobs and tables a track takes part in. kit and seconds are filled only
    // from the kit manifest and stay empty and 0 for devcorpus tracks.
    std::string name, wav, ref, kind, kit;
    int channels = 1;
    double seconds = 0;
    std::string pb_out, peer_out;  // detection files
};

// The two tools' scores over a set of tracks.
struct Pair {
    pbpipe::Score pb, peer;
};

Pair score_tracks(const std::vector<const Track *> &tracks)
{
    Pair p;
    for (auto *t : tracks) {
        // Both tools are scored against the same reference times with the same 0.05 s window,
        // which the report's heading states as +-50 ms. Change the two together. Files are read
        // again on each call, so a track that appears in several rows is scored once per row.
        auto ref = pbpipe::event_times(events(t->ref));
        p.pb.add(pbpipe::score_onsets(ref, pbpipe::event_times(events(t->pb_out)), 0.05));
        p.peer.add(pbpipe::score_onsets(ref, pbpipe::event_times(events(t->peer_out)), 0.05));
    }
    return p;
}

std::string figures(const pbpipe::Score &s)
{
    auto t = s.timing();
    char buf[96];
    // Ratios become percentages and seconds become milliseconds. Five fields of width 6 with four
    // spaces make 34 characters, the width table_header gives this column, so the formats must
    // change together.
    std::snprintf(buf, sizeof buf, "%6.1f %6.1f %6.1f %+6.1f %6.1f", 100 * s.precision(),
                  100 * s.recall(), 100 * s.f_measure(), 1e3 * t.bias, 1e3 * t.p95_abs);
    return buf;
}

void table_header(const char *title)
{
    std::printf("\n%-34s %6s  %-34s | %s\n", title, "", "patchbay onsets", "aubioonset");
    std::printf("%-34s %6s  %6s %6s %6s %6s %6s | %6s %6s %6s %6s %6s\n", "", "onsets", "P", "R", "F",
                "bias", "p95", "P", "R", "F", "bias", "p95");
}

void table_line(const std::string &what, const std::vector<const Track *> &tracks)
{
    // An empty selection prints no row at all, rather than a row of zeros.
    if (tracks.empty()) return;
    Pair p = score_tracks(tracks);
    // The onset count is taken from the first tool's score, but it holds for both because they
    // share the references.
    std::printf("%-34s %6zu  %s | %s\n", what.c_str(), p.pb.references, figures(p.pb).c_str(),
                figures(p.peer).c_str());
}

// The pointers returned point into `all`, so they last only while that vector is neither resized
// nor destroyed.
template <class F>
std::vector<const Track *> select(const std::vector<Track> &all, F keep)
{
    std::vector<const Track *> out;
    for (auto &t : all)
        if (keep(t)) out.push_back(&t);
    return out;
}

// Detections per isolated hit: every detection from 50 ms before a hit's
// reference onset to 50 ms before the next hit's belongs to that hit.
void per_hit_counts(const Track &t, std::map<std::string, std::array<double, 3>> &by_role,
                    const pbkit::KitSpec &kit)
{
    // The labels file sits beside the reference: "a.onsets.txt" becomes "a.labels.txt".
    auto labels = events(t.ref.substr(0, t.ref.size() - std::strlen(".onsets.txt")) + ".labels.txt");
    auto pb = pbpipe::event_times(events(t.pb_out)), peer = pbpipe::event_times(events(t.peer_out));
    for (std::size_t i = 0; i < labels.size(); i++) {
        double from = labels[i].time - 0.05;
        // With hits at 1.00 and 1.50 s the first window is 0.95 up to but not including 1.45, so a
        // detection at 1.46 belongs to the second hit. The last hit takes everything after it, and
        // detections before the first window are not counted.
        double to = i + 1 < labels.size() ? labels[i + 1].time - 0.05 : 1e30;
        auto count = [&](const std::vector<double> &d) {
            return double(std::count_if(d.begin(), d.end(), [&](double x) { return x >= from && x < to; }));
        };
        // A label that matches no instrument of the kit keeps its own text as the role, and so
        // gets a row of its own.
        std::string role = labels[i].label;
        for (auto &inst : kit.instruments)
            if (labels[i].label == inst.name) {
                // Indexed by the numeric value of the role, so the order here must follow that
                // enumeration. Three entries share "tom", which pools those roles in one row.
                static const char *names[] = {"kick", "snare", "hat", "open hat", "tom",
                                              "tom", "tom", "crash", "ride", "clap"};
                role = names[int(inst.role)];
            }
        auto &c = by_role[role];
        // Slot 0 counts hits, slot 1 patchbay detections and slot 2 aubioonset detections. main
        // relies on this order when it reads slot tool + 1.
        c[0] += 1;
        c[1] += count(pb);
        c[2] += count(peer);
    }
}

// The instrument class learning should name: toms are one class.
std::string learn_class(const std::string &name)
{
    // rfind with position 0 can match only at the start of the name, so this is a prefix test:
    // "tom_x" gives "tom", and any other name is returned unchanged.
    return name.rfind("tom_", 0) == 0 ? "tom" : name;
}

}  // namespace

int main(int argc, char **argv)
{
    Options o;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        // Takes the next argument and moves i past it. At the end of the line it returns an empty
        // string, which number rejects but --dir and --onsets accept as if the option had not been
        // given.
        auto value = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
        auto number = [&](long &out) {
            std::string v = value();
            char *end;
            out = std::strtol(v.c_str(), &end, 10);
            // Rejects an empty value, trailing characters such as "12x", and negative numbers,
            // with exit status 2.
            if (v.empty() || *end || out < 0) {
                std::fprintf(stderr, "bench_quality: %s: '%s' is not a number\n", a.c_str(), v.c_str());
                std::exit(2);
            }
        };
        if (a == "--seed") number(o.seed);
        else if (a == "--kit-seed") number(o.kit_seed);
        else if (a == "--kit-sr") number(o.kit_sr);
        else if (a == "-j") number(o.jobs);
        else if (a == "--dir") o.dir = value();
        else if (a == "--onsets") o.onsets_args = value();
        else if (a == "--no-devcorpus") o.devcorpus = false;
        else if (a == "--no-kits") o.kits = false;
        else if (a == "-h" || a == "--help") {
            std::fputs(usage_text, stdout);
            return 0;
        } else {
            std::fprintf(stderr, "bench_quality: unknown option %s\n%s", a.c_str(), usage_text);
            return 2;
        }
    }
    // With 0 slots run_all would start nothing, find no child to wait for and return true, leaving
    // the tables without detections.
    if (o.jobs < 1) o.jobs = 1;
    const std::string bin = bin_dir();
    if (o.dir.empty()) o.dir = bin + "/../bench-quality";
    // The result is ignored because the folder usually exists from an earlier run. Only the last
    // path component is created, so the parent must exist.
    mkdir(o.dir.c_str(), 0777);
    const std::string patchbay = bin + "/patchbay";
    // Checked before the corpora are made, so that a missing tool is noticed before the slow work.
    if (std::system("command -v aubioonset >/dev/null 2>&1") != 0) {
        std::fprintf(stderr, "bench_quality: aubioonset is missing: apt-get install aubio-tools\n");
        return 1;
    }

    std::vector<Track> tracks;
    if (o.devcorpus) {
        const std::string corpus = o.dir + "/devcorpus-seed" + std::to_string(o.seed);
        const std::string tool = std::string(PB_SOURCE_DIR) + "/../shared/devcorpus/make-corpus";
        // The manifest marks a finished corpus, and the seed is part of the folder's name, so a
        // later run with the same seed reuses it. After a change to the corpus tools the folder
        // must be removed by hand to get new material.
        if (access((corpus + "/corpus/manifest.json").c_str(), R_OK) != 0) {
            std::fprintf(stderr, "bench_quality: making the devcorpus, seed %ld (about 40 s)\n", o.seed);
            std::string cmd = "'" + tool + "' '" + corpus + "' --seed " + std::to_string(o.seed) +
                              " --no-long >/dev/null";
            if (std::system(cmd.c_str()) != 0) {
                std::fprintf(stderr, "bench_quality: %s failed (it needs python3-numpy python3-scipy "
                             "python3-soundfile)\n", tool.c_str());
                return 1;
            }
        }
        std::ifstream m(corpus + "/corpus/manifest.json");
        std::string text((std::istreambuf_iterator<char>(m)), {});
        // A plain text search, not a JSON parser: it depends on the key being written exactly as
        // "file": " with one space. The 9 skipped characters are the length of that pattern, which
        // leaves p at the first character of the file name.
        for (std::size_t p = 0; (p = text.find("\"file\": \"", p)) != std::string::npos;) {
            p += 9;
            std::string file = text.substr(p, text.find('"', p) - p);
            if (file.find('/') != std::string::npos) continue;  // the long track
            Track t;
            // Drops a four-character extension such as ".wav"; the reference file is then found by
            // the bare name.
            t.name = file.substr(0, file.size() - 4);
            t.wav = corpus + "/corpus/" + file;
            t.ref = corpus + "/corpus/" + t.name + ".onsets.txt";
            t.kind = "devcorpus";
            t.channels = channels_of(t.wav);
            tracks.push_back(t);
        }
    }
    if (o.kits) {
        const std::string dir = o.dir + "/kits-seed" + std::to_string(o.kit_seed) + "-" + std::to_string(o.kit_sr);
        // Unlike the devcorpus, this command is run every time, with no check here for an existing
        // folder.
        std::string cmd = "'" + bin + "/pb-kitrender' --seed " + std::to_string(o.kit_seed) + " --sr " +
                          std::to_string(o.kit_sr) + " '" + dir + "' >/dev/null";
        if (std::system(cmd.c_str()) != 0) {
            std::fprintf(stderr, "bench_quality: pb-kitrender failed\n");
            return 1;
        }
        std::ifstream m(dir + "/manifest.txt");
        // One track per line, with five tab-separated fields in this order: name, kind, kit,
        // channels, seconds. A missing number is read as 0.
        for (std::string line; std::getline(m, line);) {
            std::istringstream f(line);
            Track t;
            std::string ch, secs;
            std::getline(f, t.name, '\t');
            std::getline(f, t.kind, '\t');
            std::getline(f, t.kit, '\t');
            std::getline(f, ch, '\t');
            std::getline(f, secs, '\t');
            t.channels = std::atoi(ch.c_str());
            t.seconds = std::atof(secs.c_str());
            t.wav = dir + "/" + t.name + ".wav";
            t.ref = dir + "/" + t.name + ".onsets.txt";
            tracks.push_back(t);
        }
    }

    // Every track through both tools.
    const std::string out = o.dir + "/out";
    mkdir(out.c_str(), 0777);
    std::vector<Job> jobs;
    const auto extra = words(o.onsets_args);
    // Taken by reference because the output paths must stay in the tracks for the tables. The
    // prefix keeps a devcorpus track and a kit track of the same name from overwriting each
    // other's results.
    for (auto &t : tracks) {
        std::string tag = t.kind == "devcorpus" ? "dc-" : "kit-";
        t.pb_out = out + "/" + tag + t.name + ".patchbay.txt";
        t.peer_out = out + "/" + tag + t.name + ".aubio.txt";
        // The paths are set before this skip because the learning jobs below write to pb_out too.
        // These kinds get no aubioonset job, so their peer_out file is never written and must not
        // be scored.
        if (t.kind == "train" || t.kind == "learn") continue;
        Job pb{{patchbay, "onsets", "-q", "--format", "labels"}, t.pb_out};
        pb.args.insert(pb.args.end(), extra.begin(), extra.end());
        pb.args.push_back(t.wav);
        jobs.push_back(pb);
        jobs.push_back({{"aubioonset", "-i", t.wav}, t.peer_out});
    }
    // Learning: templates from each kit's training file, then its groove classified.
    std::map<std::string, std::string> templates;
    for (auto &t : tracks) {
        if (t.kind != "train") continue;
        // One template file per kit, so a kit with two training tracks would have both jobs write
        // the same file.
        std::string kit_file = out + "/" + t.kit + ".templates.txt";
        templates[t.kit] = kit_file;
        Job learn{{patchbay, "onsets", "-q", "--format", "labels", "--learn", "4", "--save-templates", kit_file},
                  t.pb_out};
        learn.args.insert(learn.args.end(), extra.begin(), extra.end());
        learn.args.push_back(t.wav);
        jobs.push_back(learn);
    }
    // run_all returns only when its children have ended, so the template files are complete before
    // the classifying jobs start.
    if (!run_all(jobs, o.jobs)) return 1;
    jobs.clear();
    for (auto &t : tracks) {
        if (t.kind != "learn") continue;
        // Relies on a training track with the same kit name; without one the lookup yields an
        // empty file name.
        Job c{{patchbay, "onsets", "-q", "--format", "labels", "--templates", templates[t.kit]}, t.pb_out};
        c.args.insert(c.args.end(), extra.begin(), extra.end());
        c.args.push_back(t.wav);
        jobs.push_back(c);
    }
    if (!run_all(jobs, o.jobs)) return 1;

    std::printf("bench_quality: devcorpus seed %ld (44100 Hz), pb-kitrender seed %ld (%ld Hz); patchbay onsets%s%s; "
                "aubioonset -i FILE (its defaults); window +-50 ms, bias and p95 in ms\n",
                o.seed, o.kit_seed, o.kit_sr, o.onsets_args.empty() ? "" : " ", o.onsets_args.c_str());
    // uptime writes straight to the shared standard output. Without the flush, its line would come
    // before the heading when output goes to a file or pipe.
    std::fflush(stdout);
    std::system("uptime");

    if (o.devcorpus) {
        table_header("devcorpus");
        auto dc = [&](auto keep) {
            return select(tracks, [&](const Track &t) { return t.kind == "devcorpus" && keep(t); });
        };
        table_line("all tracks", dc([](auto &) { return true; }));
        table_line("mono tracks", dc([](auto &t) { return t.channels == 1; }));
        table_line("stereo tracks", dc([](auto &t) { return t.channels == 2; }));
    }
    // What follows uses only kit tracks, so --no-kits ends here.
    if (!o.kits) return 0;

    table_header("recorded kits");
    // The kind is compared as a whole, so "groove" does not take in "groove-noise" or
    // "groove-stereo".
    auto kind = [&](const std::string &k) { return select(tracks, [&](const Track &t) { return t.kind == k; }); };
    table_line("grooves, mono, all kits", kind("groove"));
    for (auto &k : pbkit::development_kits())
        table_line(std::string("  ") + k.name, select(tracks, [&](const Track &t) { return t.kind == "groove" && t.kit == k.name; }));
    table_line("grooves over pink noise -40 dBFS", kind("groove-noise"));
    table_line("soft hats over pink noise -45 dBFS", kind("softhats"));
    auto stereo = kind("groove-stereo");
    std::vector<const Track *> mono_twins;
    for (auto *s : stereo) {
        // The mono version's name is the stereo name without its seven-character suffix. If the
        // renderer's naming changes, the twins are not found and the second row shrinks or
        // disappears, so equal onset counts in the two rows are a useful check.
        std::string twin = s->name.substr(0, s->name.size() - 7);
        for (auto &t : tracks)
            if (t.name == twin) mono_twins.push_back(&t);
    }
    table_line("grooves in stereo (panned)", stereo);
    table_line("the same grooves in mono", mono_twins);

    // Per role over all kits, and the kit where each tool does worst.
    std::printf("\n%-34s %6s  %-24s | %s\n", "isolated hits, onsets per hit", "hits",
                "patchbay onsets (worst)", "aubioonset (worst)");
    std::map<std::string, std::array<double, 3>> by_role;
    std::map<std::string, std::map<std::string, std::array<double, 3>>> by_kit;
    for (auto *t : kind("isolated"))
        if (auto *k = pbkit::find_kit(t->kit)) {
            // Each track is counted twice, once in the totals over all kits and once under its own
            // kit, which the search for the worst kit needs.
            per_hit_counts(*t, by_role, *k);
            per_hit_counts(*t, by_kit[k->slug], *k);
        }
    for (auto &[role, c] : by_role) {
        std::string worst[2];
        // Starting at -1 lets a kit with no detections at all still be chosen. Worst means the
        // most detections per hit, so it shows double triggers, not misses; on a tie the first kit
        // in map order stays.
        double most[2] = {-1, -1};
        for (auto &[kit, roles] : by_kit) {
            auto it = roles.find(role);
            if (it == roles.end()) continue;
            for (int tool = 0; tool < 2; tool++) {
                // An entry exists only once a hit has been added to it, so the divisor is at least
                // 1. For example, 23 detections on 20 hits give 1.15.
                double per = it->second[std::size_t(tool + 1)] / it->second[0];
                if (per > most[tool]) most[tool] = per, worst[tool] = kit;
            }
        }
        char pb[64], peer[64];
        std::snprintf(pb, sizeof pb, "%5.2f (%s %.2f)", c[1] / c[0], worst[0].c_str(), most[0]);
        std::snprintf(peer, sizeof peer, "%5.2f (%s %.2f)", c[2] / c[0], worst[1].c_str(), most[1]);
        std::printf("%-34s %6.0f  %-24s | %s\n", ("  " + role).c_str(), c[0], pb, peer);
    }

    std::printf("\n%-34s %6s  %15s | %15s\n", "pink noise alone, onsets per minute", "", "patchbay onsets", "aubioonset");
    for (auto *t : kind("noise")) {
        // There are no hits in this material, so every detection is a false one: 4 detections in
        // 30 seconds print as 8.0 per minute.
        double minutes = t->seconds / 60;
        std::printf("%-34s %6s  %15.1f | %15.1f\n", ("  " + t->name + " dBFS RMS").c_str(), "",
                    double(events(t->pb_out).size()) / minutes, double(events(t->peer_out).size()) / minutes);
    }

    std::printf("\n%-34s %6s  %15s\n", "learning: --learn 4 on isolated hits", "onsets", "right class");
    std::size_t all_right = 0, all_matched = 0;
    for (auto *t : kind("learn")) {
        const pbkit::KitSpec *spec = pbkit::find_kit(t->kit);
        auto order = pbkit::learn_instruments(*spec);  // group g learned instrument order[g]
        auto ref = events(t->ref.substr(0, t->ref.size() - std::strlen(".onsets.txt")) + ".labels.txt");
        auto det = events(t->pb_out);
        // Only onsets that were detected within 50 ms are judged, so missed and extra detections
        // do not change the percentage; the count beside it shows how many were matched.
        auto pairs = pbpipe::match_onsets(pbpipe::event_times(ref), pbpipe::event_times(det), 0.05);
        std::size_t right = 0;
        for (auto &p : pairs) {
            // The label of a detection is read as a group number, which indexes order, which in
            // turn indexes the kit's instruments. With order {0, 2}, label "1" means instrument 2.
            // Numbers outside the learned groups count as wrong.
            long g = std::strtol(det[p.det].label.c_str(), nullptr, 10);
            if (g >= 0 && std::size_t(g) < order.size() &&
                learn_class(spec->instruments[std::size_t(order[std::size_t(g)])].name) == learn_class(ref[p.ref].label))
                right++;
        }
        all_right += right;
        all_matched += pairs.size();
        std::printf("%-34s %6zu  %14.1f%%\n", ("  " + t->kit).c_str(), pairs.size(),
                    pairs.empty() ? 0.0 : 100.0 * double(right) / double(pairs.size()));
    }
    // Pooled over the matched onsets, not averaged over kits: 9 right of 10 and 30 right of 90
    // give 39.0 %, where the mean of the two percentages would be 61.7 %.
    std::printf("%-34s %6zu  %14.1f%%\n", "  all kits", all_matched,
                all_matched ? 100.0 * double(all_right) / double(all_matched) : 0.0);
    return 0;
}
