/*
 * Turns blocks of live channels into onsets with a start frame and a template group. Each piece of
 * audio is silenced where unusable, heard by the second stage if there is one, and analysed by the
 * detector, as a mean of the channels if the plan asks for it. Raw reports go straight out with
 * the lag taken off; otherwise they wait in held_ while the stage decides, and the template store,
 * if present, classifies what comes out. go_live() sizes the buffers that process() works in, so
 * it must be called first.
 */
#include "live_session.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace pbpipe {

// plan_ is declared before latency_ms_ and det_ in the class, and both are built from it, so that
// order of members must stay.
LiveSession::LiveSession(const SessionOptions &o, int sr, int nchannels,
                         std::vector<ConsoleLine> &console)
    : plan_(session_detector(o, sr, nchannels)),
      latency_ms_(session_latency(o, plan_, sr, console)),
      sr_(sr),
      det_(plan_.det, sr, plan_.ninputs, console),
      nchannels_(nchannels)
{
    if (!o.raw) stage_.emplace(session_stage(o), sr);
    problem_ = session_setup(o, plan_, det_.stream(), store_, templates_read_, refused_, console);
    // A failed set-up leaves probe_ unsized and lag_ at 0, so check ok() before going further.
    if (problem_ != Problem::none) return;
    size_ = detector_size(plan_.det, plan_.ninputs);
    probe_.spectra.assign(std::size_t(std::max(size_.inputs, 1)),
                          std::vector<float>(std::size_t(std::max(size_.filters, 1))));
    lag_ = std::llround(latency_ms_ * sr / 1000.0);
}

void LiveSession::go_live(int max_frames)
{
    const int block = std::max(det_.block(), 1);
    // Rounded down to whole blocks, but at least one: 1000 frames with a block of 64 give 15 * 64
    // = 960.
    max_frames_ = std::max(block, max_frames / block * block);
    if (plan_.mix) mix_.assign(std::size_t(max_frames_), 0.0f);
    usable_.assign(std::size_t(std::min(nchannels_, live_max_inputs)),
                   std::vector<float>(std::size_t(max_frames_)));
    if (stage_) held_.resize(256);  // as many as the stage holds
    out_.resize(std::size_t(LiveDetector::max_reports) * 2);
    det_.go_live();
}

void LiveSession::emit(const LiveReport &r, std::int64_t frame, int templ)
{
    // Onsets that find the list full are counted, not stored, since growing it would allocate in
    // the audio thread.
    if (nout_ == int(out_.size())) {
        overflow_++;
        return;
    }
    LiveReport &o = out_[std::size_t(nout_++)];
    o = r;
    o.frame = frame;
    o.templ = templ;
}

void LiveSession::process(const float *const *channels, int n)
{
    nout_ = 0;
    // A call longer than max_frames_ is worked through in pieces, because mix_ and usable_ hold
    // only that many samples; onsets of all the pieces collect in out_.
    for (int done = 0; done < n; done += max_frames_) {
        const int m = std::min(max_frames_, n - done);
        const float *at[live_max_inputs];
        for (int k = 0; k < std::min(nchannels_, live_max_inputs); k++)
            at[k] = channels[k] ? channels[k] + done : nullptr;
        for (int k = 0; k < std::min(nchannels_, live_max_inputs); k++)
            if (at[k] && SampleGuard::any(at[k], std::size_t(m))) {
                // The caller's samples are const, so the cleaned piece goes into a buffer of our
                // own, and at[k] is redirected to it for both the stage and the detector.
                float *copy = usable_[std::size_t(k)].data();
                guard_.clean(at[k], std::size_t(m), copy, double(det_.frames_done() - det_.origin()) / sr_, sr_);
                at[k] = copy;
            }
        if (stage_) stage_->audio(at, std::min(nchannels_, live_max_inputs), std::size_t(m));
        if (plan_.mix) {
            const float scale = 1.0f / float(nchannels_);
            for (int i = 0; i < m; i++) {
                float x = 0;
                for (int k = 0; k < nchannels_; k++) x += at[k] ? at[k][i] : 0.0f;
                mix_[std::size_t(i)] = x * scale;
            }
            const float *one[] = {mix_.data()};
            det_.process(one, m);
        } else {
            det_.process(at, m);
        }
        for (int k = 0; k < det_.report_count(); k++) {
            const LiveReport &r = det_.report(k);
            if (!stage_) {
                // A report sooner after the start than the lag would land before the first sample,
                // so it is held at the origin.
                emit(r, std::max(r.frame - lag_, det_.origin()), r.templ);
                continue;
            }
            // The stage decides on the time and velocity alone; the rest waits
            // here, under the id the report carries through the stage (an
            // onset comes out with the id of its strongest report).
            const std::size_t id = next_held_++ % held_.size();
            // Slots are reused in a ring: with 256 of them, report 256 takes the place of report
            // 0.
            held_[id] = r;
            OnsetReport s;
            // The stage counts seconds from the origin: at 48000 Hz, with the origin at 64, frame
            // 48064 is 1.0 s. The origin is added back when the onset is emitted.
            s.time = double(r.frame - det_.origin()) / sr_;
            s.templ = int(id);
            s.velocity = r.velocity;
            stage_->report(std::move(s));
        }
        // The detector has sent every report of the audio so far.
        if (stage_) stage_->reports_until(double(det_.frames_done() - det_.origin()) / sr_);
        for (OnsetReport s; stage_ && stage_->next(s);) {
            // s.templ is the slot in held_ here; the detector's template group is in the record
            // found there.
            const LiveReport &r = held_[std::size_t(s.templ)];
            int templ = r.templ;
            if (store_) {
                for (int i = 0; i < r.ninputs && std::size_t(i) < probe_.spectra.size(); i++)
                    for (int j = 0; j < r.nfilters && std::size_t(j) < probe_.spectra[0].size(); j++)
                        probe_.spectra[std::size_t(i)][std::size_t(j)] = r.spectra[i * r.nfilters + j];
                // Learning comes first, so match() searches the store as this onset has left it.
                store_->train(probe_);
                templ = store_->match(probe_);
            }
            emit(r, det_.origin() + std::llround(s.time * sr_), templ);
        }
    }
}

// Fills a store of its own and reads only size_, which does not change after construction, so it
// does not disturb a running process().
std::optional<TemplateStore> LiveSession::read_templates(const std::string &path) const
{
    if (size_.inputs < 1 || size_.filters < 1) return std::nullopt;  // no detector
    std::optional<TemplateStore> store(std::in_place, size_.inputs, size_.filters);
    int dropped = 0;
    if (!store->read(path, dropped)) store.reset();
    return store;
}

bool LiveSession::write_templates(const std::string &path, std::string &err)
{
    if (store_) return store_->write(path, err);
    Detector &d = det_.det();
    std::vector<t_atom> a = {pb::atom(std::string_view(path))};
    // Cleared before the message goes out, because the console hook installed by go_live() only
    // ever sets it, when the detector says it couldn't create the file.
    det_.write_failed = false;
    d.rt().send(d.obj(), 0, "write", a);
    if (det_.write_failed) err = "the detector could not write it";
    return !det_.write_failed;
}

}  // namespace pbpipe
