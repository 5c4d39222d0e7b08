// patchbay onsets: the attacks of audio files, found by dudi~ running in the
// embedded runtime, one runtime per file at the file's sample rate; files
// one after another, or in worker processes with the output in file order.
#include "commands.hpp"

#include "analyse_file.hpp"
#include "cli_util.hpp"
#include "onset_options.hpp"
#include "onset_report.hpp"
#include "interrupt.hpp"
#include "pipeline/detector_args.hpp"
#include "pipeline/latency.hpp"
#include "pipeline/midi_file.hpp"
#include "pipeline/onset_session.hpp"
#include "pipeline/sound_stream.hpp"
#include "plot.hpp"

#include "common/safe_write.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace pbcli {

namespace {

// ---------------------------------------------------------------------------
// Output

// With --output-dir: the result file of an input, DIR/NAME.EXT, NAME being
// the input's file name without its extension.
std::string result_path(const OnsetOptions &o, const std::string &input)
{
    std::string name = input.substr(input.rfind('/') + 1);
    if (auto dot = name.rfind('.'); dot != std::string::npos && dot > 0) name.resize(dot);
    const char *ext = o.format == OnsetFormat::csv    ? ".csv"
                      : o.format == OnsetFormat::json ? ".json"
                      : o.format == OnsetFormat::midi ? ".mid"
                                                      : ".txt";
    return o.output_dir + "/" + name + ext;
}

struct Output {
    Output(const OnsetOptions &opts, bool many) : o(opts), multi(many) {}
    const OnsetOptions &o;
    bool multi;
    bool header_done = false;
    int failures = 0;
    std::vector<FileResult> kept;  // for the plot
    // Spectrum columns of the csv header: inputs and filters per input.
    int csv_inputs = 0, csv_filters = 0;

    // The input's own result file, written whole or not at all, so that a
    // run stopped at any point leaves only complete results.
    void write_result_file(const FileResult &r)
    {
        char *text = nullptr;
        std::size_t size = 0;
        std::FILE *mem = open_memstream(&text, &size);
        if (!mem) {
            std::fprintf(stderr, "patchbay onsets: %s: out of memory\n", r.path.c_str());
            failures++;
            return;
        }
        write_header(mem, o.format, o.spectra, csv_inputs, csv_filters);
        write_reports(mem, o.format, o.spectra, false, r,
                      std::size_t(csv_inputs) * std::size_t(csv_filters));
        std::fclose(mem);
        std::string err, path = result_path(o, r.path);
        if (!pbfile::write_file(path, std::string(text, size), err)) {
            std::fprintf(stderr, "patchbay onsets: %s: %s\n", path.c_str(), err.c_str());
            failures++;
        }
        std::free(text);
    }

    void emit(FileResult &&r)
    {
        if (r.interrupted) return;  // the run is ending: nothing to say
        if (!header_done && !o.output_dir.empty()) {
            if (csv_inputs == 0) {
                csv_inputs = std::max(r.ninputs, 1);
                csv_filters = detector_shape(o.det.args).nfilters;
            }
            header_done = true;
        }
        if (!header_done && o.format != OnsetFormat::midi) {
            if (csv_inputs == 0) {
                csv_inputs = std::max(r.ninputs, 1);
                csv_filters = !r.reports.empty() && !r.reports[0].spectra.empty()
                                  ? int(r.reports[0].spectra[0].size())
                                  : detector_shape(o.det.args).nfilters;
            }
            write_header(stdout, o.format, o.spectra, csv_inputs, csv_filters);
            header_done = true;
        }
        for (auto &c : r.console)
            if (!o.quiet || c.error)
                std::fprintf(stderr, "%s: %s%s\n", r.path.c_str(), c.error ? "error: " : "",
                             c.text.c_str());
        if (!r.ok) {
            std::fprintf(stderr, "patchbay onsets: %s: %s\n", r.path.c_str(), r.error.c_str());
            failures++;
        } else if (!o.output_dir.empty()) {
            if (o.format == OnsetFormat::midi) {
                if (!write_midi(r, result_path(o, r.path))) failures++;
            } else {
                write_result_file(r);
            }
        } else {
            if (o.verbose)
                std::fprintf(stderr, "%s: %zu attacks, times compensated by %.3f ms\n",
                             r.path.c_str(), r.reports.size(), r.latency_ms);
            if (o.format == OnsetFormat::midi) {
                if (!write_midi(r, o.output)) failures++;
            } else {
                write_reports(stdout, o.format, o.spectra, multi, r,
                              std::size_t(csv_inputs) * std::size_t(csv_filters));
            }
        }
        flush_output();
        if (!r.template_error.empty()) {
            std::fprintf(stderr, "patchbay onsets: %s\n", r.template_error.c_str());
            failures++;
        }
        if (!o.plot.empty()) kept.push_back(std::move(r));
    }

