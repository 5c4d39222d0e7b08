#include "onsets_plugin.hpp"

#include "frontend.hpp"
#include "pipeline/detector_params.hpp"
#include "pipeline/latency.hpp"
#include "pipeline/text.hpp"

#include <dirent.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace pbvamp {

namespace {

enum { out_onsets, out_spectra, out_detection };

// Settings of the front end itself, beside the detector's.
const float default_block = 64;     // runtime block, samples
const float default_compensate = 1;  // 1: subtract the measured lag

std::string file_stem(const std::string &name)
{
    auto dot = name.rfind('.');
    return dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
}

// The template file a program names: the first file in the folders whose
// name without extension is `program`.
std::string template_path(const std::string &program)
{
    for (auto &dir : template_folders()) {
        DIR *d = opendir(dir.c_str());
        if (!d) continue;
        std::string found;
        std::vector<std::string> names;
        while (dirent *e = readdir(d))
            if (e->d_name[0] != '.') names.push_back(e->d_name);
        closedir(d);
        std::sort(names.begin(), names.end());
        for (auto &n : names)
            if (file_stem(n) == program) return dir + "/" + n;
    }
    return "";
}

}  // namespace

std::vector<std::string> template_folders()
{
    std::vector<std::string> dirs;
    if (const char *env = std::getenv("PATCHBAY_TEMPLATES")) {
        std::string s = env;
        std::size_t i = 0;
        while (i <= s.size()) {
            std::size_t c = s.find(':', i);
            if (c == std::string::npos) c = s.size();
            if (c > i) dirs.push_back(s.substr(i, c - i));
            i = c + 1;
        }
    }
    const char *xdg = std::getenv("XDG_DATA_HOME");
    const char *home = std::getenv("HOME");
    if (xdg && *xdg) dirs.push_back(std::string(xdg) + "/patchbay/templates");
    else if (home && *home) dirs.push_back(std::string(home) + "/.local/share/patchbay/templates");
    return dirs;
}

struct OnsetsPlugin::Session {
    std::vector<pbpipe::ConsoleLine> console;
    pbpipe::OnsetStream stream;
    bool started = false;  // the origin is set (at the first block)
    std::vector<std::pair<double, float>> frames;  // detection values to hand out
    Session(const pbpipe::DetectorSettings &s, int sr, int nch) : stream(s, sr, nch, console) {}
};

OnsetsPlugin::OnsetsPlugin(float inputSampleRate) : Vamp::Plugin(inputSampleRate) {}
OnsetsPlugin::~OnsetsPlugin() = default;

std::string OnsetsPlugin::getDescription() const
{
    return "Percussive attacks found by patchbay's dudi~ detector: time, instrument template, "
           "velocity, temperature and spectra, the same as `patchbay onsets` gives";
}

Vamp::Plugin::ParameterList OnsetsPlugin::getParameterDescriptors() const
{
    ParameterList list;
    for (auto &p : pbpipe::detector_params()) {
        ParameterDescriptor d;
        d.identifier = p.name;
        d.name = p.label;
        d.description = p.description;
        d.unit = p.unit;
        d.minValue = p.min;
        d.maxValue = p.max;
        d.defaultValue = p.def;
        d.isQuantized = p.integer;
        d.quantizeStep = p.integer ? 1 : 0;
        list.push_back(d);
    }
    ParameterDescriptor b;
    b.identifier = "block";
    b.name = "Runtime block";
    b.description = "block size of the detector's runtime (report times fall on its grid)";
    b.unit = "samples";
    b.minValue = 1;
    b.maxValue = 16384;
    b.defaultValue = default_block;
    b.isQuantized = true;
    b.quantizeStep = 1;
    list.push_back(b);
    ParameterDescriptor c;
    c.identifier = "compensate";
    c.name = "Latency compensation";
    c.description = "subtract the detector's lag, measured on clicks with these settings";
    c.minValue = 0;
    c.maxValue = 1;
    c.defaultValue = default_compensate;
    c.isQuantized = true;
    c.quantizeStep = 1;
    c.valueNames = {"off", "measured"};
    list.push_back(c);
    return list;
}

