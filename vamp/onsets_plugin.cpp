/*
 * Streams the host's blocks through an onset session and turns what it reports into Vamp features.
 * Parameters and the program are only stored when set; start() reads them, so a change takes
 * effect at the next initialise or reset. During process() the session fills its onset list and,
 * through a callback, the list of frame values; collect() then empties both into the feature set.
 * The output descriptors are worked out from the same settings and channel count, because these
 * decide the detector's inputs, filters and hop.
 */
#include "onsets_plugin.hpp"

#include "frontend.hpp"
#include "pipeline/onset_session.hpp"
#include "pipeline/plugin_dir.hpp"
#include "pipeline/text.hpp"

#include <dirent.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace pbvamp {

namespace {

// Keys of the returned FeatureSet. They must follow the order in which getOutputDescriptors()
// lists the outputs, since the host matches the two by number.
enum { out_onsets, out_spectra, out_detection };

// Parameters beside the pipeline's settings keys.
struct Extra {
    const char *id, *name, *description, *unit;
    float min, max, def;
    const char *off, *on;  // value names of a switch
};
// All of these are registered as whole numbers. An entry whose max is 1 becomes a switch named by
// its off and on texts; block, with a max of 16384, gets no value names. settings() reads each
// entry by its id, so an id changed here has to change there too.
const Extra extras[] = {
    {"raw", "Raw reports", "the detector's reports, without the second stage (as --raw)", "", 0,
     1, 0, "onsets", "raw reports"},
    {"plugin_defaults", "Plug-in defaults",
     "the detector as a patch makes it, channels separate (as --plugin-defaults)", "", 0, 1, 0,
     "pipeline's", "plug-in's"},
    {"block", "Runtime block", "block size of the detector's runtime (as --block)", "samples", 1,
     16384, 64, "", ""},
    {"compensate", "Latency compensation",
     "raw reports only: subtract the detector's lag measured on clicks (as --latency auto|off)",
     "", 0, 1, 1, "off", "measured"},
};

// Cuts at the last dot: "kit.v2.txt" gives "kit.v2". A name without a dot, or whose last dot is
// its first character, is kept whole.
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
        // A folder that does not exist or cannot be opened is passed over, so the list of folders
        // may name places that were never created.
        if (!d) continue;
        std::string found;
        std::vector<std::string> names;
        while (dirent *e = readdir(d))
            if (e->d_name[0] != '.') names.push_back(e->d_name);
        closedir(d);
        // readdir returns names in no fixed order. Sorting makes the choice repeatable when
        // several files share a stem: of "kit.a" and "kit.b", "kit.a" is taken.
        std::sort(names.begin(), names.end());
        for (auto &n : names)
            if (file_stem(n) == program) return dir + "/" + n;
    }
    // Empty means that no file matched; selectProgram() relies on this to fall back to "none".
    return "";
}

}  // namespace

// Folders come back in order of precedence, as template_path() stops at the first match. None of
// them is checked for existence here.
std::vector<std::string> template_folders()
{
    std::vector<std::string> dirs;
    if (const char *env = std::getenv("PATCHBAY_TEMPLATES")) {
        std::string s = env;
        std::size_t i = 0;
        // Empty entries are dropped. With "/a::/b" (size 6) i goes 0, 3, 4 and 7: the first and
        // third passes add "/a" and "/b", the second finds c equal to i and adds nothing. The last
        // step sets i to size + 1, which ends the loop.
        while (i <= s.size()) {
            std::size_t c = s.find(':', i);
            if (c == std::string::npos) c = s.size();
            if (c > i) dirs.push_back(s.substr(i, c - i));
            i = c + 1;
        }
    }
    // An empty variable counts as unset. HOME is consulted only when XDG_DATA_HOME gives nothing,
    // and with neither there is no default folder.
    const char *xdg = std::getenv("XDG_DATA_HOME");
    const char *home = std::getenv("HOME");
    if (xdg && *xdg) dirs.push_back(std::string(xdg) + "/patchbay/templates");
    else if (home && *home) dirs.push_back(std::string(home) + "/.local/share/patchbay/templates");
    return dirs;
}

