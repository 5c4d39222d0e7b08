// The second stage of the onset pipeline: turns the detector's reports into
// onsets, using the audio around each report.
//
// The detector reports an attack when its filter powers grow fast over a
// decaying mask, and it reports it late: at the end of a frame, after the
// growth has fallen.  It also reports what is not a new hit: the ragged
// decay of a cymbal or a tom, stationary noise, a second report of one hit.
// The stage keeps its own short-time energies of the audio in five wide
// bands (BandEnergy, frames of 0.7 ms) and for each report
//
// 1. looks for steep rises within search_ms before the report: per frame,
//    the sum over bands of the rise in dB over 1.4 ms, each band's level
//    counted from its noise floor;
// 2. measures the hit starting at the steepest rise, and at every local
//    peak at least 1/starts as steep: per band, the peak within post_ms
//    after it (and within peak_by_ms after the report, so that a report
//    just in front of a hit does not borrow the hit's rise) against the band's maximum within pre_ms before it, each
//    frame lowered by pre_decay_db_s for its age (so a decay, which falls
//    faster than that, never rises above its own recent past, while a soft
//    stroke after a loud one still rises above what is left of it) and
//    its noise floor (the lowest block quantile of the last floor_s), on
//    energies averaged over rise_avg_ms, less a margin that grows as the
//    band narrows (noise_margin); the best band's rise is the hit's, and
//    the start with the largest rise is the hit's start;
// 3. keeps the report when that rise reaches rise_db, unless (when
//    enabled) it rises less than decay_rise_db and does not rise by
//    rise_db above the held decay either: per band, the largest past
//    energy lowered by decay_db_s for its age and by decay_margin_db (a
//    swell or rattle in the decay of a louder sound); unless its start is
//    within merge_ms of the previous onset (the second report of a hit, a
//    flam's grace note); unless the last onset came alone (alone_ms after
//    the one before it, rising alone_rise_db out of what sounded) and the
//    report rises less than decay_rise_db and comes within alone_merge_ms
//    of it or not above its held decay (alone_decay_db_s): the swells of
//    an isolated hit; or (when enabled) it is a re-trigger of the last
//    onset: soon after it, with its spectrum's shape, rising little.
//    The held decays only judge: the start is chosen without them.
//
// Onset times are the starts, less time_offset_ms.  The stage is a
// streaming type: audio and reports go in as they come (a report up to a
// second after its audio), decided onsets come out in order, held back
// only until the audio a decision reads has arrived: a little more than
// peak_by_ms (post_ms, when that is shorter or peak_by_ms is 0) after the
// report.  Its memory is fixed at construction; it allocates nothing
// afterwards (reports keep the spectra they came with).
#ifndef PIPELINE_ONSET_STAGE_HPP
#define PIPELINE_ONSET_STAGE_HPP

#include "band_energy.hpp"
#include "block_quantile.hpp"
#include "detector.hpp"
#include "onset_settings.hpp"

#include <cstdint>
#include <vector>

namespace pbpipe {

class OnsetStage {
  public:
    OnsetStage(const StageParams &p, int sr);

    // Time of the first sample, seconds (default 0): report times and onset
    // times are on the time line that starts there.
    void set_origin(double seconds) { origin_ = seconds; }

    // Audio, in order from the stage's time 0: n samples of each of nch
    // channels, which the stage hears as their mean.
    void audio(const float *const *ch, int nch, std::size_t n);
    // audio() in two steps, for a caller that runs the band filters in a
    // thread of their own: filter() mixes and filters the samples and
    // writes the energies of the frames they complete to e (room for n
    // frames), returning how many; it touches the band filters only, so it
    // may run beside any call but audio() and filter().  frames() then takes
    // those energies, in order, as audio() would have.
    int filter(const float *const *ch, int nch, std::size_t n, BandEnergy::Energies *e);
    void frames(const BandEnergy::Energies *e, int n);
    // A detector report; its time, in seconds on the time line, is the
    // raw time of the clock that sent it (no latency compensation).
    void report(OnsetReport &&r);
    // Every report before time t (s, on the time line) has been given: an
    // onset held for the reports after it goes out once its span has
    // passed (without this, when a later report comes, or at finish()).
    void reports_until(double t);
    // The audio has ended: every report held back is decided.
    void finish();
    // The next decided onset, if any: a report with its time refined.
    bool next(OnsetReport &out);