    // One note per attack with a note (template -1 has none), to path
    // ("-": standard output) written whole or not at all.
    bool write_midi(const FileResult &r, const std::string &path)
    {
        std::vector<MidiNote> notes;
        for (auto &rep : r.reports)
            if (int note = o.notes.note(rep.templ); note >= 0)
                notes.push_back({rep.time, note, midi_velocity(o.notes.curve, rep.velocity)});
        auto name = r.path.substr(r.path.rfind('/') + 1);
        auto bytes = midi_file_bytes(std::move(notes), o.notes.channel,
                                     o.notes.note_length_ms / 1000.0, name);
        if (path == "-") return std::fwrite(bytes.data(), 1, bytes.size(), stdout) == bytes.size();
        std::string err;
        if (pbfile::write_file(path, std::string(bytes.begin(), bytes.end()), err)) return true;
        std::fprintf(stderr, "patchbay onsets: %s: %s\n", path.c_str(), err.c_str());
        return false;
    }
};

// The delay calibration (the detector's reports alone, --raw) depends only
// on the settings, the sample rate and the number of analysed channels, and
// is cached per process: measured here once for each rate and channel count
// among the files, it is inherited by every worker instead of being
// measured again in each.  Only regular files are looked at (a pipe cannot
// be read twice); a worker measures for the others itself.
void calibrate_before_fork(const OnsetOptions &o)
{
    const pbpipe::SessionOptions so = session_options(o);
    if (!so.raw || so.latency != pbpipe::SessionOptions::latency_auto) return;
    std::set<std::pair<int, int>> done;  // (rate, channels)
    for (auto &path : o.files) {
        struct stat st;
        SoundStream probe;
        if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || !probe.open(path)) continue;
        const int nch = o.channels.empty() ? std::min(probe.channels(), 8) : int(o.channels.size());
        if (done.insert({probe.sample_rate(), nch}).second) {
            const pbpipe::SessionDetector plan = session_plan(so, probe.sample_rate(), nch);
            bool found;
            measure_latency_ms(plan.det, probe.sample_rate(), plan.ninputs, found);
        }
    }
}

// The detector's plug-in library, loaded once here so that every worker
// inherits it instead of loading and linking it again.  Quietly: a worker
// that cannot make the detector says why itself.
void load_detector_before_fork(const OnsetOptions &o)
{
    pb::Runtime rt;
    rt.set_console([](pb::ConsoleLevel, std::string_view, const void *) {});
    for (const std::string &d : o.det.plugin_path) rt.add_plugin_dir(d);
    rt.add_plugin_dir(o.det.plugin_dir);
    rt.load_library("dudi~");
}

// The order in which the files are started: the longest first (by size on
// disk, for regular files; the others, of unknown length, first of all),
// so that the last round holds the shortest files and leaves fewer cores
// idle.  Results are still printed in file order.
std::vector<std::size_t> start_order(const std::vector<std::string> &files)
{
    std::vector<std::pair<std::int64_t, std::size_t>> by_size;
    for (std::size_t i = 0; i < files.size(); i++) {
        struct stat st;
        const bool known = stat(files[i].c_str(), &st) == 0 && S_ISREG(st.st_mode);
        by_size.push_back({known ? std::int64_t(st.st_size) : INT64_MAX, i});
    }
    std::stable_sort(by_size.begin(), by_size.end(),
                     [](auto &a, auto &b) { return a.first > b.first; });
    std::vector<std::size_t> order;
    for (auto &[size, i] : by_size) order.push_back(i);
    return order;
}

