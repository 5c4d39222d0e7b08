/*
 * Gives Python a runtime it can build up and step block by block: objects are made under labels,
 * then messaged, connected, fed and run. Arguments are turned into C++ values while the GIL is
 * held, the runtime work is done with the GIL released under one mutex, and results become Python
 * objects after that. Hooks collect outgoing messages and console lines as they occur, and probes
 * collect signal blocks during a run; the matching calls hand these over and empty the stores.
 * Queueing a message bypasses the mutex, so it works while a run is under way.
 */
#include "runtime_class.hpp"

#include "analysis.hpp"
#include "host/runtime.hpp"
#include "pipeline/plugin_dir.hpp"
#include "pipeline/text.hpp"

#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <variant>
#include <vector>

namespace py = pybind11;

namespace pbpy {

namespace {

using Atom = std::variant<float, std::string>;

// Copies Python arguments into C++ values that can be used without the GIL. Numbers become 32-bit
// floats, so 16777217 arrives as 16777216. A bool is an int to Python, so True becomes 1. numpy's
// float32 scalar is not a Python float and is refused.
std::vector<Atom> to_atoms(const py::args &args, std::size_t from = 0)
{
    std::vector<Atom> out;
    for (std::size_t i = from; i < args.size(); i++) {
        py::handle a = args[i];
        if (py::isinstance<py::str>(a)) out.emplace_back(a.cast<std::string>());
        else if (py::isinstance<py::int_>(a) || py::isinstance<py::float_>(a))
            out.emplace_back(a.cast<float>());
        else
            throw py::type_error("atoms are numbers or strings, not " +
                                 std::string(py::str(py::type::of(a).attr("__name__"))));
    }
    return out;
}

// Numbers become float atoms and strings go through the string_view overload of pb::atom. The
// order is kept, and an empty list stays empty.
std::vector<t_atom> host_atoms(const std::vector<Atom> &in)
{
    std::vector<t_atom> out;
    for (auto &a : in)
        out.push_back(std::holds_alternative<float>(a) ? pb::atom(std::get<float>(a))
                                                       : pb::atom(std::string_view(std::get<std::string>(a))));
    return out;
}

// Objects are known to Python by label and to the runtime by pointer; two maps translate between
// them. Methods look labels up first, where an unknown one can raise, and only then enter locked()
// with plain C++ data. The class cannot be copied or moved because of its mutex, which the hooks
// rely on, as they hold this.
class PyRuntime {
  public:
    PyRuntime(float sr, int block, const py::object &plugins, std::string folder)
        : rt_({.sample_rate = sr, .block_size = block}), folder_(std::move(folder))
    {
        rt_.add_plugin_dir(plugins.is_none() ? pbpipe::default_plugin_dir() : py::str(plugins).cast<std::string>());
        // Runs while a locked() call is at work, so it appends without locking again; taking busy_
        // here would deadlock.
        rt_.set_console([this](pb::ConsoleLevel lvl, std::string_view text, const void *) {
            console_.push_back({lvl == pb::ConsoleLevel::error, std::string(text)});
        });
        // Called for messages that leave an outlet. It copies label, selector and atoms into a
        // Message, because the GIL is released at this point and no Python list can be built yet.
        rt_.set_outlet_hook([this](t_object *from, int outlet, t_symbol *sel, int argc, const t_atom *argv) {
            auto it = labels_.find(from);
            // A label is entered only after rt_.create has returned, so a message an object sends
            // while it is being made carries "?".
            Message m{it != labels_.end() ? it->second : "?", outlet, sel->s_name, {}};
            for (int i = 0; i < argc; i++) {
                // Floats and symbols are kept; atoms of another type are left out of the record.
                if (argv[i].a_type == A_FLOAT) m.atoms.emplace_back(argv[i].a_w.w_float);
                else if (argv[i].a_type == A_SYMBOL) m.atoms.emplace_back(std::string(argv[i].a_w.w_symbol->s_name));
            }
            messages_.push_back(std::move(m));
        });
    }

