// The detect stage for live audio: a detector set up outside the audio
// thread as every front end sets it up (OnsetStream::prepare), then run period by period in it with its reports captured into
// fixed storage.  Nothing allocates, locks or prints once it is live (unless
// the detector itself posts console lines, as with `debug 1`).
#ifndef PIPELINE_LIVE_DETECTOR_HPP
#define PIPELINE_LIVE_DETECTOR_HPP

#include "detector.hpp"
#include "onset_stream.hpp"
#include "spsc_ring.hpp"

#include <cstdint>
#include <vector>

namespace pbpipe {

inline constexpr int live_max_inputs = 8;    // what dudi~ takes
inline constexpr int live_max_filters = 50;  // likewise

// One attack report, with its spectra, in a record of fixed size.
struct LiveReport {
    std::int64_t frame = 0;  // start of the block whose clock sent it, in frames
                             // counted from the detector's first sample
    int templ = 0;           // template group, -1 for a frame reported without detection
    float velocity = 0;
    float temperature = 0;   // spectral centroid in filter indices
    int ninputs = 0, nfilters = 0;  // shape of spectra
    float spectra[live_max_inputs * live_max_filters];  // input by input, nfilters each
};

// A console line of the detector posted while live, cut to a fixed length.
struct LiveConsoleLine {
    bool error = false;
    char text[200] = {};
};

class LiveDetector {
  public:
    // As Detector; set it up through stream(), then call go_live() once,
    // outside the audio thread.
    LiveDetector(const DetectorSettings &s, int sr, int nchannels, std::vector<ConsoleLine> &console);
    LiveDetector(const LiveDetector &) = delete;
    LiveDetector &operator=(const LiveDetector &) = delete;

    bool ok() const { return stream_.ok(); }
    Detector &det() { return stream_.detector(); }
    int block() const { return block_; }
    OnsetStream &stream() { return stream_; }  // for its set-up (prepare)

    // Installs the capturing hooks and builds the signal chain.
    void go_live();

    // Audio thread: analyses n samples (a multiple of block()) from in[i]
    // for each input (null: silence).  The reports it made are report(0 ..
    // report_count() - 1) until the next call; beyond `max_reports` in one
    // call they are dropped and counted.
    void process(const float *const *in, int n);
    int report_count() const { return nreports_; }
    const LiveReport &report(int i) const { return reports_[std::size_t(i)]; }
    std::int64_t frames_done() const { return frames_; }  // samples analysed so far
    std::int64_t origin() const { return origin_; }       // frames_done() at go_live()
    std::uint64_t reports_dropped() const { return dropped_; }

    // Sends a message from the thread that runs process() (between calls):
    // a selector made beforehand with gensym, and float arguments.
    void send(t_symbol *sel, const float *args, int nargs);

    // Console lines posted while live, for another thread to print; lines
    // beyond the queue's room are dropped.
    SpscRing<LiveConsoleLine> console{64};
    bool write_failed = false;  // a `write` sent while live could not create its file

    static constexpr int max_reports = 64;

  private:
    void on_outlet(int outlet, int argc, const t_atom *argv);

    OnsetStream stream_;
    Detector &det_;
    std::int64_t origin_ = 0;
    int sr_, block_, attack_outlet_ = 0;
    const float *const *in_ = nullptr;  // inputs of the current process() call
    int offset_ = 0;                    // samples of them fed so far
    std::int64_t frames_ = 0;
    std::vector<LiveReport> reports_;   // max_reports, made once
    int nreports_ = 0;
    bool capturing_ = false;            // an attack is open: its spectra are coming
    std::uint64_t dropped_ = 0;
};

}  // namespace pbpipe

#endif
