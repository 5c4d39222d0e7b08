// The detector's filter powers computed ahead of its intake.  When the
// whole sound is at hand (a file), the powers of the frames the next blocks
// complete can be computed before those blocks run, many frames at once in
// the batched power engine; the detector's intake then takes them instead
// of computing each frame alone, and everything after the powers (masks,
// growth, attacks, reports and their times) runs as before, block by block.
#ifndef PIPELINE_POWERS_AHEAD_HPP
#define PIPELINE_POWERS_AHEAD_HPP

#include "job_thread.hpp"
#include "onset/dudi.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace pbpipe {

class PowersAhead {
  public:
    // For the dudi~ object x: its window, hop, inputs and filters, its
    // bank's kernels in an engine plan of this object's own.  With
    // `threaded`, post() and take() compute in a thread of this object's.
    PowersAhead(dudi_object *x, bool threaded);
    ~PowersAhead();
    PowersAhead(const PowersAhead &) = delete;
    PowersAhead &operator=(const PowersAhead &) = delete;

    // True when the detector's frames lie on a fixed grid of the samples
    // it is given (one every hop from its first sample), which holds when
    // the hop is at most the window.  With a longer hop the frames depend
    // on the block boundaries and the detector computes its own powers.
    static bool applies(const dudi_object *x) { return x->hop <= x->npoints; }

    // The next n samples every input gets (in[k] null: silence): computes
    // the powers of the frames they complete and hands them to the
    // detector, which takes them as it reaches those frames.  Call it
    // before running the blocks that bring these samples; by the next call
    // the detector has taken every row (check with used_up()).
    void feed(std::span<const float *const> in, std::size_t n);
    bool used_up() const { return ahead_.next == ahead_.nrows; }

    // The same in two steps, the powers computed in this object's thread
    // meanwhile: post() hands the samples to the thread and returns (they
    // must stay as they are until take()); take() waits for their powers
    // and hands them to the detector.  Every post() is followed by one
    // take() before the next post() or feed().
    void post(std::span<const float *const> in, std::size_t n);
    void take();

  private:
    // The powers of the frames the held samples and the next n complete,
    // into rows (frames: their number).
    void absorb(std::span<const float *const> in, std::size_t n, std::vector<float> &rows,
                std::int64_t &frames);
    void install(std::vector<float> &rows, std::int64_t frames);

    dudi_object *x_;
    int npoints_, hop_, ninputs_, nfilters_;
    dudi_filterbank bank_{};   // the object's filters with plan_ as their plan
    dudi_plan *plan_ = nullptr;
    dudi_ahead ahead_{};       // what the detector takes from
    std::int64_t held_ = 0;    // samples held in each held_samples_ vector
    std::vector<std::vector<float>> held_samples_;  // per input: the samples
                               // from the start of the next frame on, then
                               // room for those the next frames across
                               // the seam reach
    std::vector<float> rows_[2];  // rows handed over (the detector takes
                               // from one while the thread fills the other)
    int filling_ = 0;          // the one post() fills
    std::vector<const float *> windows_;  // scratch: one batch's buffers
    std::vector<float> silence_;          // a window of silence (an input given none)
    std::vector<const float *> posted_;  // the posted piece's samples per input (null: silence)
    std::size_t posted_n_ = 0;      // and their count
    std::int64_t done_frames_ = 0;  // frames of the posted piece, once computed
    std::optional<JobThread> thread_;  // with `threaded`: computes posted pieces
};

}  // namespace pbpipe

#endif