// Runs the files in up to o.jobs worker processes; results in file order.
void run_parallel(const OnsetOptions &o, Output &out)
{
    calibrate_before_fork(o);
    load_detector_before_fork(o);
    const std::vector<std::size_t> order = start_order(o.files);
    struct Job {
        pid_t pid = -1;
        std::FILE *tmp = nullptr;
        bool done = false;
        int status = 0;
        bool read_ok = false;  // result read back from the worker
        FileResult result;
    };
    const std::size_t n = o.files.size();
    std::vector<Job> jobs(n);
    std::size_t next_start = 0, next_emit = 0;
    int running = 0;
    std::fflush(stdout);
    std::fflush(stderr);
    TemplateFlow flow{o.templates, ""};
    // Progress, when shown: files finished and the speed over the files
    // printed so far.
    const bool tty = isatty(2) && !o.quiet;
    const auto started = std::chrono::steady_clock::now();
    double audio_done = 0;
    std::size_t finished = 0;
    bool shown = false;
    auto show = [&] {
        if (!tty) return;
        double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        std::fprintf(stderr, "\r\033[K%zu of %zu files  %3d%%  %.0fx real time", finished, n,
                     int(100.0 * double(finished) / double(n)), wall > 0 ? audio_done / wall : 0.0);
        shown = true;
    };
    auto unshow = [&] {
        if (shown) std::fputs("\r\033[K", stderr);
        shown = false;
    };
    while (next_emit < n) {
        // A signal: no new workers; those running stop after their chunk.
        if (interrupted() && running == 0) break;
        // Up to o.jobs workers; but once the files not started yet and
        // those running are no more than twice o.jobs, the rest start at
        // once, so that the last files share the cores with those still
        // running instead of waiting for them to end and then leaving
        // cores idle (20 files of one length on 15 cores: one round of 20
        // sharing them, not 15 and then 5).
        const auto may_start = [&] {
            const std::size_t left = n - next_start;
            return std::size_t(running) < std::size_t(o.jobs) ||
                   std::size_t(running) + left <= 2 * std::size_t(o.jobs);
        };
        while (next_start < n && may_start() && !interrupted()) {
            const std::size_t file = order[next_start];
            Job &j = jobs[file];
            j.tmp = std::tmpfile();
            // Few files for the cores (all of them, or those left at the
            // end with few still running): each takes about two cores, its
            // detector's powers and its stage's band filters in threads of
            // their own.
            const std::size_t in_flight = std::size_t(running) + (n - next_start);
            const bool threads = 2 * in_flight <= std::size_t(o.jobs);
            pid_t pid = j.tmp ? fork() : -1;
            if (pid == 0) {
                OnsetOptions one = o;
                one.det.ahead_thread = threads;
                FileResult r = analyse_file(one, o.files[file], flow, false);
                if (r.interrupted) _exit(interrupted_status());
                bool ok = write_result(j.tmp, r);
                _exit(ok ? 0 : 3);
            }
            j.pid = pid;
            if (pid < 0) j.done = true;  // reported as a failure below
            else running++;
            next_start++;
        }
        if (running > 0) {
            int st = 0;
            pid_t p = waitpid(-1, &st, 0);
            for (auto &j : jobs)
                if (j.pid == p && !j.done) {
                    j.done = true;
                    j.status = st;
                    running--;
                    finished++;
                    // Read at once, so that the speed counts every file done,
                    // also those still waiting for an earlier one.
                    if (WIFEXITED(st) && WEXITSTATUS(st) == 0) {
                        std::rewind(j.tmp);
                        j.read_ok = read_result(j.tmp, j.result);
                        if (j.read_ok) audio_done += j.result.duration;
                    }
                    std::fclose(j.tmp);
                    j.tmp = nullptr;
                }
        }
        while (next_emit < n && jobs[next_emit].done) {
            Job &j = jobs[next_emit];
            FileResult r = std::move(j.result);
            bool ok = j.read_ok;
            if (!ok) {
                r = FileResult{};
                r.path = o.files[next_emit];
                r.interrupted = interrupted() != 0;
                r.error = j.pid < 0 ? "could not start a worker process"
                          : WIFSIGNALED(j.status)
                              ? "the worker process died (signal " +
                                    std::to_string(WTERMSIG(j.status)) + ")"
                              : "the worker process failed";
            }
            if (j.tmp) std::fclose(j.tmp);
            j.tmp = nullptr;
            unshow();
            out.emit(std::move(r));
            next_emit++;
        }
        if (next_emit < n) show();
    }
    unshow();
}

}  // namespace

