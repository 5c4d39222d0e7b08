// A dudi~ detector in a runtime of its own, with its console lines and its
// reports captured: the detect stage of the onset pipeline, shared by the
// command line and the other front ends.
#ifndef PIPELINE_DETECTOR_HPP
#define PIPELINE_DETECTOR_HPP

#include "host/runtime.hpp"

#include <functional>
#include <string>
#include <vector>

namespace pbpipe {

// How a detector is made and set up before the audio.
struct DetectorSettings {
    std::vector<std::string> args;   // creation argument words of dudi~
    std::vector<std::string> sends;  // messages sent before the audio, in order
    int block = 64;                  // runtime block size, samples
    bool ahead = true;               // an OnsetStream computes the powers of many
                                     // frames at once before their blocks run
                                     // (same results; false: frame by frame)
    bool ahead_thread = false;       // ... in a thread of their own, the detector a
                                     // piece of sound behind (same results)
    std::string plugin_dir;          // folder holding libdudi_tilde.so
    std::vector<std::string> plugin_path;  // folders searched before plugin_dir
};

// One attack report of dudi~.
struct OnsetReport {
    double time = 0;       // seconds: the sending clock's logical time, until a
                           // later stage puts it on the file's time line
    int templ = 0;         // template group, -1 for a frame reported without detection
    float velocity = 0;
    float temperature = 0;  // spectral centroid in filter indices
    std::vector<std::vector<float>> spectra;  // one per input, nfilters values
};

// A console line of the detector, kept to be shown after the file's output.
struct ConsoleLine {
    bool error = false;
    std::string text;
};

// A detector in a fresh runtime at sample rate sr with nchannels inputs
// (unless the creation arguments say otherwise).  Console lines the caller
// should see go to `console`; the banner and the template read/write lines
// are turned into the fields below.
class Detector {
  public:
    Detector(const DetectorSettings &s, int sr, int nchannels, std::vector<ConsoleLine> &console);
    Detector(const Detector &) = delete;
    Detector &operator=(const Detector &) = delete;

    bool ok() const { return obj_ != nullptr; }
    int ninputs() const { return ninputs_; }
    pb::Runtime &rt() { return rt_; }
    t_object *obj() { return obj_; }

    // Sends a message given as text; false if the detector refused it.
    bool send(const std::string &text);

    // Calls f with the growth of every frame as the detector analyses it
    // (inside the signal pass); null: no more calls.
    void on_frame(std::function<void(float growth)> f);

    int templates_read = -1;   // count from the last successful read
    bool read_failed = false, write_failed = false;
    std::vector<OnsetReport> reports;  // reports since the caller last took them

  private:
    void console(bool error, std::string text);
    void report(t_object *from, int outlet, int argc, const t_atom *argv);

    pb::Runtime rt_;
    std::vector<ConsoleLine> &console_;
    std::function<void(float)> on_frame_;
    t_object *obj_ = nullptr;
    int ninputs_ = 0, attack_outlet_ = 0, errors_ = 0;
};

// The inputs and filters per input of the detector that nchannels inputs
// get with these settings, from a detector made for the purpose (the bank's
// design depends on the window, not on the sample rate); {0, 0} if it
// cannot be made.
struct DetectorSize {
    int inputs = 0, filters = 0;
};

DetectorSize detector_size(const DetectorSettings &s, int nchannels);

}  // namespace pbpipe

#endif