    std::string create(const std::string &label, const std::string &cls, const py::args &args)
    {
        // Checked before anything is made, so a taken label leaves the runtime unchanged.
        if (objects_.count(label)) throw py::value_error("label '" + label + "' is taken");
        auto atoms = host_atoms(to_atoms(args));
        std::string errors;
        t_object *obj = locked([&] { return rt_.create(cls, atoms, folder_); }, &errors);
        // A null object means failure; the error lines of this attempt have been moved from the
        // console into the exception's text.
        if (!obj) throw PatchbayError("cannot create " + cls + (errors.empty() ? "" : ": " + errors));
        // Both maps are filled only for an object that exists, and have to stay mirror images of
        // each other.
        objects_[label] = obj;
        labels_[obj] = label;
        return label;
    }

    // The first atom decides the kind of message: ("set", 1, 2) sends set with two atoms, (5) a
    // float, (1, 2) a list and no atoms a bang. A string in a later place is an ordinary atom.
    void send(const std::string &target, const py::args &args)
    {
        auto [obj, inlet] = find_inlet(target);
        auto atoms = to_atoms(args);
        std::string errors;
        locked([&] {
            if (!atoms.empty() && std::holds_alternative<std::string>(atoms[0])) {
                auto rest = host_atoms(std::vector<Atom>(atoms.begin() + 1, atoms.end()));
                rt_.send(obj, inlet, std::get<std::string>(atoms[0]), rest);
            } else if (atoms.size() == 1) {
                rt_.send_float(obj, inlet, std::get<float>(atoms[0]));
            } else if (atoms.empty()) {
                rt_.send_bang(obj, inlet);
            } else {
                rt_.send_list(obj, inlet, host_atoms(atoms));
            }
            return 0;
        }, &errors);
        // The message has already been delivered by now; the exception reports the error lines it
        // caused and takes nothing back.
        if (!errors.empty()) throw PatchbayError("send " + target + ": " + errors);
    }

    // From any thread, also while another runs blocks: lock-free, delivered
    // at the start of the next block; false when the queue is full.
    bool queue(const std::string &target, const py::args &args)
    {
        // Label lookup and conversion happen under the GIL, and busy_ is not taken, so the call
        // does not wait for a run in another thread.
        auto [obj, inlet] = find_inlet(target);
        auto atoms = to_atoms(args);
        // The implied selector for atoms without a leading string: none gives bang, one gives
        // float, more give list.
        std::string sel = atoms.empty() ? "bang" : atoms.size() == 1 ? "float" : "list";
        std::size_t first = 0;
        if (!atoms.empty() && std::holds_alternative<std::string>(atoms[0])) {
            sel = std::get<std::string>(atoms[0]);
            first = 1;
        }
        // The selector does not count towards the limit: ("set", 1, 2) uses two atoms.
        if (atoms.size() - first > std::size_t(pb::Runtime::max_queued_atoms))
            throw py::value_error("a queued message holds at most " +
                                  std::to_string(pb::Runtime::max_queued_atoms) + " atoms");
        auto rest = host_atoms(std::vector<Atom>(atoms.begin() + std::ptrdiff_t(first), atoms.end()));
        return rt_.queue_message(obj, inlet, sel, rest);
    }

    void connect(const std::string &from, int outlet, const std::string &to, int inlet)
    {
        // Both labels are resolved before the lock, so an unknown one raises without touching the
        // runtime.
        t_object *a = find(from), *b = find(to);
        std::string errors;
        bool ok = locked([&] { return rt_.connect(a, outlet, b, inlet); }, &errors);
        if (!ok)
            throw PatchbayError("cannot connect " + from + " to " + to +
                                (errors.empty() ? "" : ": " + errors));
    }

    void array(const std::string &name, int size, const py::object &values)
    {
        if (size < 0) throw py::value_error("an array size is at least 0");
        std::vector<float> v;
        if (!values.is_none()) {
            // Converted and copied into v up front, since the block under the lock runs without
            // the GIL and must not read a Python object.
            auto a = py::array_t<float, py::array::c_style | py::array::forcecast>::ensure(values);
            if (!a || a.ndim() != 1) throw py::value_error("array values must be a 1-D array");
            // More values than the size are refused, because the copy below writes all of v into
            // the array.
            if (a.shape(0) > size)
                throw py::value_error(std::to_string(a.shape(0)) + " values do not fit an array of " +
                                      std::to_string(size));
            v.assign(a.data(), a.data() + a.shape(0));
        }
        locked([&] {
            auto data = rt_.array_create(name, size);
            // Fewer values than the size are fine: three values for a size of 5 set indices 0 to
            // 2.
            std::copy(v.begin(), v.end(), data.begin());
            return 0;
        });
        // Recorded after creation, so that array_data accepts only names that went through here.
        arrays_.insert(name);
    }

