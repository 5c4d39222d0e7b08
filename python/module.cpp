// The Python module `patchbay`: onsets, learning and templates, peaks, and a
// Runtime for any plug-in (runtime_class.cpp).  Arrays go in as numpy
// arrays and results come out as numpy structured arrays; the work runs
// with the GIL released.
#include "analysis.hpp"
#include "runtime_class.hpp"

#include "pipeline/onset_session.hpp"
#include "pipeline/plugin_dir.hpp"
#include "pipeline/sound_stream.hpp"
#include "pipeline/text.hpp"

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string_view>

namespace py = pybind11;

namespace pbpy {

namespace {

using FloatArray = py::array_t<float, py::array::c_style | py::array::forcecast>;

// A template store: the text of a template file, as the detector writes
// and reads it.
struct Templates {
    // Kept as text, not as numbers, so that loading and saving a store returns the same bytes;
    // rows() parses it on demand.
    std::string text;

    // Parses one row of floats per line and skips blank lines. Parsing ends at the first word that
    // is not a number, and the row it stands in is dropped: the lines "1 2 3", "4 x", "5 6 7" give
    // the single row 1 2 3.
    std::vector<std::vector<float>> rows() const
    {
        std::vector<std::vector<float>> out;
        std::istringstream lines(text);
        std::string line;
        while (std::getline(lines, line)) {
            std::vector<float> row;
            for (auto &w : pbpipe::split_words(line)) {
                double v;
                if (!pbpipe::parse_double(w, v)) return out;  // the detector stops there too
                row.push_back(float(v));
            }
            if (!row.empty()) out.push_back(std::move(row));
        }
        return out;
    }
};

// A path given as str or os.PathLike.
std::string fs_path(const py::object &p)
{
    // os.fspath returns a str unchanged, asks a path object for its path, and raises TypeError for
    // something that is neither, such as a number.
    return py::str(py::module_::import("os").attr("fspath")(p)).cast<std::string>();
}

// Takes the file as it is, without checking that it holds numbers; an empty file gives an empty
// store. Bad text shows up later, as fewer rows.
Templates load_templates(const py::object &file)
{
    const std::string path = fs_path(file);
    std::ifstream in(path, std::ios::binary);
    if (!in) throw py::value_error("cannot open the template file " + path);
    std::ostringstream s;
    s << in.rdbuf();
    return {s.str()};
}

void save_templates(const Templates &t, const py::object &file)
{
    const std::string path = fs_path(file);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << t.text;
    // Closing flushes the buffer, so a full disk may be noticed only here; the stream has to be
    // tested after this and not before.
    out.close();
    if (!out) throw py::value_error("cannot write the template file " + path);
}

// Console lines of a run become Python warnings.
void warn(const std::vector<pbpipe::ConsoleLine> &lines)
{
    // When Python's warning filter turns warnings into errors, PyErr_WarnEx returns a negative
    // number with the exception set. It is passed on, the remaining lines are not issued, and the
    // caller's result is lost.
    for (auto &c : lines)
        if (PyErr_WarnEx(PyExc_UserWarning, c.text.c_str(), 2) < 0) throw py::error_already_set();
}

// The samples: 1-D (one channel) or 2-D (channels x samples), as float32.
struct Input {
    // Owns the memory the channel pointers in sound point into, so the two have to travel together
    // and the Input must outlive the run.
    FloatArray array;
    Sound sound;
};

// Checks and converts the samples while the GIL is still held, and leaves plain pointers that the
// run can use without it. mono_only is set for peaks, which takes a single channel.
Input take_samples(const py::object &samples, int sr, bool mono_only)
{
    if (sr <= 0 || sr > pbpipe::SoundStream::max_sample_rate)
        throw py::value_error("sr must be a sample rate from 1 to " +
                              std::to_string(pbpipe::SoundStream::max_sample_rate) + " Hz, not " +
                              std::to_string(sr));
    // Yields a contiguous, row by row float32 array: the caller's own array if it already is one,
    // otherwise a converted copy. The pointer arithmetic below depends on that layout.
    Input in{FloatArray::ensure(samples), {}};
    if (!in.array) {
        PyErr_Clear();
        throw py::type_error("samples must be an array of numbers");
    }
    const int ndim = int(in.array.ndim());
    // A lone number becomes a 0-D array and is refused here along with 3-D and higher.
    if (ndim != 1 && !(ndim == 2 && !mono_only))
        throw py::value_error(std::string("samples must be ") +
                              (mono_only ? "1-D" : "1-D or 2-D (channels x samples)") + ", not " +
                              std::to_string(ndim) + "-D");
    // The first dimension counts channels, so an array of 1000 samples x 2 channels reads as 1000
    // channels and is refused; it has to be transposed first.
    const std::size_t nch = ndim == 1 ? 1 : std::size_t(in.array.shape(0));
    if (nch < 1 || nch > 8)
        throw py::value_error("samples has " + std::to_string(nch) +
                              " channels; the detector takes 1 to 8 (rows are channels)");
    // The last dimension is the length in both cases: index 0 for 1-D, index 1 for 2-D.
    in.sound.n = std::size_t(in.array.shape(ndim - 1));
    in.sound.sr = sr;
    // Rows lie end to end: with 2 channels of 1000 samples, channel 1 starts 1000 floats after
    // channel 0.
    for (std::size_t c = 0; c < nch; c++) in.sound.channels.push_back(in.array.data() + c * in.sound.n);
    return in;
}

// The settings every onset call takes.
pbpipe::SessionOptions onset_job(bool raw, bool plugin_defaults, const py::object &latency,
                                 int block, const std::string &args,
                                 const std::vector<std::string> &send, const py::object &plugins,
                                 const py::kwargs &settings)
{
    // Starts from the defaults of SessionOptions and overwrites what the caller gave. Templates,
    // learning and saving are filled in later by run_job and learn.
    pbpipe::SessionOptions job;
    job.raw = raw;
    job.plugin_defaults = plugin_defaults;
    if (block < 1 || block > 16384)
        throw py::value_error("block must be from 1 to 16384 samples, not " + std::to_string(block));
    job.det.block = block;
    job.det.plugin_dir = plugins.is_none() ? pbpipe::default_plugin_dir() : fs_path(plugins);
    // Whatever keyword Python could not match to a named parameter lands in settings, so a
    // misspelt name arrives here too and has to be refused.
    for (auto &[k, v] : settings) {
        const std::string name = py::str(k);
        bool known = false;
        for (auto &key : pbpipe::setting_keys()) known = known || name == key.name;
        if (!known) {
            // The message lists the valid names from the same table the check uses, so a key added
            // there appears here by itself.
            std::string names;
            for (auto &key : pbpipe::setting_keys())
                names += std::string(names.empty() ? "" : ", ") + key.name;
            throw py::type_error("unexpected keyword argument '" + name + "' (settings: " + names +
                                 ", and raw, plugin_defaults, templates, latency, block, args, "
                                 "send, plugins)");
        }
        std::string err;
        // channels is the one setting that may come as text, such as 'mix'; the others, and
        // channels given as a number, go through the numeric setter.
        bool ok = name == "channels" && py::isinstance<py::str>(v)
                      ? pbpipe::set_setting(job.settings, name, v.cast<std::string>(), err)
                      : pbpipe::set_setting_number(job.settings, name, v.cast<double>(), err);
        if (!ok) throw py::value_error(err);
    }
    // Compared once all keywords are in, so that their order does not matter and a single given
    // threshold is checked against the default of the other.
    if (job.settings.det.thresh_lo > job.settings.det.thresh_hi)
        throw py::value_error("thresh_lo is above thresh_hi");
    // Appended after whatever arguments the options already hold, and the whole list is then
    // checked together.
    auto words = pbpipe::split_words(args);
    job.det.args.insert(job.det.args.end(), words.begin(), words.end());
    if (std::string err = pbpipe::detector_args_problem(job.det.args); !err.empty())
        throw py::value_error("args: " + err);
    for (auto &m : send) {
        // A message of blanks only has no selector to send, so it is refused here, before the run
        // starts.
        if (pbpipe::split_words(m).empty()) throw py::value_error("send: an empty message");
        job.det.sends.push_back(m);
    }
    // A string must be one of the two words: '5' is refused, while the number 5 means 5 ms.
    if (py::isinstance<py::str>(latency)) {
        std::string l = latency.cast<std::string>();
        if (l == "auto") job.latency = pbpipe::SessionOptions::latency_auto;
        else if (l == "off") job.latency = pbpipe::SessionOptions::latency_off;
        else throw py::value_error("latency must be 'auto', 'off' or a time in ms, not '" + l + "'");
    } else {
        job.latency = pbpipe::SessionOptions::latency_fixed;
        job.latency_ms = latency.cast<double>();
        // The bound applies to the size of the value, so negative times down to -1e6 ms pass as
        // well.
        if (!(std::fabs(job.latency_ms) <= 1e6))  // NaN would make every time NaN
            throw py::value_error("latency must be 'auto', 'off' or a time in ms, not " +
                                  std::string(py::str(latency)));
    }
    return job;
}

// A template argument: a path, or a Templates object (written to a
// temporary file for the detector to read).
std::string template_path(const py::object &templates, std::unique_ptr<TempFile> &temp)
{
    // An empty path stands for no templates.
    if (templates.is_none()) return "";
    if (py::isinstance<Templates>(templates)) {
        // The caller owns the temporary file through temp and has to keep it until the detector
        // has read it, since the returned path stops working once temp is destroyed.
        temp = std::make_unique<TempFile>(templates.cast<const Templates &>().text);
        return temp->path();
    }
    return fs_path(templates);
}

// The shared middle of onsets and learn: settles the template path, runs without the GIL,
// translates failures and issues the console lines as warnings. It writes into the caller's job.
OnsetResult run_job(pbpipe::SessionOptions &job, const Input &in, const py::object &templates)
{
    // Declared outside the block below, so the file exists for the whole run and is removed on
    // return or on an exception.
    std::unique_ptr<TempFile> temp;
    job.templates = template_path(templates, temp);
    OnsetResult res;
    {
        // No Python object may be touched inside this block; job and in.sound hold only C++ data
        // and pointers into the array that in keeps alive.
        py::gil_scoped_release nogil;
        try {
            res = run_onsets(job, in.sound);
        } catch (const Failure &e) {
            // The exception type known to Python is PatchbayError; an untranslated Failure would
            // arrive as a plain RuntimeError. Unwinding then gives up this inner hold before the
            // outer scope takes the GIL back.
            py::gil_scoped_acquire gil;
            throw PatchbayError(e.what());
        }
    }
    // Done after the block because issuing a warning needs the GIL.
    warn(res.console);
    return res;
}

// Builds one packed record per report: time at byte 0, template at 8, velocity at 12, temperature
// at 16, spectra from 20. With 2 inputs and 11 filters a record takes 20 + 2 x 11 x 4 = 108 bytes.
// The field list and the offsets below have to change together.
py::object onsets_array(const OnsetResult &res)
{
    py::module_ np = py::module_::import("numpy");
    py::list fields;
    fields.append(py::make_tuple("time", "<f8"));
    fields.append(py::make_tuple("template", "<i4"));
    fields.append(py::make_tuple("velocity", "<f4"));
    fields.append(py::make_tuple("temperature", "<f4"));
    fields.append(py::make_tuple("spectra", "<f4", py::make_tuple(res.ninputs, res.nfilters)));
    // Zeros matter: a spectrum that is absent or shorter than nfilters leaves its remaining cells
    // at 0.
    py::object out = np.attr("zeros")(res.reports.size(), np.attr("dtype")(fields));
    // py::array refers to the same numpy array without copying, so writes through this buffer land
    // in out.
    py::buffer_info b = py::array(out).request(true);
    const std::size_t row = std::size_t(b.itemsize);
    auto *base = static_cast<char *>(b.ptr);
    for (std::size_t i = 0; i < res.reports.size(); i++) {
        const auto &r = res.reports[i];
        char *p = base + i * row;
        // Brought to exactly four bytes to fit the <i4 field.
        const std::int32_t templ = r.templ;
        std::memcpy(p, &r.time, 8);
        std::memcpy(p + 8, &templ, 4);
        std::memcpy(p + 12, &r.velocity, 4);
        std::memcpy(p + 16, &r.temperature, 4);
        char *sp = p + 20;  // inputs x filters floats
        // Bounded by both the record's room and the inputs the report really has, so neither side
        // is overrun.
        for (int k = 0; k < res.ninputs && k < int(r.spectra.size()); k++) {
            const auto &s = r.spectra[std::size_t(k)];
            const std::size_t n = std::min(s.size(), std::size_t(res.nfilters));
            // Input k starts k x nfilters floats into the field; with 11 filters, input 1 begins
            // 44 bytes after input 0.
            std::memcpy(sp + std::size_t(k * res.nfilters) * 4, s.data(), n * 4);
        }
    }
    return out;
}

py::object onsets(const py::object &samples, int sr, const py::object &templates, bool raw,
                  bool plugin_defaults, const py::object &latency, int block,
                  const std::string &args, const std::vector<std::string> &send,
                  const py::object &plugins, const py::kwargs &settings)
{
    // in has to stay alive until run_job returns, as the job reads the samples through its
    // pointers.
    Input in = take_samples(samples, sr, false);
    auto job = onset_job(raw, plugin_defaults, latency, block, args, send, plugins, settings);
    return onsets_array(run_job(job, in, templates));
}

// An onset run with learning switched on, whose reports are thrown away; what comes back is the
// store's text at the end of the sound.
Templates learn(const py::object &samples, int sr, int examples, const py::object &templates,
                bool raw, bool plugin_defaults, const py::object &latency, int block,
                const std::string &args, const std::vector<std::string> &send,
                const py::object &plugins, const py::kwargs &settings)
{
    if (examples < 1) throw py::value_error("examples must be at least 1, not " + std::to_string(examples));
    Input in = take_samples(samples, sr, false);
    auto job = onset_job(raw, plugin_defaults, latency, block, args, send, plugins, settings);
    // examples is the size of a group; save_templates makes run_onsets fill templates_text, which
    // would otherwise be empty.
    job.learn = examples;
    job.save_templates = true;
    return {run_job(job, in, templates).templates_text};
}

py::object peaks(const py::object &samples, int sr, int npoints, const py::object &hop, int max,
                 const py::object &errthresh, const py::object &plugins)
{
    Input in = take_samples(samples, sr, true);
    if (npoints < 8 || npoints > (1 << 24))
        throw py::value_error("npoints must be from 8 to 16777216, not " + std::to_string(npoints));
    if (max < 1 || max > 100000)
        throw py::value_error("max must be from 1 to 100000, not " + std::to_string(max));
    // 0 stands for "not given" and makes run_peaks step by npoints, so an explicit hop of 0 has to
    // be refused here.
    long h = hop.is_none() ? 0 : hop.cast<long>();
    if (!hop.is_none() && h < 1) throw py::value_error("hop must be a positive number of samples");
    pbpipe::PeakSettings s;
    s.npoints = npoints;
    s.max = max;
    // The flag tells a threshold of 0 given by the caller from none given, since both leave
    // errthresh at 0.
    s.errthresh_set = !errthresh.is_none();
    s.errthresh = s.errthresh_set ? errthresh.cast<double>() : 0;
    s.plugin_dir = plugins.is_none() ? pbpipe::default_plugin_dir() : fs_path(plugins);
    PeakResult res;
    {
        py::gil_scoped_release nogil;
        try {
            // take_samples was called with mono_only, so there is exactly one channel.
            res = run_peaks(s, std::size_t(h), in.sound.channels[0], in.sound.n, sr);
        } catch (const Failure &e) {
            py::gil_scoped_acquire gil;
            throw PatchbayError(e.what());
        }
    }
    warn(res.console);
    py::module_ np = py::module_::import("numpy");
    py::list fields;
    for (auto *f : {"time", "peak", "frequency", "amplitude", "re", "im"})
        fields.append(py::make_tuple(f, std::strcmp(f, "time") == 0 ? "<f8" : std::strcmp(f, "peak") == 0 ? "<i4" : "<f4"));
    // One packed 28-byte record per peak: time at 0, peak number at 8, then four floats from 12.
    // Peaks of the same frame share its time.
    py::object out = np.attr("zeros")(res.peaks.size(), np.attr("dtype")(fields));
    py::buffer_info b = py::array(out).request(true);
    auto *base = static_cast<char *>(b.ptr);
    for (std::size_t i = 0; i < res.peaks.size(); i++) {
        const auto &p = res.peaks[i];
        char *row = base + i * std::size_t(b.itemsize);
        // Divided as doubles: a frame starting at sample 2048 at 44100 Hz gets about 0.0464 s.
        const double t = double(res.starts[i]) / sr;
        const std::int32_t number = std::int32_t(p.number);
        std::memcpy(row, &t, 8);
        std::memcpy(row + 8, &number, 4);
        // The order has to match the last four fields: frequency, amplitude, re, im. They lie side
        // by side, so one 16-byte copy fills them.
        const float v[4] = {p.freq, p.amp, p.re, p.im};
        std::memcpy(row + 12, v, 16);
    }
    return out;
}

}  // namespace

}  // namespace pbpy