float OnsetsPlugin::getParameter(std::string id) const
{
    if (auto it = values_.find(id); it != values_.end()) return it->second;
    if (auto *p = pbpipe::find_detector_param(id)) return p->def;
    if (id == "block") return default_block;
    if (id == "compensate") return default_compensate;
    return 0;
}

void OnsetsPlugin::setParameter(std::string id, float value)
{
    float lo, hi, def;
    bool integer = true;
    if (auto *p = pbpipe::find_detector_param(id)) {
        lo = p->min, hi = p->max, def = p->def, integer = p->integer;
    } else if (id == "block") {
        lo = 1, hi = 16384, def = default_block;
    } else if (id == "compensate") {
        lo = 0, hi = 1, def = default_compensate;
    } else {
        return;
    }
    value = std::clamp(value, lo, hi);
    if (integer) value = std::round(value);
    if (value == def) values_.erase(id);
    else values_[id] = value;
}

Vamp::Plugin::ProgramList OnsetsPlugin::getPrograms() const
{
    ProgramList list = {"none"};
    for (auto &dir : template_folders()) {
        DIR *d = opendir(dir.c_str());
        if (!d) continue;
        while (dirent *e = readdir(d)) {
            std::string name = e->d_name;
            if (name[0] == '.') continue;
            std::string stem = file_stem(name);
            if (std::find(list.begin(), list.end(), stem) == list.end()) list.push_back(stem);
        }
        closedir(d);
    }
    std::sort(list.begin() + 1, list.end());
    return list;
}

void OnsetsPlugin::selectProgram(std::string name)
{
    program_ = name == "none" || template_path(name).empty() ? "none" : name;
}

pbpipe::DetectorSettings OnsetsPlugin::settings() const
{
    pbpipe::DetectorSettings base;
    base.block = int(getParameter("block"));
    base.plugin_dir = frontend_plugin_dir();
    std::map<std::string, float> det;
    for (auto &[k, v] : values_)
        if (pbpipe::find_detector_param(k)) det[k] = v;
    return pbpipe::settings_from_params(det, base);  // values are in range: setParameter clamps
}

int OnsetsPlugin::filters() const
{
    const auto s = settings();
    std::string key = std::to_string(channels_);
    for (auto &w : s.args) key += " " + w;
    auto it = filters_.find(key);
    if (it == filters_.end())
        it = filters_.emplace(key, pbpipe::detector_size(s, int(channels_)).filters).first;
    return it->second;
}

Vamp::Plugin::OutputList OnsetsPlugin::getOutputDescriptors() const
{
    const int nfilters = filters();
    const auto shape = pbpipe::detector_shape(settings().args);
    OutputList list;

    OutputDescriptor o;
    o.identifier = "onsets";
    o.name = "Onsets";
    o.description = "one feature per attack, at its compensated time: label the template "
                    "group (0 with no templates), values velocity and temperature (spectral "
                    "centroid in filter numbers)";
    o.hasFixedBinCount = true;
    o.binCount = 2;
    o.binNames = {"velocity", "temperature"};
    o.sampleType = OutputDescriptor::VariableSampleRate;
    o.sampleRate = m_inputSampleRate;
    list.push_back(o);

    OutputDescriptor s;
    s.identifier = "spectra";
    s.name = "Onset spectra";
    s.description = "the spectrum of each attack, input after input: 100 x the fourth root "
                    "of each filter's power";
    s.hasFixedBinCount = true;
    s.binCount = std::size_t(nfilters) * channels_;
    for (std::size_t c = 0; c < channels_; c++)
        for (int j = 0; j < nfilters; j++)
            s.binNames.push_back(channels_ > 1 ? "input " + std::to_string(c) + " filter " +
                                                     std::to_string(j)
                                               : "filter " + std::to_string(j));
    s.sampleType = OutputDescriptor::VariableSampleRate;
    s.sampleRate = m_inputSampleRate;
    list.push_back(s);

    OutputDescriptor d;
    d.identifier = "detection";
    d.name = "Growth";
    d.description = "the detector's growth in every analysis frame, placed at the end of the "
                    "frame's window; an attack begins above the high threshold";
    d.hasFixedBinCount = true;
    d.binCount = 1;
    d.sampleType = OutputDescriptor::FixedSampleRate;
    d.sampleRate = m_inputSampleRate / float(shape.hop);
    list.push_back(d);
    return list;
}

