/*
 * Runs a peak finder over each block the host delivers and returns one feature per peak. The
 * parameters are plain members that reset() reads when it builds the finder, so a change takes
 * effect at the next initialise or reset. initialise() checks the format, stores the block size
 * and leaves the building to reset(); a null finder_ marks failure and makes process() return
 * nothing.
 */
#include "peaks_plugin.hpp"

#include "frontend.hpp"
#include "pipeline/plugin_dir.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace pbvamp {

PeaksPlugin::PeaksPlugin(float inputSampleRate) : Vamp::Plugin(inputSampleRate) {}
PeaksPlugin::~PeaksPlugin() = default;

std::string PeaksPlugin::getDescription() const
{
    return "Sinusoidal peaks of every frame found by patchbay's pique: frequency and "
           "amplitude, lowest frequencies first, the same as `patchbay peaks` gives";
}

Vamp::Plugin::ParameterList PeaksPlugin::getParameterDescriptors() const
{
    return {parameter("max", "Most peaks", "at most this many peaks per frame, lowest frequencies first",
                      "", 1, 100000, 100, true),
            parameter("errthresh", "Fit threshold",
                      "drop peaks whose misfit ratio exceeds this (0: the fit test is off)", "", 0,
                      1, 0, false)};
}

float PeaksPlugin::getParameter(std::string id) const
{
    if (id == "max") return max_;
    if (id == "errthresh") return errthresh_;
    return 0;
}

void PeaksPlugin::setParameter(std::string id, float value)
{
    if (std::isnan(value)) return;  // no value at all: the parameter stays as it was
    // The limits repeat those in getParameterDescriptors() and must change with them. 0.2 becomes
    // 1 and 99.6 becomes 100.
    if (id == "max") max_ = std::round(std::clamp(value, 1.0f, 100000.0f));
    if (id == "errthresh") errthresh_ = std::clamp(value, 0.0f, 1.0f);
}

Vamp::Plugin::OutputList PeaksPlugin::getOutputDescriptors() const
{
    return {output("peaks", "Peaks",
                   "one feature per peak at its frame's start: values frequency (Hz) and "
                   "amplitude (a cos(...) gives a), label the peak's number in the frame",
                   {"frequency", "amplitude"}, OutputDescriptor::VariableSampleRate,
                   m_inputSampleRate)};
}

bool PeaksPlugin::initialise(size_t channels, size_t stepSize, size_t blockSize)
{
    // The upper limit, 16777216 samples, also keeps the block size within the int that reset()
    // converts it to. The step only has to be nonzero, since each block is searched on its own.
    if (channels != 1 || blockSize < 8 || blockSize > (1u << 24) || stepSize == 0) return false;
    if (!usable_rate("patchbay:peaks", m_inputSampleRate)) return false;
    block_ = blockSize;
    reset();
    return finder_ != nullptr;
}

void PeaksPlugin::reset()
{
    // Without an accepted block size there is no frame length to build a finder for.
    if (!block_) return;
    finder_.reset();
    pbpipe::PeakSettings s;
    s.npoints = int(block_);
    s.max = int(max_);
    s.errthresh = errthresh_;
    // A threshold of 0 is passed on as not set, which is how the fit test is switched off.
    s.errthresh_set = errthresh_ != 0;
    s.plugin_dir = pbpipe::default_plugin_dir();
    finder_ = std::make_unique<pbpipe::PeakFinder>(s, int(std::lround(m_inputSampleRate)), console_);
    // Comes before the check, so that messages from a failed creation are printed too.
    report_console("patchbay:peaks", console_);
    if (!finder_->ok()) {
        std::fprintf(stderr, "patchbay:peaks: pique could not be created (plug-ins in %s)\n",
                     s.plugin_dir.c_str());
        finder_.reset();
    }
}

Vamp::Plugin::FeatureSet PeaksPlugin::process(const float *const *inputBuffers,
                                              Vamp::RealTime timestamp)
{
    FeatureSet out;
    if (!finder_) return out;
    for (auto &p : finder_->find(inputBuffers[0], block_)) {
        Feature f;
        f.hasTimestamp = true;
        // The peaks of a block share its timestamp; the label tells them apart.
        f.timestamp = timestamp;
        f.values = {p.freq, p.amp};
        f.label = std::to_string(int(p.number));
        out[0].push_back(std::move(f));
    }
    report_console("patchbay:peaks", console_);
    return out;
}

}  // namespace pbvamp
