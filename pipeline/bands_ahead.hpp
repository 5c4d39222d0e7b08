// The second stage's band filters in a thread of their own.  The filters
// are a recurrence over the whole sound, about a quarter of the command's
// time on one core; with cores to spare they run beside the detector and
// the stage's decisions: chunks of sound are gathered into a piece, the
// piece is filtered in the thread meanwhile, and its frames' energies are
// taken, chunk by chunk, when the stage gets to them.
#ifndef PIPELINE_BANDS_AHEAD_HPP
#define PIPELINE_BANDS_AHEAD_HPP

#include "job_thread.hpp"
#include "onset_stage.hpp"

#include <cstddef>
#include <span>
#include <vector>

namespace pbpipe {

class BandsAhead {
  public:
    // Filters for `stage` (its filter(), never anything else of it).
    explicit BandsAhead(OnsetStage &stage);

    // Copies n samples of every channel, a chunk, to the piece gathered.
    void gather(std::span<const float *const> channels, std::size_t n);
    std::size_t gathered() const { return buf_[gathering_].n; }  // samples per channel
    // The gathered piece goes to the thread.  Every post() is followed by
    // one take() before the next.
    void post();
    bool in_flight() const { return in_flight_; }
    // Waits for the posted piece's energies: the frames of its chunks in
    // order, chunk_frames[c] of them for chunk c.  Both stay valid until
    // the second post() after this take().
    struct Piece {
        std::span<const BandEnergy::Energies> energies;
        std::span<const int> chunk_frames;
    };
    Piece take();

  private:
    void filter();  // the thread's job: the posted piece

    struct Buffer {
        std::vector<std::vector<float>> samples;  // per channel (then room)
        std::vector<std::size_t> chunk_ends;      // where each chunk ends, samples
        std::size_t n = 0;                        // samples per channel gathered
        std::vector<BandEnergy::Energies> energies;  // the frames' (room for n)
        std::vector<int> chunk_frames;            // frames per chunk
    };
    OnsetStage &stage_;
    Buffer buf_[2];             // one gathered while the thread filters the other
    int gathering_ = 0;         // the one gathered
    int filtering_ = 0;         // the one posted
    bool in_flight_ = false;    // posted, not yet taken
    std::vector<const float *> at_;  // the thread's scratch: one chunk's channels
    JobThread thread_{[this] { filter(); }};  // last: made once the rest is
};

}  // namespace pbpipe

#endif