    py::array_t<float> array_data(const std::string &name)
    {
        if (!arrays_.count(name)) throw py::value_error("no array '" + name + "'");
        std::vector<float> v;
        locked([&] {
            auto d = rt_.array_data(name);
            // Copied under the lock; the numpy array is then built from the copy once the GIL is
            // back.
            v.assign(d.begin(), d.end());
            return 0;
        });
        return py::array_t<float>(py::ssize_t(v.size()), v.data());
    }

    void feed(const std::string &target, int inlet, const py::object &samples)
    {
        t_object *obj = find(target);
        if (samples.is_none()) {
            // None takes this early way out, before any conversion, and hands the runtime an empty
            // source.
            locked([&] { rt_.feed(obj, inlet, nullptr); return 0; });
            return;
        }
        auto a = py::array_t<float, py::array::c_style | py::array::forcecast>::ensure(samples);
        if (!a || a.ndim() != 1) throw py::value_error("feed takes a 1-D array of samples");
        // The samples are copied out of the numpy array, so the caller may change or drop it, and
        // the source can run without the GIL. Both values are shared pointers so that copies of
        // the callback use one buffer and one position.
        auto f = std::make_shared<std::vector<float>>(a.data(), a.data() + a.shape(0));
        auto pos = std::make_shared<std::size_t>(0);
        bool ok = locked([&] {
            // The range is tested before asking about the inlet's kind, so the second question is
            // put only for an inlet that exists.
            if (inlet < 0 || inlet >= rt_.inlet_count(obj) || !rt_.is_signal_inlet(obj, inlet)) return false;
            rt_.feed(obj, inlet, [f, pos](t_sample *out, int n) {
                // Takes what is left, at most a block: 100 samples with blocks of 64 give 64, then
                // 36 followed by 28 zeros, then silence.
                std::size_t take = std::min(f->size() - *pos, std::size_t(n));
                std::copy_n(f->data() + *pos, take, out);
                std::fill(out + take, out + n, 0.0f);
                *pos += take;
            });
            return true;
        });
        if (!ok) throw py::value_error(target + " has no signal inlet " + std::to_string(inlet));
    }

    void probe(const std::string &label, int outlet)
    {
        t_object *obj = find(label);
        // A false result becomes an exception only after the lock is released, as in feed.
        bool ok = locked([&] {
            if (outlet < 0 || outlet >= rt_.outlet_count(obj) || !rt_.is_signal_outlet(obj, outlet)) return false;
            rt_.signal_out(obj, outlet);  // keeps the outlet's memory its own from now on
            // Probing the same outlet again changes nothing: the samples gathered so far stay, and
            // no second probe doubles them.
            for (auto &p : probes_)
                if (p.obj == obj && p.outlet == outlet) return true;
            probes_.push_back({obj, outlet, {}});
            return true;
        });
        if (!ok) throw py::value_error(label + " has no signal outlet " + std::to_string(outlet));
    }

    void run(long blocks)
    {
        if (blocks < 0) throw py::value_error("a number of blocks is at least 0");
        // The lock is held for the whole run, so other locked calls on this runtime wait until all
        // blocks are done.
        locked([&] {
            // The callback adds one block per probe: 10 blocks of 64 make 640 samples. When
            // signal_out gives null, nothing is added for that block.
            rt_.run_blocks(int(blocks), [this] {
                const int n = rt_.block_size();
                for (auto &p : probes_) {
                    const t_sample *s = rt_.signal_out(p.obj, p.outlet);
                    if (s) p.samples.insert(p.samples.end(), s, s + n);
                }
            });
            return 0;
        });
    }

    py::array_t<float> signal(const std::string &label, int outlet)
    {
        t_object *obj = find(label);
        std::vector<float> got;
        bool probed = locked([&] {
            for (auto &p : probes_)
                if (p.obj == obj && p.outlet == outlet) {
                    // The swap empties the store but leaves the probe in place, so the next run
                    // collects afresh and a second call straight away gives an empty array.
                    got.swap(p.samples);
                    return true;
                }
            return false;
        });
        if (!probed)
            throw py::value_error(label + " outlet " + std::to_string(outlet) +
                                  " is not probed: call probe() before run()");
        return py::array_t<float>(py::ssize_t(got.size()), got.data());
    }