// One run of the stream, replaced as a whole by start(). It is held by pointer and never moved,
// because the frame callback keeps its address.
struct OnsetsPlugin::Session {
    // Stands before session: members are built in the order of declaration, and the session's
    // constructor is handed this vector.
    std::vector<pbpipe::ConsoleLine> console;
    pbpipe::OnsetSession session;
    bool started = false;  // the origin is set (at the first block)
    std::vector<std::pair<double, float>> frames;  // detection values to hand out
    Session(const pbpipe::SessionOptions &o, int sr, int nch) : session(o, sr, nch, console) {}
};

OnsetsPlugin::OnsetsPlugin(float inputSampleRate) : Vamp::Plugin(inputSampleRate) {}
OnsetsPlugin::~OnsetsPlugin() = default;

std::string OnsetsPlugin::getDescription() const
{
    return "Percussive attacks found by patchbay's dudi~ detector: time, instrument template, "
           "velocity, temperature and spectra, the same as `patchbay onsets` gives";
}

// Lists the pipeline's own setting keys first, then the extras. The unit is derived from the key's
// suffix, so a key ending in "_ms" is shown in ms and one with no known suffix has no unit.
Vamp::Plugin::ParameterList OnsetsPlugin::getParameterDescriptors() const
{
    ParameterList list;
    const pbpipe::OnsetSettings defaults;
    for (auto &k : pbpipe::setting_keys()) {
        const std::string id = k.name;
        const char *unit = id.ends_with("_ms") ? "ms" : id.ends_with("_hz") ? "Hz"
                         : id.ends_with("_db") ? "dB" : id.ends_with("_s") ? "s" : "";
        // setParameter() compares against this same float, so a value equal to the default is
        // recognised exactly.
        const float def = float(pbpipe::get_setting(defaults, id));
        if (id == "channels")
            list.push_back(parameter(id, id, k.meaning, "", 0, 1, def, true, {"separate", "mix"}));
        else
            list.push_back(parameter(id, id, k.meaning, unit, float(k.lo), float(k.hi), def,
                                     id == "attack_frames"));
    }
    for (auto &e : extras)
        list.push_back(parameter(e.id, e.name, e.description, e.unit, e.min, e.max, e.def, true,
                                 e.max == 1 ? std::vector<std::string>{e.off, e.on}
                                            : std::vector<std::string>{}));
    return list;
}

// Looks among the stored departures first, then takes the descriptor's default; an unknown id
// gives 0.
float OnsetsPlugin::getParameter(std::string id) const
{
    if (auto it = values_.find(id); it != values_.end()) return it->second;
    for (auto &d : getParameterDescriptors())
        if (d.identifier == id) return d.defaultValue;
    return 0;
}

void OnsetsPlugin::setParameter(std::string id, float value)
{
    if (std::isnan(value)) return;  // no value at all: the parameter stays as it was
    for (auto &d : getParameterDescriptors())
        if (d.identifier == id) {
            // Clamped first, then rounded: whole parameters have whole bounds, so rounding cannot
            // leave the range. For block, 0 becomes 1, 99999 becomes 16384 and 64.4 becomes 64.
            value = std::clamp(value, d.minValue, d.maxValue);
            if (d.isQuantized) value = std::round(value);
            // Keeps values_ limited to departures from the defaults. Setting a parameter back to
            // its default removes its entry, and settings() then leaves that key as the pipeline
            // has it.
            if (value == d.defaultValue) values_.erase(id);
            else values_[id] = value;
        }
}

Vamp::Plugin::ProgramList OnsetsPlugin::getPrograms() const
{
    // "none" has to stay first; the sort below starts after it.
    ProgramList list = {"none"};
    for (auto &dir : template_folders()) {
        DIR *d = opendir(dir.c_str());
        if (!d) continue;
        while (dirent *e = readdir(d)) {
            std::string name = e->d_name;
            if (name[0] == '.') continue;
            std::string stem = file_stem(name);
            // A stem found in several folders, or on several files, is listed once;
            // template_path() decides which file it stands for.
            if (std::find(list.begin(), list.end(), stem) == list.end()) list.push_back(stem);
        }
        closedir(d);
    }
    std::sort(list.begin() + 1, list.end());
    return list;
}

