// One sound through the whole onset pipeline, as every front end runs it:
// the detector made from the settings (in time and frequency terms, or the
// plug-in's own defaults), the second stage that turns its reports into
// onsets, and the classify stage's templates (or, raw, the detector's own
// reports, times compensated by the measured lag and templates learned and
// matched by the detector).  Samples go in, in pieces of any length;
// onsets come out in order.
#ifndef PIPELINE_ONSET_SESSION_HPP
#define PIPELINE_ONSET_SESSION_HPP

#include "bands_ahead.hpp"
#include "onset_settings.hpp"
#include "onset_stage.hpp"
#include "onset_stream.hpp"
#include "sample_guard.hpp"
#include "templates.hpp"

#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace pbpipe {

struct SessionOptions {
    DetectorSettings det;          // the user's creation arguments and messages, block, plug-in folder
    OnsetSettings settings;        // the pipeline's defaults, or a settings file's
    bool plugin_defaults = false;  // the detector as a patch makes it, channels separate
    bool raw = false;              // the detector's reports, without the second stage
    enum { latency_auto, latency_off, latency_fixed } latency = latency_auto;  // raw only
    double latency_ms = 0;         // latency_fixed: the lag subtracted, ms
    int learn = 0;                 // examples per template group, 0: not learning
    bool isolated = false;         // the sound holds isolated hits: the stage of a learning run
    std::string templates;         // template file read before the sound, or ""
    bool save_templates = false;   // the templates are to be written afterwards
    bool notes = true;             // notes (not errors) on the console
    bool stage_thread = false;     // the second stage's band filters in a thread of
                                   // their own, the stage a chunk of sound behind
                                   // the detector (same results)
};

// Sets a settings key from a number, for front ends that take numbers
// (channels: non-zero for mix, 0 for separate); false with err as
// set_setting gives it.
bool set_setting_number(OnsetSettings &s, const std::string &key, double v, std::string &err);

// The detector a sound gets: the settings' creation arguments and messages
// at its sample rate (none with plugin_defaults), then the user's; one
// input for the channels' mix or one per channel.
struct SessionDetector {
    DetectorSettings det;
    int ninputs = 1;
    bool mix = false;  // the channels are averaged into the one input
};
SessionDetector session_detector(const SessionOptions &o, int sr, int nchannels);
// What a file session runs: session_detector's plan with its block cut to
// the detector's hop when longer (see OnsetSession); the note about a block
// the caller chose goes to console, when given and o.notes is on.
SessionDetector session_plan(const SessionOptions &o, int sr, int nchannels,
                             std::vector<ConsoleLine> *console = nullptr);

// The other parts of a session, shared with the live one (LiveSession):
// the lag subtracted from raw report times, ms (0 with the second stage;
// notes about the measurement go to console); the second stage's
// parameters (learning and isolated hits turn its stricter tests on); the classify stage's
// template store, made when the session learns, reads or saves templates
// and is not raw (session_setup, below).
double session_latency(const SessionOptions &o, const SessionDetector &plan, int sr,
                       std::vector<ConsoleLine> &console);
StageParams session_stage(const SessionOptions &o);

class OnsetSession {
  public:
    // For nchannels channels at sample rate sr; console lines (the
    // detector's, and notes) go to console.  Check ok() before use.
    OnsetSession(const SessionOptions &o, int sr, int nchannels, std::vector<ConsoleLine> &console);
    OnsetSession(const OnsetSession &) = delete;
    OnsetSession &operator=(const OnsetSession &) = delete;

    enum class Problem { none, no_detector, refused, unreadable_templates };
    Problem problem() const { return problem_; }
    const std::string &refused() const { return refused_; }  // the message refused
    bool ok() const { return problem_ == Problem::none; }

    const SessionDetector &plan() const { return plan_; }
    const DetectorShape &shape() const { return stream_.shape(); }
    Detector &detector() { return stream_.detector(); }
    OnsetStream &stream() { return stream_; }
    OnsetStage *stage() { return stage_ ? &*stage_ : nullptr; }     // null when raw
    TemplateStore *store() { return store_ ? &*store_ : nullptr; }  // the classify stage's
    double latency_ms() const { return latency_ms_; }
    int templates_read() const { return templates_read_; }  // -1: none asked for

    // Times of the first sample the detector and the stage hear, seconds on
    // the sound's time line (default 0 for both).  The stage may start
    // earlier (stage_audio) to know the sound before a range of interest.
    void set_origin(double detector_s, double stage_s);
    // Audio that only the stage hears, before the detector's first sample.
    void stage_audio(std::span<const float *const> channels, std::size_t n);
    // n samples of every channel (the channels the session was made for),
    // any n: long pieces go through in chunks.
    void push(std::span<const float *const> channels, std::size_t n);
    // Ends the sound; past_end samples after its end were pushed already
    // (see OnsetStream::finish).
    // Samples that are not numbers or far too large are analysed as
    // silence (SampleGuard); finish names them on the console.
    void finish(std::int64_t past_end = 0);
    std::int64_t tail_samples() const { return stream_.tail_samples(); }
    // The caller silences what SampleGuard refuses before pushing (a file
    // read whole): the session then takes its samples as they are, with no
    // search of its own.
    void samples_checked() { checked_ = true; }

    // Onsets decided so far, in order (templates matched); the caller takes them.
    std::vector<OnsetReport> onsets;

  private:
    void take();
    void hand_over();
    void deliver(const BandsAhead::Piece &p);
    void catch_up();
    // channels, or copies of them with the samples SampleGuard refuses
    // silenced; the first of them sounds at t0 seconds.
    std::span<const float *const> usable(std::span<const float *const> channels, std::size_t n,
                                         double t0);

    SessionDetector plan_;
    double latency_ms_ = 0;
    std::optional<OnsetStage> stage_;
    OnsetStream stream_;
    std::optional<TemplateStore> store_;
    Problem problem_ = Problem::none;
    std::string refused_;
    int templates_read_ = -1;
    std::vector<float> mix_;  // the channels' mean, when the detector hears that
    // With the stage's band filters in a thread: the detector's reports
    // that came with each chunk gathered or in the thread, held until the
    // chunk's frames are in the stage (the stage gets the same calls, in
    // the same order, as without); pieces of piece_ samples or more.
    std::optional<BandsAhead> bands_;
    std::deque<std::vector<OnsetReport>> held_;
    std::size_t piece_ = 0;
    std::vector<ConsoleLine> *console_;  // where finish names the samples silenced
    int sr_;                             // sample rate, Hz
    double origin_s_ = 0, stage_origin_s_ = 0;  // set_origin's
    std::int64_t pushed_ = 0, staged_ = 0;      // samples per channel so far
    SampleGuard guard_;
    bool checked_ = false;  // samples_checked()
    std::vector<std::vector<float>> usable_;  // the copies usable() makes
    std::vector<const float *> usable_at_;
};

// The set-up both sessions finish with once their detector is made: the
// detector is sent the session's messages and, when raw, learns and matches
// templates itself (OnsetStream::prepare); otherwise the classify stage
// does, and its store is made when it is needed.  A detector that could not
// be made, a refused message or an unreadable template file is the
// session's problem; templates_read says how many templates were read.
OnsetSession::Problem session_setup(const SessionOptions &o, const SessionDetector &plan,
                                    OnsetStream &stream, std::optional<TemplateStore> &store,
                                    int &templates_read, std::string &refused,
                                    std::vector<ConsoleLine> &console);

}  // namespace pbpipe

#endif
