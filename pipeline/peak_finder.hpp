// pique in a runtime of its own, fed Fourier-transformed frames: the
// framing and transform that `patchbay peaks` and the other front ends
// share.  Each frame is transformed with FFTW's single-precision real
// transform, unwindowed (pique windows in the frequency domain), into two
// named arrays, and pique gets the request "npoints re im max".
#ifndef PIPELINE_PEAK_FINDER_HPP
#define PIPELINE_PEAK_FINDER_HPP

#include "detector.hpp"
#include "host/runtime.hpp"

#include <cstddef>
#include <span>
#include <string>
#include <vector>

namespace pbpipe {

// One peak of one frame, as pique sends it.
struct Peak {
    float number;     // peak number within the frame, from 0
    float freq;       // Hz
    float amp;        // amplitude of the sinusoid
    float re, im;     // complex amplitude
};

struct PeakSettings {
    int npoints = 2048;       // frame length, 8 .. 16777216
    int max = 100;            // most peaks per frame, lowest frequencies first
    double errthresh = 0;     // fit test threshold; only sent when set
    bool errthresh_set = false;
    std::string plugin_dir;   // folder holding libpique.so
    std::vector<std::string> plugin_path;  // folders searched before plugin_dir
};

class PeakFinder {
  public:
    // pique at sample rate sr; its console lines (less the banner) go to
    // console.
    PeakFinder(const PeakSettings &s, int sr, std::vector<ConsoleLine> &console);
    ~PeakFinder();
    PeakFinder(const PeakFinder &) = delete;
    PeakFinder &operator=(const PeakFinder &) = delete;

    bool ok() const { return pique_ != nullptr; }
    int errors() const { return errors_; }  // error lines so far

    // The peaks of the frame of npoints samples starting at frame[0]; samples
    // past `available` are zeros (a frame running past the end of a sound).
    const std::vector<Peak> &find(const float *frame, std::size_t available);
    // The peaks of a transform given as npoints / 2 + 1 bins (frame[k] the
    // real part and frame[k + 1] the imaginary part of bin k / 2, as Vamp's
    // frequency domain has them, and FFTW).
    const std::vector<Peak> &find_bins(const float *bins);

  private:
    const std::vector<Peak> &request();

    PeakSettings s_;
    pb::Runtime rt_;
    std::vector<ConsoleLine> &console_;
    t_object *pique_ = nullptr;
    int errors_ = 0;
    pb::ArrayView re_, im_;  // the runtime arrays pique reads
    float *frame_ = nullptr;
    void *bins_ = nullptr;  // fftwf_complex[npoints / 2 + 1]
    void *plan_ = nullptr;  // fftwf_plan
    std::vector<t_atom> request_;
    std::vector<Peak> found_;
};

// Frame starts over a sound of n samples: every hop samples while a whole
// frame fits, or one frame at 0 for a sound shorter than a frame.
std::vector<std::size_t> frame_starts(std::size_t n, std::size_t npoints, std::size_t hop);

}  // namespace pbpipe

#endif
