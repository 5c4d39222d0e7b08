// patchbay:onsets, the Vamp face of the onset pipeline: the host's blocks
// stream through the pipeline `patchbay onsets` runs (dudi~ in a runtime of
// the instance's own, the second stage, the templates), and each onset
// comes back as features at its time in the host's frame time.
#ifndef VAMP_ONSETS_PLUGIN_HPP
#define VAMP_ONSETS_PLUGIN_HPP

#include "pipeline/onset_session.hpp"

#include <vamp-sdk/Plugin.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace pbvamp {

class OnsetsPlugin : public Vamp::Plugin {
  public:
    explicit OnsetsPlugin(float inputSampleRate);
    ~OnsetsPlugin() override;

    std::string getIdentifier() const override { return "onsets"; }
    std::string getName() const override { return "Percussive Onsets"; }
    std::string getDescription() const override;
    std::string getMaker() const override { return "patchbay"; }
    std::string getCopyright() const override { return "patchbay developers"; }
    int getPluginVersion() const override { return 1; }

    InputDomain getInputDomain() const override { return TimeDomain; }
    size_t getPreferredBlockSize() const override { return 1024; }
    size_t getPreferredStepSize() const override { return 1024; }
    size_t getMinChannelCount() const override { return 1; }
    size_t getMaxChannelCount() const override { return 8; }

    ParameterList getParameterDescriptors() const override;
    float getParameter(std::string id) const override;
    void setParameter(std::string id, float value) override;

    // Programs: "none" (no templates), then every template file found in the
    // template folders, by name without its extension.
    ProgramList getPrograms() const override;
    std::string getCurrentProgram() const override { return program_; }
    void selectProgram(std::string name) override;

    OutputList getOutputDescriptors() const override;

    bool initialise(size_t channels, size_t stepSize, size_t blockSize) override;
    void reset() override;
    FeatureSet process(const float *const *inputBuffers, Vamp::RealTime timestamp) override;
    FeatureSet getRemainingFeatures() override;

  private:
    struct Session;  // the stream and what it reported

    pbpipe::SessionOptions settings() const;
    pbpipe::DetectorSize size() const;  // the detector's inputs and filters per input
    bool start();         // a fresh session; false if the detector failed
    void collect(FeatureSet &out);

    std::map<std::string, float> values_;  // parameters set away from their defaults
    std::string program_ = "none";
    size_t channels_ = 1, step_ = 0, block_ = 0;
    mutable std::map<std::string, pbpipe::DetectorSize> sizes_;  // by detector arguments
    std::unique_ptr<Session> session_;
};

// The template folders: those in $PATCHBAY_TEMPLATES (separated by ':'),
// then $XDG_DATA_HOME/patchbay/templates (~/.local/share by default).
std::vector<std::string> template_folders();

}  // namespace pbvamp

#endif