    py::list messages()
    {
        std::vector<Message> got;
        locked([&] {
            // Swapping keeps the time under the lock short; the Python tuples are built
            // afterwards, when the GIL is held again.
            got.swap(messages_);
            return 0;
        });
        py::list out;
        for (auto &m : got) {
            py::list atoms;
            for (auto &a : m.atoms) {
                if (std::holds_alternative<float>(a)) atoms.append(std::get<float>(a));
                else atoms.append(std::get<std::string>(a));
            }
            out.append(py::make_tuple(m.label, m.outlet, m.selector, atoms));
        }
        return out;
    }

    py::list console()
    {
        std::vector<std::pair<bool, std::string>> got;
        locked([&] {
            // Error lines taken by create, send or connect are no longer here; other lines appear
            // in the order they were written.
            got.swap(console_);
            return 0;
        });
        py::list out;
        for (auto &[error, text] : got) out.append(py::make_tuple(error ? "error" : "post", text));
        return out;
    }

    void remove(const std::string &label)
    {
        t_object *obj = find(label);
        locked([&] {
            // Probes hold bare pointers to the object, so they go before it is destroyed;
            // otherwise the next run would read through a dead pointer.
            std::erase_if(probes_, [&](const Probe &p) { return p.obj == obj; });
            rt_.destroy(obj);
            return 0;
        });
        // The maps are cleared after the destruction, so a message sent while the object goes
        // still finds its label. obj serves only as a key here.
        objects_.erase(label);
        labels_.erase(obj);
    }

    // Takes the lock, so it waits for a run in another thread; the two getters below do not.
    double now() { return locked([&] { return rt_.now_ms(); }); }
    float sample_rate() const { return rt_.sample_rate(); }
    int block_size() const { return rt_.block_size(); }

  private:
    // Holds copies only, so it stays valid after the sending object has been deleted.
    struct Message {
        std::string label;
        int outlet;
        std::string selector;
        std::vector<Atom> atoms;
    };
    // The pointer is not owned; remove() drops the probe together with its object.
    struct Probe {
        t_object *obj;
        int outlet;
        std::vector<float> samples;  // every block since the last signal()
    };

    // Runs f on the runtime with the GIL released, one thread at a time;
    // with errors given, the error lines f caused are taken out of the
    // console into it ("" if none).
    template <typename F>
    auto locked(F f, std::string *errors = nullptr) -> decltype(f())
    {
        // The GIL goes first and the mutex comes second. Waiting for busy_ with the GIL held could
        // block the very thread that has to finish. On the way out the order reverses: errors are
        // taken, the mutex is freed, then the GIL is taken back. f must not touch Python objects.
        py::gil_scoped_release nogil;
        std::lock_guard hold(busy_);
        // Lines before this mark belong to earlier calls and stay out of this call's errors.
        const std::size_t mark = console_.size();
        struct Take {  // also when f returns void
            PyRuntime &rt;
            std::size_t mark;
            std::string *errors;
            ~Take()
            {
                // Runs after f has produced its result and while busy_ is still held, also when f
                // throws, so no other thread's lines get mixed in.
                if (errors) *errors = rt.take_errors(mark);
            }
        } take{*this, mark, errors};
        return f();
    }

    // Raises for an unknown label, so callers can use the pointer without a null check. Called
    // with the GIL held, outside locked().
    t_object *find(const std::string &label)
    {
        auto it = objects_.find(label);
        if (it == objects_.end()) throw py::value_error("no object labelled '" + label + "'");
        return it->second;
    }

    // Splits at the last colon: "osc" means inlet 0, "osc:1" inlet 1, and "a:b:0" inlet 0 of the
    // label "a:b". A label with a colon therefore needs its inlet spelled out.
    std::pair<t_object *, int> find_inlet(const std::string &target)
    {
        auto colon = target.rfind(':');
        if (colon == std::string::npos) return {find(target), 0};
        long inlet;
        if (!pbpipe::parse_int(target.substr(colon + 1), inlet) || inlet < 0)
            throw py::value_error("'" + target + "' is not LABEL or LABEL:INLET");
        return {find(target.substr(0, colon)), int(inlet)};
    }

