// The C++ side of patchbay.onsets, patchbay.learn and patchbay.peaks: whole
// arrays through the pipeline's onset stream and peak finder, with no Python
// in sight, so that the module can run them with the GIL released.
#ifndef PYTHON_ANALYSIS_HPP
#define PYTHON_ANALYSIS_HPP

#include "pipeline/onset_session.hpp"
#include "pipeline/peak_finder.hpp"

#include <cstddef>
#include <stdexcept>
#include <string>
#include <vector>

namespace pbpy {

// A failure with the runtime's or the pipeline's words; the module raises
// it as patchbay.Error.
struct Failure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Samples of every channel, each n long, owned by the caller.
struct Sound {
    std::vector<const float *> channels;
    std::size_t n = 0;
    int sr = 0;
};

struct OnsetResult {
    std::vector<pbpipe::OnsetReport> reports;  // on the sound's time line
    int ninputs = 0, nfilters = 0;
    double latency_ms = 0;                   // compensation applied (raw reports)
    std::string templates_text;              // the store at the end (save_templates)
    std::vector<pbpipe::ConsoleLine> console;  // the detector's lines
};

// Runs the sound through the pipeline as `patchbay onsets` runs a file;
// with job.save_templates the store at the end comes back as text.
// Throws Failure.
OnsetResult run_onsets(const pbpipe::SessionOptions &job, const Sound &sound);

struct PeakResult {
    std::vector<std::size_t> starts;       // frame start per row, samples
    std::vector<pbpipe::Peak> peaks;       // one row per peak
    std::vector<pbpipe::ConsoleLine> console;
};

// The peaks of every frame (hop 0: frames of npoints without overlap), as
// `patchbay peaks` finds them.  Throws Failure.
PeakResult run_peaks(const pbpipe::PeakSettings &s, std::size_t hop, const float *samples,
                     std::size_t n, int sr);

// A temporary file holding text, removed with the object.
class TempFile {
  public:
    explicit TempFile(const std::string &text = "");
    ~TempFile();
    TempFile(const TempFile &) = delete;
    TempFile &operator=(const TempFile &) = delete;
    const std::string &path() const { return path_; }
    std::string read() const;

  private:
    std::string path_;
};

}  // namespace pbpy

#endif