int cmd_onsets(int argc, char **argv)
{
    OnsetOptions o;
    if (int st = parse_options(argc, argv, o); st >= 0) return st;
    if (o.verbose) {
        std::vector<std::string> dirs = o.det.plugin_path;
        dirs.push_back(o.det.plugin_dir);
        show_plugin_search("onsets", dirs);
        // Loaded here, so that where it comes from is said once, before any
        // worker starts; a failure is reported where the analysis needs it.
        pb::Runtime rt;
        rt.set_console([](pb::ConsoleLevel, std::string_view, const void *) {});
        for (const std::string &d : dirs) rt.add_plugin_dir(d);
        rt.load_library("dudi~");
    }

    if (!o.templates.empty()) o.templates = absolute_path(o.templates);  // checked with the options
    if (!o.save_templates.empty()) o.save_templates = absolute_path(o.save_templates);
    // What would fail at the end is found before the analysis starts: an
    // output file that cannot be written, a message the detector refuses.
    // (--save-templates is checked with the options listen shares.)
    for (auto [opt, path] : {std::pair<const char *, std::string>{"--plot", o.plot},
                             {"--output", o.output == "-" ? "" : o.output}}) {
        if (path.empty()) continue;
        if (std::string why = output_path_problem(path); !why.empty()) {
            std::fprintf(stderr, "patchbay onsets: %s %s: %s\n", opt, path.c_str(), why.c_str());
            return 2;
        }
    }
    if (!o.det.sends.empty()) {
        std::vector<ConsoleLine> console;
        pbpipe::Detector trial(o.det, 44100, std::max<int>(1, int(o.channels.size())), console);
        for (const std::string &m : o.det.sends)
            if (trial.ok() && !trial.send(m)) {
                std::string why;
                for (auto &c : console)
                    if (c.error) why += (why.empty() ? "" : "; ") + c.text;
                std::fprintf(stderr, "patchbay onsets: --send \"%s\": dudi~ refuses it%s%s\n",
                             m.c_str(), why.empty() ? "" : ": ", why.c_str());
                return 2;
            }
    }
    // --output-dir: one result per input; inputs whose result is there are
    // done already (a run stopped before), unless --force.
    if (!o.output_dir.empty()) {
        struct stat st;
        // Several runs may start at once on a new folder (GNU parallel):
        // one made meanwhile by another run is as good.
        if (stat(o.output_dir.c_str(), &st) != 0 && mkdir(o.output_dir.c_str(), 0777) != 0 &&
            errno != EEXIST) {
            std::fprintf(stderr, "patchbay onsets: --output-dir %s: %s\n", o.output_dir.c_str(),
                         std::strerror(errno));
            return 2;
        }
        if (std::string why = output_path_problem(o.output_dir + "/x"); !why.empty()) {
            std::fprintf(stderr, "patchbay onsets: --output-dir %s: %s\n", o.output_dir.c_str(),
                         why.c_str());
            return 2;
        }
        std::map<std::string, std::string> owner;  // result file -> input
        for (const std::string &f : o.files) {
            auto [it, fresh] = owner.emplace(result_path(o, f), f);
            if (!fresh && it->second != f) {
                std::fprintf(stderr, "patchbay onsets: --output-dir: %s and %s would both write "
                                     "%s\n", it->second.c_str(), f.c_str(), it->first.c_str());
                return 2;
            }
        }
        if (!o.force) {
            const std::size_t before = o.files.size();
            std::erase_if(o.files, [&](const std::string &f) {
                return access(result_path(o, f).c_str(), F_OK) == 0;
            });
            if (o.files.size() < before && !o.quiet)
                std::fprintf(stderr, "patchbay onsets: %zu of %zu inputs have their result in %s "
                                     "already; skipped (--force redoes them)\n",
                             before - o.files.size(), before, o.output_dir.c_str());
            if (o.files.empty()) return 0;
        }
    }
    catch_interrupts();

    Output out(o, o.files.size() > 1);
    // Every csv row must have the header's columns, so the spectrum columns
    // are sized beforehand by the widest detector of the run.  Only regular
    // files are looked at: a pipe cannot be read twice.
    if (o.format == OnsetFormat::csv && o.spectra) {
        // By number of analysed channels and sample rate (the bank's size
        // follows the rate).
        std::map<std::pair<int, int>, DetectorSize> sizes;
        for (auto &path : o.files) {
            struct stat st;
            SoundStream probe;
            if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || !probe.open(path))
                continue;
            int nch = int(o.channels.size());
            if (nch == 0) nch = std::min(probe.channels(), 8);
            const std::pair<int, int> key{nch, probe.sample_rate()};
            auto it = sizes.find(key);
            if (it == sizes.end()) {
                const auto fd = pbpipe::session_detector(session_options(o), key.second, nch);
                it = sizes.emplace(key, detector_size(fd.det, fd.ninputs)).first;
            }
            out.csv_inputs = std::max(out.csv_inputs, it->second.inputs);
            out.csv_filters = std::max(out.csv_filters, it->second.filters);
        }
    }
    // Learning carries the template store from one file to the next, so it
    // needs the files one after another in one process.
    const bool carry = o.learn > 0 || !o.save_templates.empty();
    if (carry || o.jobs <= 1 || o.files.size() == 1) {
        if (carry && o.jobs > 1 && o.files.size() > 1 && !o.quiet)
            std::fprintf(stderr, "patchbay onsets: note: learning or saving templates runs the "
                                 "files one after another; -j only adds threads for the detector's powers and "
                                 "the band filters\n");
        std::string carry_file;
        char tmpl[] = "/tmp/patchbay-templates-XXXXXX";
        if (carry) {
            if (!o.save_templates.empty()) {
                carry_file = o.save_templates;
            } else {
                int fd = mkstemp(tmpl);
                if (fd < 0) {
                    std::fprintf(stderr, "patchbay onsets: cannot make a temporary file\n");
                    return 1;
                }
                close(fd);
                carry_file = tmpl;
            }
        }
        bool carried = false;
        const bool tty = isatty(2) && !o.quiet;
        // Files one at a time with cores to spare: the detector's powers
        // are computed in a thread beside it.
        OnsetOptions one = o;
        one.det.ahead_thread = o.jobs > 1;
        for (auto &path : o.files) {
            if (interrupted()) break;
            TemplateFlow flow{carried ? carry_file : o.templates, carry_file};
            FileResult r = analyse_file(one, path, flow, tty);
            carried = carried || (carry && r.ok);
            out.emit(std::move(r));
        }
        if (carry && o.save_templates.empty()) unlink(tmpl);
        if (!o.save_templates.empty() && !carried) {
            std::fprintf(stderr, "patchbay onsets: --save-templates %s: no file was analysed, "
                                 "nothing written\n", o.save_templates.c_str());
            out.failures++;
        }
    } else {
        run_parallel(o, out);
    }

    const bool written = finish_output("onsets");
    if (!o.plot.empty()) {
        std::string err;
        if (!write_plot(o.plot, out.kept, err)) {
            std::fprintf(stderr, "patchbay onsets: --plot %s: %s\n", o.plot.c_str(), err.c_str());
            return 1;
        }
    }
    if (interrupted()) {
        std::fprintf(stderr, "patchbay onsets: stopped by signal %d\n", interrupted());
        return interrupted_status();
    }
    return out.failures || !written ? 1 : 0;
}

}  // namespace pbcli
