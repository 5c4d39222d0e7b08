// patchbay run: carries out a message script against the embedded runtime
// and prints what happens (outlet messages, console lines, probes) on
// standard output.  See the README for the script language.
#include "commands.hpp"

#include "audiofile.hpp"
#include "cli_util.hpp"
#include "host/runtime.hpp"
#include "interrupt.hpp"
#include "script.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace pbcli {

namespace {

const char run_usage[] =
    "usage: patchbay run [--sr HZ] [--block N] [--plugins DIR]... [--time] [--check-memory] "
    "[--strict] [-v] [SCRIPT]\n"
    "Carries out a message script (standard input when SCRIPT is absent or "
    "\"-\").\n"
    "  --sr HZ        sample rate (default 44100)\n"
    "  --block N      block size in samples (default 64)\n"
    "  --plugins DIR  a plug-in folder searched before PATCHBAY_PLUGIN_PATH and the\n"
    "                 built-in one; repeatable\n"
    "  --time         prefix every output line with the logical time in ms\n"
    "  --check-memory check every plug-in allocation: a wrong size passed back,\n"
    "                 a block left behind or an allocation inside a perform\n"
    "                 routine is reported at the end and fails the run\n"
    "  --strict       exit status 1 if any console line was an error\n"
    "  -v             print the plug-in folders searched and the files loaded\n";

bool is_dir(const std::string &path)
{
    // Follows symbolic links, so a link to a folder counts as one. A path that cannot be examined
    // gives false, and opening it then reports the trouble.
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A failed line: the message for standard error.
struct LineError {
    // Must not be empty: cmd_run() takes an empty message as a line that succeeded.
    std::string text;
};

// Holds the state of one script: the runtime, the labelled objects and the outputs being watched.
// cmd_run() passes it one tokenised line at a time through line(), and a handler that cannot do
// its work throws LineError. Messages and console text come back through the two callbacks set in
// the constructor, while signal values are collected by after_pass() once per block. The caller
// ends with finish(), which completes the recordings; the destructor then removes the objects.
class ScriptRun {
  public:
    ScriptRun(pb::Options opt, bool show_time, std::string patch_dir)
        : rt_(opt), show_time_(show_time), patch_dir_(std::move(patch_dir))
    {
        // Both callbacks capture this, so the object has to stay at one address for as long as
        // they are set.
        rt_.set_console([this](pb::ConsoleLevel level, std::string_view text,
                               const void *) {
            // Counts calls and not printed lines: an error text with two lines adds one. Any level
            // other than post counts.
            if (level != pb::ConsoleLevel::post) errors_++;
            console(level, text);
        });
        rt_.set_outlet_hook([this](t_object *from, int outlet, t_symbol *sel,
                                   int argc, const t_atom *argv) {
            // Gives lines such as "osc 0 float 440": label, outlet, selector, then the atoms.
            // create() stores the label only after the object exists, so a message sent during
            // creation shows "?" as its label.
            std::string line = label_of(from) + " " + std::to_string(outlet) +
                               " " + sel->s_name;
            for (int i = 0; i < argc; i++)
                line += " " + script::format_atom(argv[i]);
            print(line);
        });
    }

    ~ScriptRun()
    {
        // Objects go first, while the printers above still work.  Records
        // not finished by finish() are abandoned (their temporary files go).
        records_.clear();
        // Newest first, the reverse of creation. The at() relies on order_ and objects_ naming the
        // same labels, which create() and remove() maintain.
        for (auto it = order_.rbegin(); it != order_.rend(); ++it)
            rt_.destroy(objects_.at(*it));
        // rt_ is the first data member and so is destroyed last, after the label maps. Left in
        // place, the callbacks could then reach maps that no longer exist.
        rt_.set_console({});
        rt_.set_outlet_hook({});
    }

    pb::Runtime &runtime() { return rt_; }
    long console_errors() const { return errors_; }

    // Finishes every recording (header, flush to disk, rename into place);
    // the failures, one message each.
    std::vector<std::string> finish()
    {
        std::vector<std::string> failed;
        // One failed file does not stop the others from being closed.
        for (Probe &p : records_)
            if (!p.file->close()) failed.push_back(p.file->error());
        // Makes a second call find nothing to do.
        records_.clear();
        return failed;
    }

    void line(const std::vector<std::string> &t)
    {
        // t must hold at least one token; cmd_run() skips lines without any.
        const std::string &cmd = t[0];
        if (cmd == "create") return create(t);
        if (cmd == "send") return send(t);
        if (cmd == "connect") return connect(t);
        if (cmd == "array") return array(t);
        if (cmd == "input") return input(t);
        if (cmd == "probe") return probe(t, false);
        if (cmd == "record") return probe(t, true);
        if (cmd == "run") return run(t);
        if (cmd == "delete") return remove(t);
        if (cmd == "load") return load(t);
        fail("unknown command '" + cmd + "'");
    }

  private:
    struct Probe {
        std::string label;
        // Not owned. remove() has to drop the entry before the object is destroyed, or
        // after_pass() would read a dead one.
        t_object *obj;
        int outlet;
        std::unique_ptr<WavWriter> file;  // record: the file, else null
    };

    [[noreturn]] static void fail(std::string text) { throw LineError{std::move(text)}; }

    void print(const std::string &text)
    {
        std::string out;
        if (show_time_) out = format_shortest(rt_.now_ms()) + " ";
        out += text;
        out += '\n';
        errno = 0;
        // Only noted, not thrown, because print() also runs inside the runtime's callbacks. The
        // first reason is kept, and check_block() turns it into a failure once the block is done.
        if (std::fwrite(out.data(), 1, out.size(), stdout) != out.size() && !out_errno_)
            out_errno_ = errno ? errno : EIO;
    }

    // Between blocks: a recording that could not be written, standard
    // output that cannot be written, or a signal ends the run.
    void check_block()
    {
        // Throws for the two write failures; the signal is tested in the loop of run().
        for (Probe &p : records_)
            if (p.file->failed()) fail("record: " + p.file->error());
        if (out_errno_) fail(std::string("standard output: ") + std::strerror(out_errno_));
    }

    void console(pb::ConsoleLevel level, std::string_view text)
    {
        const char *prefix = level == pb::ConsoleLevel::post ? "post: " : "error: ";
        // One output line per line of the text.
        std::size_t start = 0;
        for (;;) {
            std::size_t nl = text.find('\n', start);
            // On the last piece nl is npos, and nl - start is then a huge count that substr() cuts
            // to the end of the text. An empty text still prints one line with just the prefix,
            // and a text ending in a newline adds such a line at its end.
            print(prefix + std::string(text.substr(start, nl - start)));
            if (nl == std::string_view::npos) break;
            start = nl + 1;
        }
    }

    std::string label_of(const t_object *obj) const
    {
        // Falls back to "?" where object() would throw, because this lookup runs inside a
        // callback.
        auto it = labels_.find(obj);
        return it == labels_.end() ? "?" : it->second;
    }

    t_object *object(const std::string &label)
    {
        auto it = objects_.find(label);
        // Throws on an unknown label, so callers can use the result without a test of their own.
        if (it == objects_.end()) fail("unknown label '" + label + "'");
        return it->second;
    }

    static long count(const std::string &text, const char *what)
    {
        long v;
        // The upper limit lets callers narrow the result to int without cutting off a large
        // number.
        if (!script::read_count(text, v) || v > INT_MAX)
            fail(std::string("bad ") + what + " '" + text + "'");
        return v;
    }

    static void arity(const std::vector<std::string> &t, std::size_t least,
                      const char *usage)
    {
        // The command word counts too: "create LABEL CLASS" makes three. This is only a lower
        // bound, so commands with a fixed form compare the size themselves.
        if (t.size() < least) fail(std::string("usage: ") + usage);
    }

    std::string file_path(const std::string &path) const
    {
        // Relative names are taken from the script's folder: with the script songs/a.txt, x.wav
        // becomes songs/x.wav. A script without a folder part, or one from standard input, uses
        // the working directory.
        if (!path.empty() && path[0] == '/') return path;
        if (patch_dir_ == ".") return path;
        return patch_dir_ + "/" + path;
    }

    void create(const std::vector<std::string> &t)
    {
        arity(t, 3, "create LABEL CLASS [ARG...]");
        const std::string &label = t[1];
        // Checked before anything is made, since storing under a used label would overwrite the
        // only pointer by which the older object can be destroyed.
        if (objects_.count(label)) fail("label '" + label + "' is taken");
        std::vector<t_atom> args;
        for (std::size_t i = 3; i < t.size(); i++)
            args.push_back(script::token_atom(t[i]));
        t_object *obj = rt_.create(t[2], args, patch_dir_);
        if (!obj) fail("cannot create " + t[2]);
        // The two maps and the order list change together, here and in remove(); the destructor
        // and the callbacks depend on their agreement.
        objects_[label] = obj;
        labels_[obj] = label;
        order_.push_back(label);
    }

    // load LIB: a library whose classes are not all named after it.
    void load(const std::vector<std::string> &t)
    {
        arity(t, 2, "load LIB");
        if (t.size() > 2) fail("load takes one library name");
        if (!rt_.load_library(t[1])) fail("cannot load " + t[1]);
    }

    void send(const std::vector<std::string> &t)
    {
        arity(t, 2, "send LABEL[:INLET] [ATOM...]");
        std::string label = t[1];
        int inlet = 0;
        // The last colon separates the inlet, so "a:b:1" means inlet 1 of "a:b". A label that
        // contains a colon therefore always needs its inlet written out.
        std::size_t colon = label.rfind(':');
        if (colon != std::string::npos) {
            inlet = static_cast<int>(count(label.substr(colon + 1), "inlet"));
            label = label.substr(0, colon);
        }
        t_object *obj = object(label);
        // Only the upper end is tested here, against the object's own number of inlets.
        if (inlet >= rt_.inlet_count(obj))
            fail(label + " has no inlet " + std::to_string(inlet));
        std::vector<t_atom> atoms;
        for (std::size_t i = 2; i < t.size(); i++)
            atoms.push_back(script::token_atom(t[i]));
        // The form of the message follows from the atoms. None is a bang, a leading symbol becomes
        // the selector with the rest as its arguments, a single number goes as a float and several
        // as a list. So "freq 440" sends selector freq with one argument, while "1 2" sends a
        // list.
        if (atoms.empty()) {
            rt_.send_bang(obj, inlet);
        } else if (atoms[0].a_type == A_SYMBOL) {
            rt_.send(obj, inlet, atoms[0].a_w.w_symbol,
                     std::span<const t_atom>(atoms).subspan(1));
        } else if (atoms.size() == 1) {
            rt_.send_float(obj, inlet, atoms[0].a_w.w_float);
        } else {
            rt_.send_list(obj, inlet, atoms);
        }
    }

    void connect(const std::vector<std::string> &t)
    {
        if (t.size() != 5) fail("usage: connect LABEL OUTLET LABEL INLET");
        t_object *from = object(t[1]);
        int outlet = static_cast<int>(count(t[2], "outlet"));
        t_object *to = object(t[3]);
        int inlet = static_cast<int>(count(t[4], "inlet"));
        // Whether the outlet and inlet exist is left to the runtime, whose refusal becomes the
        // line's error.
        if (!rt_.connect(from, outlet, to, inlet))
            fail("cannot connect " + t[1] + " " + t[2] + " to " + t[3] + " " +
                 t[4]);
    }

    void array(const std::vector<std::string> &t)
    {
        arity(t, 3, "array NAME SIZE [VALUE...]");
        long size = count(t[2], "size");
        // This limit and the values are checked before the array is created, so a bad line leaves
        // no half-filled array behind.
        if (size > pb::Runtime::max_array_size)
            fail("array size " + t[2] + " is more than the limit of " +
                 std::to_string(pb::Runtime::max_array_size) + " elements");
        // The subtraction cannot wrap, because arity() has already ensured three tokens.
        if (t.size() - 3 > static_cast<std::size_t>(size))
            fail("more values than the array's " + std::to_string(size) +
                 " elements");
        std::vector<float> values;
        for (std::size_t i = 3; i < t.size(); i++) {
            float f;
            if (!script::read_number(t[i], f)) fail("bad value '" + t[i] + "'");
            values.push_back(f);
        }
        pb::ArrayView data = rt_.array_create(t[1], static_cast<int>(size));
        if (data.size() != static_cast<std::size_t>(size)) fail("cannot make array " + t[1]);
        // Writes only as many elements as there are values: size 4 with two values sets the first
        // two and leaves the others as array_create() gave them.
        for (std::size_t i = 0; i < values.size(); i++) data[i] = values[i];
    }

    t_object *signal_inlet(const std::string &label, const std::string &index,
                           int &inlet)
    {
        t_object *obj = object(label);
        inlet = static_cast<int>(count(index, "inlet"));
        // Throws for an ordinary inlet, so a caller that gets the object back also has a signal
        // inlet in the reference argument.
        if (!rt_.is_signal_inlet(obj, inlet))
            fail(label + " " + index + " is not a signal inlet");
        return obj;
    }

    void input(const std::vector<std::string> &t)
    {
        arity(t, 4, "input LABEL INLET VALUE... | input LABEL INLET file PATH [CHANNEL]");
        int inlet;
        t_object *obj = signal_inlet(t[1], t[2], inlet);
        // Held by shared pointer because the function given to feed() is used after this method
        // has returned.
        auto samples = std::make_shared<std::vector<float>>();
        bool hold_last = true;
        if (t[3] == "file") {
            if (t.size() < 5 || t.size() > 6)
                fail("usage: input LABEL INLET file PATH [CHANNEL]");
            int channel = t.size() == 6 ? static_cast<int>(count(t[5], "channel")) : 0;
            AudioChannel audio;
            std::string err;
            if (!read_audio_channel(file_path(t[4]), channel, audio, err)) fail(err);
            *samples = std::move(audio.samples);
            hold_last = false;  // silence after the file
        } else {
            for (std::size_t i = 3; i < t.size(); i++) {
                float f;
                if (!script::read_number(t[i], f)) fail("bad value '" + t[i] + "'");
                samples->push_back(f);
            }
        }
        // The read position lives outside the function object, so it carries on from block to
        // block and would be common to any copies of it.
        auto pos = std::make_shared<std::size_t>(0);
        rt_.feed(obj, inlet, [samples, pos, hold_last](t_sample *out, int n) {
            const std::vector<float> &s = *samples;
            // The values 1 and 2 in a block of four give 1 2 2 2, and later blocks hold 2. After a
            // file, or with no samples at all, the fill is zero.
            float after = hold_last && !s.empty() ? s.back() : 0.0f;
            for (int i = 0; i < n; i++) {
                out[i] = *pos < s.size() ? s[*pos] : after;
                // Stops at the end of the samples, so the position cannot overflow however long
                // the run is.
                if (*pos < s.size()) ++*pos;
            }
        });
    }

    void probe(const std::vector<std::string> &t, bool record)
    {
        if (t.size() != (record ? 4u : 3u))
            fail(record ? "usage: record LABEL OUTLET PATH" : "usage: probe LABEL OUTLET");
        t_object *obj = object(t[1]);
        int outlet = static_cast<int>(count(t[2], "outlet"));
        if (!rt_.is_signal_outlet(obj, outlet))
            fail(t[1] + " " + t[2] + " is not a signal outlet");
        Probe p{t[1], obj, outlet, nullptr};
        if (record) {
            p.file = std::make_unique<WavWriter>();
            std::string err;
            // Opened at once, so a bad path fails on the record line and not in a later run. The
            // rate is cut to a whole number for the file.
            if (!p.file->open(file_path(t[3]), static_cast<int>(rt_.sample_rate()), err))
                fail(err);
        }
        rt_.signal_out(obj, outlet);  // marks it read, so it keeps its memory
        (record ? records_ : probes_).push_back(std::move(p));
    }

    void after_pass()
    {
        int n = rt_.block_size();
        for (Probe &p : probes_) {
            // Read anew for each block, while the values just computed are still those of this
            // pass.
            const t_sample *v = rt_.signal_out(p.obj, p.outlet);
            std::string line = p.label + " " + std::to_string(p.outlet) + "~";
            for (int i = 0; i < n; i++) line += " " + format_shortest(v[i]);
            print(line);
        }
        // The outcome is not looked at here; check_block() asks each file after the pass and can
        // then throw outside the runtime's callback.
        for (Probe &p : records_) p.file->write(rt_.signal_out(p.obj, p.outlet), n);
    }

    // One block at a time, so that a failed write or a signal stops the
    // run after the block in hand.
    void run(const std::vector<std::string> &t)
    {
        if (t.size() != 2) fail("usage: run BLOCKS");
        long n = count(t[1], "block count");
        // A signal ends the loop without an error, and cmd_run() reports it later. A count of 0
        // runs nothing.
        for (long b = 0; b < n && !interrupted(); b++) {
            rt_.run_blocks(1, [this] { after_pass(); });
            check_block();
        }
    }

    void remove(const std::vector<std::string> &t)
    {
        if (t.size() != 2) fail("usage: delete LABEL");
        t_object *obj = object(t[1]);
        auto drop = [&](std::vector<Probe> &v) {
            std::erase_if(v, [&](const Probe &p) { return p.obj == obj; });
        };
        // Watchers go before the object does, since each of them holds its bare pointer.
        drop(probes_);
        // Closing completes the file of a recording whose source is about to vanish. If it fails,
        // the throw comes before destroy(), so the object stays registered and the destructor
        // still removes it.
        for (Probe &p : records_)
            if (p.obj == obj && !p.file->close()) fail("record: " + p.file->error());
        drop(records_);
        rt_.destroy(obj);
        objects_.erase(t[1]);
        labels_.erase(obj);
        std::erase(order_, t[1]);
    }

    // Declared ahead of the maps so that it outlives them on destruction; the destructor's order
    // of steps builds on this.
    pb::Runtime rt_;
    bool show_time_;
    std::string patch_dir_;
    std::map<std::string, t_object *> objects_;
    // The reverse of objects_, for naming the sender in a callback.
    std::map<const t_object *, std::string> labels_;
    std::vector<std::string> order_;  // labels in creation order
    std::vector<Probe> probes_;
    std::vector<Probe> records_;
    long errors_ = 0;     // console lines at error level
    int out_errno_ = 0;   // why standard output failed, 0 while it works
};

}  // namespace

// Reads the options, then the script line by line, and gives the exit status: 2 for wrong usage, 1
// for a failed run, 0 for success, or the value of interrupted_status() after a signal.
int cmd_run(int argc, char **argv)
{
    pb::Options opt;
    bool show_time = false, check_memory = false, strict = false, verbose = false;
    std::vector<std::string> plugins;
    std::string script_path;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        // Moves i on to the value, so the loop does not see it as an option of its own. It may
        // leave by exit() because no runtime or recording exists yet.
        auto value = [&](const char *name) -> std::string {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "patchbay run: %s needs a value\n%s", name, run_usage);
                std::exit(2);
            }
            return argv[++i];
        };
        if (a == "--sr") {
            std::string v = value("--sr");
            float sr;
            // Written as !(sr > 0) so that a NaN is refused as well; sr <= 0 would let it through.
            if (!script::read_number(v, sr) || !(sr > 0) || sr > 1e7f) {
                std::fprintf(stderr, "patchbay run: bad sample rate '%s'\n", v.c_str());
                return 2;
            }
            opt.sample_rate = sr;
        } else if (a == "--block") {
            std::string v = value("--block");
            long n;
            // The shift binds tighter than the comparison, so the largest block is 1048576
            // samples.
            if (!script::read_count(v, n) || n < 1 || n > 1 << 20) {
                std::fprintf(stderr, "patchbay run: bad block size '%s'\n", v.c_str());
                return 2;
            }
            opt.block_size = static_cast<int>(n);
        } else if (a == "--plugins") {
            plugins.push_back(value("--plugins"));
        } else if (a == "-v" || a == "--verbose") {
            verbose = true;
        } else if (a == "--time") {
            show_time = true;
        } else if (a == "--check-memory") {
            check_memory = true;
        } else if (a == "--strict") {
            strict = true;
        } else if (a == "-h" || a == "--help") {
            std::fputs(run_usage, stdout);
            // Options are handled in order, so a mistake ahead of --help is reported first.
            return 0;
        } else if (a.size() > 1 && a[0] == '-') {
            // The length test lets a lone "-" pass on as the script name, where it stands for
            // standard input.
            std::fprintf(stderr, "patchbay run: unknown option '%s'\n%s", a.c_str(), run_usage);
            return 2;
        } else if (script_path.empty()) {
            script_path = a;
        } else {
            std::fprintf(stderr, "patchbay run: more than one script\n%s", run_usage);
            return 2;
        }
    }

    std::ifstream file;
    std::istream *in = &std::cin;
    std::string patch_dir = ".";
    std::string name = "<stdin>";
    if (!script_path.empty() && script_path != "-") {
        // A folder opens as a stream on some systems and then reads as
        // nothing, which would pass for an empty script.
        if (is_dir(script_path)) {
            std::fprintf(stderr, "patchbay run: %s is a folder, not a script\n",
                         script_path.c_str());
            return 1;
        }
        file.open(script_path);
        if (!file) {
            std::fprintf(stderr, "patchbay run: cannot open %s\n", script_path.c_str());
            return 1;
        }
        in = &file;
        name = script_path;
        // "songs/a.txt" gives the folder "songs" and "/a.txt" gives "/", which substr() alone
        // would turn into an empty name. Without a slash the folder stays ".".
        std::size_t slash = script_path.rfind('/');
        if (slash != std::string::npos)
            patch_dir = slash == 0 ? "/" : script_path.substr(0, slash);
    }

    // Typed at a terminal: say what is expected instead of waiting silently.
    if (in == &std::cin && isatty(0))
        std::fprintf(stderr, "patchbay run: reading a script from the terminal; end it with "
                             "Ctrl-D (patchbay run --help for more)\n");

    catch_interrupts();
    int status = 0;
    if (check_memory) {
        // Switched on before the ScriptRun exists, so that allocations are checked from its first
        // object on.
        pb::memory::set_checked(true);
        pb::memory::clear();
    }
    {
        // The enclosing block is there to end this object's life before the checks below. Its
        // destructor can still print, and the memory report expects the objects to be gone.
        ScriptRun run(opt, show_time, patch_dir);
        std::vector<std::string> dirs = plugin_search_path(plugins);
        if (verbose) show_plugin_search("run", dirs);
        for (const std::string &d : dirs) run.runtime().add_plugin_dir(d);
        std::string text;
        long lineno = 0;
        // The signal is tested first, so no further line is read once one has arrived.
        while (!interrupted() && std::getline(*in, text)) {
            // Blank and comment lines count too, so the number in a message is that of the line in
            // the script.
            lineno++;
            std::vector<std::string> t = script::tokens(text);
            if (t.empty() || t[0][0] == '#') continue;
            std::string err;
            try {
                run.line(t);
            } catch (const LineError &e) {
                err = e.text;
            } catch (const std::bad_alloc &) {
                err = "out of memory";
            }
            if (!err.empty()) {
                // Standard output is buffered, so it is flushed first to put the lines printed so
                // far ahead of the error when both go to the same place.
                std::fflush(stdout);
                std::fprintf(stderr, "patchbay run: %s:%ld: %s\n", name.c_str(), lineno,
                             err.c_str());
                status = 1;
                // The first failed line ends the script, since later lines may depend on it.
                break;
            }
        }
        // What was recorded so far is kept, also after a failed line or a
        // signal.
        for (const std::string &e : run.finish()) {
            std::fprintf(stderr, "patchbay run: record: %s\n", e.c_str());
            status = 1;
        }
        // Counted while the objects still exist, so errors they report during their destruction do
        // not enter. An earlier failure has already decided the status.
        if (strict && status == 0 && run.console_errors() > 0) {
            std::fprintf(stderr, "patchbay run: %ld error line(s) (--strict)\n",
                         run.console_errors());
            status = 1;
        }
        // getline() stops in the same way at the end and on a read error; bad() tells the two
        // apart. After a signal the test is left out, as that has a message of its own.
        if (status == 0 && !interrupted() && in->bad()) {
            std::fflush(stdout);
            std::fprintf(stderr, "patchbay run: %s: read error after line %ld\n",
                         name.c_str(), lineno);
            status = 1;
        }
    }
    // Output lost on the way (a full disk, a closed pipe) fails the run;
    // a failure already reported by a line is not reported twice.
    errno = 0;
    // ferror() also finds a write that failed earlier, even when this flush has nothing left to
    // write. In that case errno is still 0 and the general text is used.
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        if (status == 0)
            std::fprintf(stderr, "patchbay run: standard output: %s\n",
                         errno ? std::strerror(errno) : "write error");
        status = 1;
    }
    if (check_memory) {
        // Every object is gone now, so whatever is still held is a leak.
        std::vector<std::string> problems = pb::memory::problems();
        // However many there were, such allocations make one line with their number.
        if (pb::memory::perform_allocations() > 0)
            problems.push_back(std::to_string(pb::memory::perform_allocations()) +
                               " allocation(s) inside perform routines");
        for (const std::string &p : problems)
            std::fprintf(stderr, "patchbay run: memory: %s\n", p.c_str());
        if (!problems.empty()) status = 1;
    }
    // A signal outranks the status gathered so far, so its own exit value is returned even after a
    // failed line.
    if (interrupted()) {
        std::fprintf(stderr, "patchbay run: stopped by signal %d\n", interrupted());
        return interrupted_status();
    }
    return status;
}

}  // namespace pbcli
