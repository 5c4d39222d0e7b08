// The detector's filter powers computed ahead of its intake.  When the
// whole sound is at hand (a file), the powers of the frames the next blocks
// complete can be computed before those blocks run, many frames at once in
// the batched power engine; the detector's intake then takes them instead
// of computing each frame alone, and everything after the powers (masks,
// growth, attacks, reports and their times) runs as before, block by block.
#ifndef PIPELINE_POWERS_AHEAD_HPP
#define PIPELINE_POWERS_AHEAD_HPP

#include "onset/dudi.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace pbpipe {

class PowersAhead {
  public:
    // For the dudi~ object x: its window, hop, inputs and filters, its
    // bank's kernels in an engine plan of this object's own.
    explicit PowersAhead(dudi_object *x);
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

  private:
    dudi_object *x_;
    int npoints_, hop_, ninputs_, nfilters_;
    dudi_filterbank bank_{};   // the object's filters with plan_ as their plan
    dudi_plan *plan_ = nullptr;
    dudi_ahead ahead_{};       // what the detector takes from
    std::int64_t held_ = 0;    // samples in each held_samples_ vector
    std::vector<std::vector<float>> held_samples_;  // per input: the samples
                               // from the start of the next frame on
    std::vector<float> rows_;  // the rows handed over
    std::vector<const float *> windows_;  // scratch: one frame's buffers
};

}  // namespace pbpipe

#endif