// The name given here must match the name of the built extension, or Python finds no init function
// on import.
PYBIND11_MODULE(patchbay, m)
{
    using namespace pbpy;
    m.doc() = "patchbay: percussive onsets (dudi~), learned instrument templates, sinusoidal "
              "peaks (pique) and a runtime for any of patchbay's plug-ins.";
    // Makes patchbay.Error a subclass of RuntimeError, so callers that catch RuntimeError catch it
    // too.
    py::register_exception<PatchbayError>(m, "Error", PyExc_RuntimeError);

    // Registered ahead of the functions that return it, so that pybind11 can show its Python name
    // in their signatures.
    py::class_<Templates>(m, "Templates",
                          "A template store: the text of a template file (one template per "
                          "line, group by group, input by input).")
        .def_static("load", &load_templates, py::arg("path"), "Reads a template file.")
        .def("save", &save_templates, py::arg("path"), "Writes the templates to a file.")
        .def_property_readonly("text", [](const Templates &t) { return t.text; })
        .def_property_readonly("values",
                               [](const Templates &t) {
                                   auto rows = t.rows();
                                   // The first row sets the width: shorter rows are filled up with
                                   // 0 and longer ones cut. An empty store gives a 0 x 0 array.
                                   std::size_t w = rows.empty() ? 0 : rows[0].size();
                                   py::array_t<float> a({rows.size(), w});
                                   auto v = a.mutable_unchecked<2>();
                                   for (std::size_t i = 0; i < rows.size(); i++)
                                       for (std::size_t j = 0; j < w; j++)
                                           v(i, j) = j < rows[i].size() ? rows[i][j] : 0.0f;
                                   return a;
                               },
                               "The templates as a (templates x filters) float32 array.")
        .def("__len__", [](const Templates &t) { return t.rows().size(); })
        .def("__repr__", [](const Templates &t) {
            return "<patchbay.Templates: " + std::to_string(t.rows().size()) + " templates>";
        });
    m.def("load_templates", &load_templates, py::arg("path"), "Reads a template file.");

    // The keys come from the settings table, so the help lists every key a
    // settings file takes.
    std::string settings_doc =
        "Settings: templates (a path or Templates), raw (the detector's reports, without the "
        "second stage), plugin_defaults (the detector as a patch makes it), latency (raw "
        "only: 'auto', measured on clicks, 'off', or ms), block (runtime block, samples), args "
        "(creation arguments of dudi~ as text), send (messages sent before the audio), plugins "
        "(plug-in folder), and the keys of a settings file by keyword (";
    for (const auto &key : pbpipe::setting_keys()) {
        // The list opens with a bracket, so only the first key goes without a comma.
        if (settings_doc.back() != '(') settings_doc += ", ";
        settings_doc += key.name;
        if (std::string_view(key.name) == "channels") settings_doc += " ('mix' or 'separate')";
    }
    settings_doc += ").";
    // The py::arg entries follow the C++ parameters by position, so a new parameter needs one at
    // the same place; the trailing kwargs takes none. pybind11 copies the doc text, so the
    // temporary string may go once the call ends.
    m.def("onsets", &onsets, py::arg("samples"), py::arg("sr"), py::kw_only(),
          py::arg("templates") = py::none(), py::arg("raw") = false,
          py::arg("plugin_defaults") = false, py::arg("latency") = "auto", py::arg("block") = 64,
          py::arg("args") = "", py::arg("send") = std::vector<std::string>{},
          py::arg("plugins") = py::none(),
          (std::string("onsets(samples, sr, **settings) -> structured array\n\n"
                       "The attacks dudi~ finds in samples (1-D, or 2-D channels x samples) at "
                       "sample rate sr, as `patchbay onsets` finds them in a file: fields time "
                       "(s), template, velocity, temperature, spectra (inputs x filters).\n") +
           settings_doc).c_str());
    // examples stands before kw_only, so it may be given by position, as in learn(x, 44100, 8).
    m.def("learn", &learn, py::arg("samples"), py::arg("sr"), py::arg("examples") = 4,
          py::kw_only(), py::arg("templates") = py::none(), py::arg("raw") = false,
          py::arg("plugin_defaults") = false, py::arg("latency") = "auto",
          py::arg("block") = 64, py::arg("args") = "",
          py::arg("send") = std::vector<std::string>{}, py::arg("plugins") = py::none(),
          (std::string("learn(samples, sr, examples=4, **settings) -> Templates\n\n"
                       "Learns a template group from every `examples` accepted attacks, as "
                       "`patchbay onsets --learn N --save-templates` does; with templates= the "
                       "new groups follow the given ones.\n") +
           settings_doc).c_str());
    // hop defaults to None, not 2048, so that it follows whatever npoints the caller picks.
    m.def("peaks", &peaks, py::arg("samples"), py::arg("sr"), py::kw_only(),
          py::arg("npoints") = 2048, py::arg("hop") = py::none(), py::arg("max") = 100,
          py::arg("errthresh") = py::none(), py::arg("plugins") = py::none(),
          "peaks(samples, sr, npoints=2048, hop=npoints, max=100, errthresh=None) -> "
          "structured array\n\nThe sinusoidal peaks pique finds in frames of a 1-D array, as "
          "`patchbay peaks` finds them: fields time (the frame's start, s), peak, frequency "
          "(Hz), amplitude, re, im.");
    bind_runtime(m);
}