bool OnsetsPlugin::initialise(size_t channels, size_t stepSize, size_t blockSize)
{
    if (channels < getMinChannelCount() || channels > getMaxChannelCount()) return false;
    // The stream is the first step samples of every block: a step longer
    // than the block would leave holes.
    if (stepSize == 0 || blockSize == 0 || stepSize > blockSize) {
        std::fprintf(stderr, "patchbay:onsets: step %zu and block %zu: the step must be at most "
                             "the block\n", stepSize, blockSize);
        return false;
    }
    channels_ = channels;
    step_ = stepSize;
    block_ = blockSize;
    filters();  // sized before this instance's runtime exists
    return start();
}

bool OnsetsPlugin::start()
{
    session_.reset();
    const auto s = settings();
    const int sr = int(std::lround(m_inputSampleRate));
    double latency = 0;
    if (getParameter("compensate") != 0) {
        bool found;
        latency = pbpipe::measure_latency_ms(s, sr, int(channels_), found);
    }
    session_ = std::make_unique<Session>(s, sr, int(channels_));
    auto &st = session_->stream;
    if (!st.ok()) {
        report_console("patchbay:onsets", session_->console);
        std::fprintf(stderr, "patchbay:onsets: dudi~ could not be created\n");
        session_.reset();
        return false;
    }
    std::string templates = program_ == "none" ? "" : template_path(program_);
    auto prep = st.prepare(s, 0, templates);
    report_console("patchbay:onsets", session_->console);
    if (!prep.ok()) {
        std::fprintf(stderr, "patchbay:onsets: %s\n",
                     prep.read_failed ? ("cannot read templates from " + templates).c_str()
                                      : ("dudi~ refused \"" + prep.refused + "\"").c_str());
        session_.reset();
        return false;
    }
    st.set_latency_ms(latency);
    Session *ses = session_.get();
    st.on_frame([ses](double t, float g) { ses->frames.emplace_back(t, g); });
    return true;
}

void OnsetsPlugin::reset()
{
    if (step_) start();
}

void OnsetsPlugin::collect(FeatureSet &out)
{
    auto &st = session_->stream;
    report_console("patchbay:onsets", session_->console);
    for (auto &r : st.reports) {
        Feature f;
        f.hasTimestamp = true;
        f.timestamp = Vamp::RealTime::fromSeconds(r.time);
        f.values = {r.velocity, r.temperature};
        f.label = std::to_string(r.templ);
        out[out_onsets].push_back(f);
        f.values.clear();
        f.label.clear();
        for (auto &sp : r.spectra) f.values.insert(f.values.end(), sp.begin(), sp.end());
        out[out_spectra].push_back(std::move(f));
    }
    st.reports.clear();
    for (auto &[t, g] : session_->frames) {
        Feature f;
        f.hasTimestamp = true;
        f.timestamp = Vamp::RealTime::fromSeconds(t);
        f.values = {g};
        out[out_detection].push_back(std::move(f));
    }
    session_->frames.clear();
}

Vamp::Plugin::FeatureSet OnsetsPlugin::process(const float *const *inputBuffers,
                                               Vamp::RealTime timestamp)
{
    FeatureSet out;
    if (!session_) return out;
    auto &st = session_->stream;
    if (!session_->started) {
        st.set_origin(timestamp.sec + timestamp.nsec / 1e9);
        session_->started = true;
    }
    st.push(std::span<const float *const>(inputBuffers, channels_), step_);
    collect(out);
    return out;
}

Vamp::Plugin::FeatureSet OnsetsPlugin::getRemainingFeatures()
{
    FeatureSet out;
    if (!session_) return out;
    // The samples of the last block past its step were never pushed; the
    // host has padded the block, and the stream's tail is silence.
    session_->stream.finish();
    collect(out);
    return out;
}

}  // namespace pbvamp
