// The detect stage as a stream: samples in, in pieces of any length; the
// detector's reports out, with their times put on the sound's time line
// (the sending clock's time, less the lead-in and the latency compensation,
// plus the time of the first sample pushed).  The command line streams
// files through it; the Vamp plug-in and the Python module their hosts'
// blocks and arrays.
#ifndef PIPELINE_ONSET_STREAM_HPP
#define PIPELINE_ONSET_STREAM_HPP

#include "detector.hpp"
#include "detector_args.hpp"
#include "powers_ahead.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace pbpipe {

class OnsetStream {
  public:
    // A detector for nchannels inputs at sample rate sr (see Detector);
    // its console lines go to console.
    OnsetStream(const DetectorSettings &s, int sr, int nchannels,
                std::vector<ConsoleLine> &console);
    OnsetStream(const OnsetStream &) = delete;
    OnsetStream &operator=(const OnsetStream &) = delete;

    bool ok() const { return det_.ok(); }
    Detector &detector() { return det_; }
    const DetectorShape &shape() const { return shape_; }

    // Time of the first sample pushed, seconds (default 0), and the lag
    // subtracted from every report time, ms (default 0).  Set both before
    // the first push.
    void set_origin(double seconds) { origin_ = seconds; }
    void set_latency_ms(double ms) { latency_ms_ = ms; }

    // Sets the detector up before the sound, as every front end does: the
    // settings' messages in order, "learn N" when learn > 0, "read FILE"
    // when templates names one, and the lead-in when learning onto read
    // templates.  Stops at the first problem, which the result names.
    struct Prepared {
        std::string refused;       // the message the detector refused, or ""
        bool read_failed = false;  // the template file could not be read
        int templates_read = -1;   // templates read, -1: none asked for
        bool ok() const { return refused.empty() && !read_failed; }
    };
    Prepared prepare(const DetectorSettings &s, int learn, const std::string &templates);

    // Calls f(time, growth) for every frame the detector analyses from the
    // sound (not the lead-in), time being the end of its window on the time
    // line (not compensated: that is where the sound was heard).  Set it
    // before the first push or lead-in.
    void on_frame(std::function<void(double time, float growth)> f);

    // Runs at least `seconds` of silence before the sound, a whole number
    // of frame-and-block periods so that the frames fall on the sound's
    // samples as they would without it; report times leave it out.  The
    // detector drops learning examples within 200 ms of the previous one,
    // counting from its creation, so a run that learns onto stored
    // templates starts this way to keep a hit at the very start.
    void lead_in(double seconds);

    // Takes n samples of every input: in[k] points to input k's samples (a
    // null pointer or a missing k is silence).  Runs every whole block; the
    // rest waits for the next push.
    void push(std::span<const float *const> in, std::size_t n);
    // n samples of silence on every input.
    void silence(std::int64_t n);
    // Ends the sound: tail_samples() of silence, less the past_end samples
    // already pushed after the sound of interest, so that the last attack's
    // report (captured up to five frames after its detection) comes out;
    // the last partial block is padded with zeros and run.
    void finish(std::int64_t past_end = 0);
    // Silence enough to capture the report of an attack at the end.
    std::int64_t tail_samples() const;

    // Reports so far, on the time line, in order; the caller takes them.
    std::vector<OnsetReport> reports;

  private:
    void advance(std::int64_t blocks, bool now = false);
    void hand_over();
    void run_lagged();
    void flush();
    void run(std::int64_t blocks);
    void take_reports();

    Detector det_;
    DetectorShape shape_;
    int sr_, block_;
    double origin_ = 0, latency_ms_ = 0, lead_in_ = 0;
    std::int64_t frames_ = 0;  // frames analysed since the detector was made
    bool in_lead_in_ = false;
    std::vector<std::vector<float>> pending_;  // partial block per input
    std::size_t npending_ = 0;                 // samples held in pending_
    std::vector<const float *> cursor_;        // next sample per input, null: silence
    std::optional<PowersAhead> ahead_;         // the detector's powers, computed
                                               // before the blocks that need them
    // With the powers in a thread: the piece whose powers are being
    // computed runs after the next piece is handed over.
    bool threaded_ = false, in_flight_ = false;
    std::int64_t lag_blocks_ = 0, next_blocks_ = 0;  // blocks of the piece in
                                                   // flight, of the one gathered
    std::vector<std::vector<float>> lagged_, next_;  // their samples, per input (then room)
};

}  // namespace pbpipe

#endif