    // The error lines since console line mark, taken out of the console.
    std::string take_errors(std::size_t mark)
    {
        // Collects the texts first and erases second, because remove_if shifts the lines. With
        // post, error x, post, error y after the mark, the result is "x; y" and the two posts stay
        // in order. busy_ must be held.
        std::string msg;
        for (std::size_t i = mark; i < console_.size(); i++)
            if (console_[i].first) msg += (msg.empty() ? "" : "; ") + console_[i].second;
        console_.erase(std::remove_if(console_.begin() + std::ptrdiff_t(mark), console_.end(),
                                      [](auto &c) { return c.first; }),
                       console_.end());
        return msg;
    }

    // Used under busy_, apart from queue() and the getters for sample rate and block size.
    pb::Runtime rt_;
    std::string folder_;
    std::mutex busy_;  // the runtime is used by one thread at a time
    // Read and changed outside locked(), with the GIL held.
    std::map<std::string, t_object *> objects_;
    // The reverse of objects_, used by the outlet hook to name the sender.
    std::map<const t_object *, std::string> labels_;
    // Filled by the outlet hook and emptied by messages().
    std::vector<Message> messages_;
    // The flag is true for an error line. take_errors may remove lines from a mark onwards;
    // console() takes them all.
    std::vector<std::pair<bool, std::string>> console_;
    std::vector<Probe> probes_;
    std::set<std::string> arrays_;  // arrays made through array()
};

}  // namespace

void bind_runtime(py::module_ &m)
{
    // Methods that end in py::args name only their leading parameters; the remaining positional
    // arguments arrive as atoms. remove() is bound as delete, a word C++ reserves. The types
    // listed in py::init have to match the constructor's parameters in order.
    py::class_<PyRuntime>(m, "Runtime",
                          "A runtime of its own for any of patchbay's plug-ins, driven as a "
                          "`patchbay run` script is.  One thread uses it at a time; runtimes "
                          "in different threads run in parallel.")
        .def(py::init<float, int, const py::object &, std::string>(), py::kw_only(),
             py::arg("sr") = 44100.0f, py::arg("block") = 64, py::arg("plugins") = py::none(),
             py::arg("folder") = ".")
        .def("create", &PyRuntime::create, py::arg("label"), py::arg("cls"),
             "create(label, cls, *args): makes an object; raises patchbay.Error with the "
             "runtime's message if it cannot be made.")
        .def("send", &PyRuntime::send, py::arg("target"),
             "send('label[:inlet]', *atoms): a string first is the selector, numbers first "
             "make a list (one number: a float), nothing is a bang.")
        .def("queue", &PyRuntime::queue, py::arg("target"),
             "queue('label[:inlet]', *atoms) -> bool: as send, from any thread, also while "
             "another thread runs blocks; delivered at the start of the next block (False: the "
             "queue is full).")
        .def("connect", &PyRuntime::connect, py::arg("source"), py::arg("outlet"),
             py::arg("sink"), py::arg("inlet"))
        .def("array", &PyRuntime::array, py::arg("name"), py::arg("size"),
             py::arg("values") = py::none(),
             "array(name, size, values=None): makes or resizes a float array, then stores "
             "the values from index 0.")
        .def("array_data", &PyRuntime::array_data, py::arg("name"), "A copy of an array.")
        .def("feed", &PyRuntime::feed, py::arg("target"), py::arg("inlet"), py::arg("samples"),
             "feed(label, inlet, samples): from the next block on the signal inlet gets these "
             "samples, then silence; None removes the feed.")
        .def("probe", &PyRuntime::probe, py::arg("label"), py::arg("outlet"),
             "probe(label, outlet): keeps every block of a signal outlet for signal().")
        .def("run", &PyRuntime::run, py::arg("blocks"),
             "run(blocks): signal passes, probes, then the clocks due; the GIL is released.")
        .def("signal", &PyRuntime::signal, py::arg("label"), py::arg("outlet"),
             "The samples a probed outlet gave since the last call.")
        .def("messages", &PyRuntime::messages,
             "The messages that left message outlets since the last call: (label, outlet, "
             "selector, atoms).")
        .def("console", &PyRuntime::console,
             "The console lines since the last call: ('post' or 'error', text).")
        .def("delete", &PyRuntime::remove, py::arg("label"))
        .def_property_readonly("now", &PyRuntime::now, "Logical time, ms.")
        .def_property_readonly("sr", &PyRuntime::sample_rate)
        .def_property_readonly("block", &PyRuntime::block_size);
}

}  // namespace pbpy