// A name with no template file selects "none" rather than keeping the previous program.
void OnsetsPlugin::selectProgram(std::string name)
{
    program_ = name == "none" || template_path(name).empty() ? "none" : name;
}

// Builds the session options from the stored parameters. Templates are left out and added by
// start(), so the descriptors, which also use these options, do not depend on the program.
pbpipe::SessionOptions OnsetsPlugin::settings() const
{
    pbpipe::SessionOptions so;
    so.det.block = int(getParameter("block"));
    so.det.plugin_dir = pbpipe::default_plugin_dir();
    so.raw = getParameter("raw") != 0;
    so.plugin_defaults = getParameter("plugin_defaults") != 0;
    so.latency = getParameter("compensate") != 0 ? pbpipe::SessionOptions::latency_auto
                                                 : pbpipe::SessionOptions::latency_off;
    // Extras set away from their defaults, such as "raw", pass through this loop too, though the
    // reads above have already applied them.
    for (auto &[k, v] : values_) {
        std::string err;
        // In range: setParameter clamps.
        if (k == "channels") pbpipe::set_setting(so.settings, k, v != 0 ? "mix" : "separate", err);
        else pbpipe::set_setting(so.settings, k, pbpipe::format_float(v), err);
    }
    return so;
}

// Answers from a cache, so detector_size() is asked once per distinct detector however often the
// host wants descriptors. The key is the number of inputs followed by the arguments: 2 inputs with
// arguments "a" and "b" give "2 a b". Before initialise() the channel count is 1.
pbpipe::DetectorSize OnsetsPlugin::size() const
{
    const auto plan = pbpipe::session_detector(settings(), int(std::lround(m_inputSampleRate)), int(channels_));
    std::string key = std::to_string(plan.ninputs);
    for (auto &w : plan.det.args) key += " " + w;
    auto it = sizes_.find(key);
    if (it == sizes_.end()) it = sizes_.emplace(key, pbpipe::detector_size(plan.det, plan.ninputs)).first;
    return it->second;
}

Vamp::Plugin::OutputList OnsetsPlugin::getOutputDescriptors() const
{
    const pbpipe::DetectorSize sz = size();
    const std::size_t nfilters = std::size_t(sz.filters), ninputs = std::size_t(sz.inputs);
    const auto shape = pbpipe::detector_shape(
        pbpipe::session_detector(settings(), int(std::lround(m_inputSampleRate)), int(channels_)).det.args);
    OutputList list;

    using T = OutputDescriptor;
    list.push_back(output("onsets", "Onsets",
                          "one feature per onset, at its time: label the template group (0 with "
                          "no templates), values velocity and temperature (spectral centroid in "
                          "filter numbers)",
                          {"velocity", "temperature"}, T::VariableSampleRate, m_inputSampleRate));
    // Names run input after input, so filter j of input c is bin c * nfilters + j: with 2 inputs
    // of 3 filters, "input 1 filter 0" is bin 3. collect() joins the spectra in the same order.
    std::vector<std::string> bins;
    for (std::size_t c = 0; c < ninputs; c++)
        for (std::size_t j = 0; j < nfilters; j++)
            bins.push_back(ninputs > 1 ? "input " + std::to_string(c) + " filter " + std::to_string(j)
                                       : "filter " + std::to_string(j));
    list.push_back(output("spectra", "Onset spectra",
                          "the spectrum of each onset, input after input (one input for the "
                          "channels' mix): 100 x the fourth root of each filter's power",
                          bins, T::VariableSampleRate, m_inputSampleRate));
    // One value per analysis frame, so the output's rate is the input rate divided by the hop: a
    // hop of 128 at 44100 Hz would give about 344.5 values a second.
    list.push_back(output("detection", "Growth",
                          "the detector's growth in every analysis frame, placed at the end of "
                          "the frame's window; an attack begins above the high threshold",
                          {"growth"}, T::FixedSampleRate, m_inputSampleRate / float(shape.hop)));
    return list;
}