    // What became of the reports so far.
    struct Counts {
        long kept = 0;      // onsets
        long repeats = 0;   // dropped: within merge_ms of the previous onset
        long no_rise = 0;   // dropped: no band rose enough (decay, noise)
        long retriggers = 0;  // dropped: the last hit's spectrum again, rising little
        long decays = 0;      // dropped: under the held decay of louder sound, rising little
    };
    const Counts &counts() const { return counts_; }

    // How long a report is held back, in seconds of audio after its time.
    double lookahead_s() const;
    // A run that starts inside a sound gives the onsets of a run from the
    // top of the sound when it starts history_samples() or more before the
    // part of interest, at a multiple of grid_samples() from the top (the
    // frames and the noise floor's blocks then fall alike).
    std::int64_t history_samples() const;
    std::int64_t grid_samples() const;

  private:
    static const float *mix(const float *const *ch, int nch, std::size_t at, int m, float *out);
    void add_frame(const std::array<float, BandEnergy::nbands> &e);
    bool ready(const OnsetReport &r) const;
    void decide(OnsetReport &r);
    void lend(const OnsetReport &c);
    void set_reference(const OnsetReport &r);
    void release();
    void drain(bool all);
    float smoothed(int band, std::int64_t k) const;
    double likeness(const OnsetReport &r) const;  // cosine of its spectra and the last onset's
    float floor_before(int band, std::int64_t k) const;
    double averaged(int band, std::int64_t k) const;
    // Per band, the largest averaged() of the frames in [from, to), each
    // times weight[to - k] when weight is given (0 when there are none).
    void span_max(std::int64_t from, std::int64_t to, const double *weight, double *out) const;
    double mean_around(int band, std::int64_t k) const;

    StageParams p_;
    double dt_;                // frame period, s
    BandEnergy bands_;
    int diff_ = 2;             // frames over which the rise is measured
    int pre_from_, pre_to_, post_;  // frame spans, see decide()
    int search_, rise_avg_ = 1;  // frames; energies averaged over rise_avg_ frames for the rise
    int peak_by_;              // frames after the report's within which a hit's peak counts
    std::vector<double> flux_;  // the rise summed over bands, per frame searched
    std::vector<double> levels_;  // each band's level over its floor, dB, per frame the rises read
    std::vector<double> pre_weight_;  // factor of a reference frame by its age in frames
    std::array<double, BandEnergy::nbands> margin_{};  // rise asked beyond rise_db, per band, dB
    // Smoothed band energies, ring of frames (capacity a power of 2).
    std::vector<float> ring_;
    // Their means over rise_avg_ frames (averaged()), each stored once its
    // last frame is in (same ring).
    std::vector<double> avg_;
    // The same frames' decaying maxima: per band, the largest past mean,
    // each lowered by a factor per frame of its age (ring of the same
    // capacity; empty when not used).
    struct Held {
        std::vector<float> ring;
        std::array<float, BandEnergy::nbands> now{};  // the maxima as of the last frame
        float factor = 0;  // per frame
    };
    void hold(Held &h, const double *means, std::int64_t k);
    void end_block();
    Held held_;        // lowered by decay_db_s
    Held alone_held_;  // lowered by alone_decay_db_s, for hits that came alone
    double held_margin_ = 1;  // factor of the held maxima as a reference (decay_margin_db)
    bool alone_ = false;      // the last onset came alone
    std::int64_t mask_ = 0, nframes_ = 0;
    std::array<float, BandEnergy::nbands> last_[2]{};  // raw energies of the last 2 frames
    // Noise floor: per band, the medians of the last blocks of frames.
    int block_frames_, nblocks_;
    BlockQuantile block_;  // this block's quantile, per band
    std::vector<float> medians_;  // ring of block medians, band by band
    int in_block_ = 0, blocks_done_ = 0;
    std::vector<float> floor_hist_;  // the floor after each of the last blocks, band by band
    int floor_hist_blocks_ = 1;
    // Reports waiting for their audio, and decided onsets waiting to be taken.
    std::vector<OnsetReport> pending_, out_;
    std::size_t pend_head_ = 0, pend_count_ = 0, out_head_ = 0, out_count_ = 0;
    double origin_ = 0;
    double last_onset_ = -1e300;
    // The last onset kept, held until the reports within spectra_ms of its
    // start have come (kept_until_, s); every report before reports_in_
    // (s) has come.
    OnsetReport kept_;
    bool keeping_ = false;
    double kept_until_ = 0, reports_in_ = -1e300;
    // The last onset's spectra, all inputs in a row (at most 8 x 50 values).
    std::array<float, 400> ref_{};
    std::size_t ref_size_ = 0;
    bool finished_ = false;
    Counts counts_;
};

}  // namespace pbpipe

#endif
