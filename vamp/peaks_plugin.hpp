// patchbay:peaks, the Vamp face of pique: every block of the host is one
// frame, transformed and searched as `patchbay peaks` does (the block size is
// the frame length, the step the hop).
#ifndef VAMP_PEAKS_PLUGIN_HPP
#define VAMP_PEAKS_PLUGIN_HPP

#include "pipeline/peak_finder.hpp"

#include <vamp-sdk/Plugin.h>

#include <memory>
#include <string>
#include <vector>

namespace pbvamp {

class PeaksPlugin : public Vamp::Plugin {
  public:
    explicit PeaksPlugin(float inputSampleRate);
    ~PeaksPlugin() override;

    std::string getIdentifier() const override { return "peaks"; }
    std::string getName() const override { return "Sinusoidal Peaks"; }
    std::string getDescription() const override;
    std::string getMaker() const override { return "patchbay"; }
    std::string getCopyright() const override { return "patchbay developers"; }
    int getPluginVersion() const override { return 1; }

    // Time domain: Vamp's frequency-domain input comes windowed by the host,
    // and pique windows the transform itself.
    InputDomain getInputDomain() const override { return TimeDomain; }
    size_t getPreferredBlockSize() const override { return 2048; }
    size_t getPreferredStepSize() const override { return 0; }  // the block: no overlap

    ParameterList getParameterDescriptors() const override;
    float getParameter(std::string id) const override;
    void setParameter(std::string id, float value) override;

    OutputList getOutputDescriptors() const override;

    bool initialise(size_t channels, size_t stepSize, size_t blockSize) override;
    void reset() override;
    FeatureSet process(const float *const *inputBuffers, Vamp::RealTime timestamp) override;
    FeatureSet getRemainingFeatures() override { return {}; }

  private:
    float max_ = 100, errthresh_ = 0;
    size_t block_ = 0;
    std::vector<pbpipe::ConsoleLine> console_;
    std::unique_ptr<pbpipe::PeakFinder> finder_;
};

}  // namespace pbvamp

#endif
