// The whole onset pipeline for live audio, as OnsetSession runs it for
// files: the detector made from the settings, the second stage and the
// classify stage's templates (or, raw, the detector's own reports with
// times compensated by the measured lag).  Set up outside the audio thread;
// process() then runs in it and allocates nothing, except that learning
// grows the template store by one block for each new group.
#ifndef PIPELINE_LIVE_SESSION_HPP
#define PIPELINE_LIVE_SESSION_HPP

#include "live_detector.hpp"
#include "onset_session.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace pbpipe {

class LiveSession {
  public:
    // nchannels channels at sample rate sr; the block size is o.det.block.
    LiveSession(const SessionOptions &o, int sr, int nchannels, std::vector<ConsoleLine> &console);
    LiveSession(const LiveSession &) = delete;
    LiveSession &operator=(const LiveSession &) = delete;

    using Problem = OnsetSession::Problem;
    Problem problem() const { return problem_; }
    bool ok() const { return problem_ == Problem::none; }
    const std::string &refused() const { return refused_; }
    int templates_read() const { return templates_read_; }  // -1: none asked for
    const SessionDetector &plan() const { return plan_; }
    double latency_ms() const { return latency_ms_; }       // raw only
    bool raw() const { return !stage_; }
    LiveDetector &detector() { return det_; }

    // Makes it ready for process() calls of up to max_frames samples.
    void go_live(int max_frames);

    // Audio thread: n samples (a multiple of the block size) of every
    // channel.  The onsets it decided are onset(0 .. count() - 1) until the
    // next call: `frame` is the onset's first sample (refined by the second
    // stage, or the report's less the lag), counted like frames_done().
    void process(const float *const *channels, int n);
    int count() const { return nout_; }
    const LiveReport &onset(int i) const { return out_[std::size_t(i)]; }
    std::int64_t frames_done() const { return det_.frames_done(); }
    std::int64_t origin() const { return det_.origin(); }
    // Reports the second stage dropped (a decay, noise, a second report of
    // a hit) and onsets beyond max_reports in one call.
    long dropped_by_stage() const { return stage_ ? stage_->counts().repeats + stage_->counts().no_rise : 0; }
    std::uint64_t overflow() const { return overflow_ + det_.reports_dropped(); }
    // Samples that are not numbers or far too large, analysed as silence
    // (SampleGuard); outside the audio thread, the console line naming
    // them, if any.
    std::int64_t unusable_samples() const { return guard_.count(); }
    void report_unusable(std::vector<ConsoleLine> &console) const { guard_.report(console); }

    // A template store for this session (its inputs and filters) read
    // from path, or nothing if the file cannot be read.  Callable from any
    // thread, process() running or not.
    std::optional<TemplateStore> read_templates(const std::string &path) const;
    // Between process() calls, in the audio thread too (it only moves the
    // stores): the classify stage matches against `store` from now on and
    // `store` holds what it had, to be freed elsewhere.  The detector and
    // the second stage go on as they were.  Not for a raw session.
    void swap_templates(std::optional<TemplateStore> &store) { store_.swap(store); }

    // Outside the audio thread, after the last process(): writes the
    // templates (the classify stage's, or the detector's own when raw);
    // false with the reason in err.
    bool write_templates(const std::string &path, std::string &err);

  private:
    void emit(const LiveReport &r, std::int64_t frame, int templ);

    SessionDetector plan_;
    double latency_ms_ = 0;
    int sr_;
    LiveDetector det_;
    std::optional<OnsetStage> stage_;
    std::optional<TemplateStore> store_;
    Problem problem_ = Problem::none;
    std::string refused_;
    int templates_read_ = -1;
    int nchannels_, max_frames_ = 0;
    std::int64_t lag_ = 0;                // raw: frames taken off report frames
    std::vector<float> mix_;              // the channels' mean, when the detector hears that
    SampleGuard guard_;                   // silences what the analysis cannot take
    std::vector<std::vector<float>> usable_;  // per channel: a call's piece, so silenced
    std::vector<LiveReport> held_;        // reports the stage holds, by the id in their templ
    std::size_t next_held_ = 0;
    DetectorSize size_;                   // inputs and filters of the detector's spectra
    OnsetReport probe_;                   // spectra for the classify stage, sized once
    std::vector<LiveReport> out_;         // this call's onsets
    int nout_ = 0;
    std::uint64_t overflow_ = 0;
};

}  // namespace pbpipe

#endif