// Refuses unusable formats before anything is stored. Once they are accepted, the result is that
// of start(), so a detector that cannot be made also fails the initialisation.
bool OnsetsPlugin::initialise(size_t channels, size_t stepSize, size_t blockSize)
{
    if (channels < getMinChannelCount() || channels > getMaxChannelCount()) return false;
    if (!usable_rate("patchbay:onsets", m_inputSampleRate)) return false;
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
    return start();
}

bool OnsetsPlugin::start()
{
    // The old session goes before the new one is built, taking its uncollected onsets and frames
    // with it.
    session_.reset();
    auto so = settings();
    so.templates = program_ == "none" ? "" : template_path(program_);
    so.notes = false;
    session_ = std::make_unique<Session>(so, int(std::lround(m_inputSampleRate)), int(channels_));
    auto &ses = session_->session;
    // Printed before the check below, so that messages from a failed creation still reach the
    // user.
    report_console("patchbay:onsets", session_->console);
    if (!ses.ok()) {
        using P = pbpipe::OnsetSession::Problem;
        std::fprintf(stderr, "patchbay:onsets: %s\n",
                     ses.problem() == P::no_detector ? "dudi~ could not be created"
                     : ses.problem() == P::refused   ? ("dudi~ refused \"" + ses.refused() + "\"").c_str()
                                                     : ("cannot read templates from " + so.templates).c_str());
        // A null session_ is the mark of failure; process() and getRemainingFeatures() then return
        // empty sets.
        session_.reset();
        return false;
    }
    // The callback captures the Session rather than the plug-in, so a stream only ever writes to
    // the frame list that was made along with it.
    Session *s = session_.get();
    ses.stream().on_frame([s](double t, float g) { s->frames.emplace_back(t, g); });
    return true;
}

void OnsetsPlugin::reset()
{
    // step_ is nonzero only once initialise() has accepted a format; before that there is nothing
    // to restart. The new session has started unset, so the next block's timestamp becomes its
    // origin.
    if (step_) start();
}

void OnsetsPlugin::collect(FeatureSet &out)
{
    auto &ses = session_->session;
    report_console("patchbay:onsets", session_->console);
    for (auto &r : ses.onsets) {
        Feature f;
        f.hasTimestamp = true;
        f.timestamp = Vamp::RealTime::fromSeconds(r.time);
        f.values = {r.velocity, r.temperature};
        f.label = std::to_string(r.templ);
        out[out_onsets].push_back(f);
        // The same Feature serves the spectra output: the timestamp stays, while values and label
        // are emptied. The push above made a copy, which this leaves untouched.
        f.values.clear();
        f.label.clear();
        for (auto &sp : r.spectra) f.values.insert(f.values.end(), sp.begin(), sp.end());
        out[out_spectra].push_back(std::move(f));
    }
    // Emptied after the hand-over, as the frames are below, or the next call would return the same
    // onsets again.
    ses.onsets.clear();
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
    auto &ses = session_->session;
    if (!session_->started) {
        // Times count from the first block's timestamp, which need not be zero: 1 s and 500000000
        // ns give 1.5.
        const double origin = timestamp.sec + timestamp.nsec / 1e9;
        ses.set_origin(origin, origin);
        session_->started = true;
    }
    // Only the step is pushed, as the rest of the block comes again at the start of the next one.
    // With a step of 512 and a block of 1024, pushing whole blocks would feed half the samples
    // twice.
    ses.push(std::span<const float *const>(inputBuffers, channels_), step_);
    collect(out);
    return out;
}

Vamp::Plugin::FeatureSet OnsetsPlugin::getRemainingFeatures()
{
    FeatureSet out;
    if (!session_) return out;
    // The samples of the last block past its step were never pushed; the
    // host has padded the block, and the stream's tail is silence.
    session_->session.finish();
    // Collected after finish(), so that onsets and frames completed by the end of the stream are
    // still returned.
    collect(out);
    return out;
}

}  // namespace pbvamp
