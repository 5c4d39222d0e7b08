#include "onset_session.hpp"

#include "detector_args.hpp"
#include "latency.hpp"
#include "text.hpp"

#include <algorithm>
#include <cstdio>

namespace pbpipe {

bool set_setting_number(OnsetSettings &s, const std::string &key, double v, std::string &err)
{
    if (key == "channels") return set_setting(s, key, v != 0 ? "mix" : "separate", err);
    char text[40];
    std::snprintf(text, sizeof text, "%.17g", v);
    return set_setting(s, key, text, err);
}

SessionDetector session_detector(const SessionOptions &o, int sr, int nchannels)
{
    SessionDetector f;
    f.det = o.det;
    f.mix = !o.plugin_defaults && o.settings.det.mix && nchannels > 1;
    f.ninputs = f.mix ? 1 : nchannels;
    if (o.plugin_defaults) return f;
    auto plan = plan_detector(o.settings.det, sr, f.ninputs);
    // A positional form (a first argument that is a number) stays as given.
    long dummy;
    double num;
    const bool positional = !o.det.args.empty() && (parse_int(o.det.args[0], dummy) ||
                                                    parse_double(o.det.args[0], num));
    if (!positional) f.det.args.insert(f.det.args.begin(), plan.args.begin(), plan.args.end());
    f.det.sends.insert(f.det.sends.begin(), plan.sends.begin(), plan.sends.end());
    return f;
}

namespace {

// The detector reports once per block what the last frame of that block
// captured, so a block longer than the hop merges attacks less than a block
// apart: a sound is analysed in blocks of at most one hop.  The default
// block is fitted quietly (at low rates the hop is shorter than it); a block
// the caller chose gets a note.
SessionDetector fit_block(SessionDetector plan, std::vector<ConsoleLine> *console)
{
    const int hop = detector_shape(plan.det.args).hop;
    if (plan.det.block <= hop) return plan;
    if (console && plan.det.block != DetectorSettings{}.block)
        console->push_back({false, "a block of " + std::to_string(plan.det.block) +
                                      " samples is longer than the detector's hop of " +
                                      std::to_string(hop) + "; analysing in blocks of " +
                                      std::to_string(hop) +
                                      " (a longer block merges attacks less than a block apart)"});
    plan.det.block = hop;
    return plan;
}

}  // namespace

SessionDetector session_plan(const SessionOptions &o, int sr, int nchannels,
                             std::vector<ConsoleLine> *console)
{
    return fit_block(session_detector(o, sr, nchannels), o.notes ? console : nullptr);
}

// Without the second stage the report times are compensated by a lag; the
// stage finds each hit's start in the audio instead.
double session_latency(const SessionOptions &o, const SessionDetector &plan, int sr,
                       std::vector<ConsoleLine> &console)
{
    if (!o.raw || o.latency == SessionOptions::latency_off) return 0;
    if (o.latency == SessionOptions::latency_fixed) return o.latency_ms;
    bool found;
    double ms = measure_latency_ms(plan.det, sr, plan.ninputs, found);
    if (!found && o.notes)
        console.push_back({false, "no clicks detected with these settings; times are not compensated"});
    if (found && o.notes && detector_shape(plan.det.args).npoints > latency_max_points)
        console.push_back({false, "times compensated as measured with a window of " +
                                      std::to_string(latency_max_points) +
                                      " points (longer windows are not measured)"});
    return ms;
}


OnsetSession::OnsetSession(const SessionOptions &o, int sr, int nchannels,
                           std::vector<ConsoleLine> &console)
    : plan_(session_plan(o, sr, nchannels, &console)),
      latency_ms_(session_latency(o, plan_, sr, console)),
      stream_(plan_.det, sr, plan_.ninputs, console), console_(&console), sr_(sr)
{
    if (!o.raw) stage_.emplace(session_stage(o), sr);
    if (stage_ && o.stage_thread) {
        bands_.emplace(*stage_);
        piece_ = std::size_t(sr) / 4;
    }
    problem_ = session_setup(o, plan_, stream_, store_, templates_read_, refused_, console);
    if (problem_ != Problem::none) return;
    stream_.set_latency_ms(latency_ms_);
}

StageParams session_stage(const SessionOptions &o)
{
    return o.learn > 0 || o.isolated ? learning_stage(o.settings.stage) : o.settings.stage;
}

OnsetSession::Problem session_setup(const SessionOptions &o, const SessionDetector &plan,
                                    OnsetStream &stream, std::optional<TemplateStore> &store,
                                    int &templates_read, std::string &refused,
                                    std::vector<ConsoleLine> &console)
{
    using Problem = OnsetSession::Problem;
    if (!stream.ok()) return Problem::no_detector;
    // Without the second stage the detector learns and matches templates
    // itself; with it, the classify stage does, from the onsets it keeps.
    const auto prep = stream.prepare(plan.det, o.raw ? o.learn : 0, o.raw ? o.templates : "");
    if (!prep.refused.empty()) {
        refused = prep.refused;
        return Problem::refused;
    }
    if (prep.read_failed) return Problem::unreadable_templates;
    templates_read = prep.templates_read;
    if (o.raw || !(o.learn > 0 || !o.templates.empty() || o.save_templates)) return Problem::none;
    const DetectorSize size = detector_size(plan.det, plan.ninputs);
    store.emplace(size.inputs, size.filters);
    if (!o.templates.empty()) {
        int dropped = 0;
        if (!store->read(o.templates, dropped)) return Problem::unreadable_templates;
        if (dropped > 0)
            console.push_back({false, o.templates + ": " + std::to_string(dropped) +
                                          " templates not a multiple of " +
                                          std::to_string(size.inputs) + "; dropping extras"});
        templates_read = store->templates();
    }
    store->learn(o.learn);
    return Problem::none;
}

void OnsetSession::set_origin(double detector_s, double stage_s)
{
    stream_.set_origin(detector_s);
    if (stage_) stage_->set_origin(stage_s);
    origin_s_ = detector_s;
    stage_origin_s_ = stage_s;
}

std::span<const float *const> OnsetSession::usable(std::span<const float *const> channels,
                                                   std::size_t n, double t0)
{
    if (checked_) return channels;
    std::size_t k = 0;
    while (k < channels.size() && !SampleGuard::any(channels[k], n)) k++;
    if (k == channels.size()) return channels;  // the usual case: no copy
    usable_.resize(channels.size());
    usable_at_.assign(channels.begin(), channels.end());
    for (; k < channels.size(); k++) {
        if (!SampleGuard::any(channels[k], n)) continue;
        if (usable_[k].size() < n) usable_[k].resize(n);
        guard_.clean(channels[k], n, usable_[k].data(), t0, sr_);
        usable_at_[k] = usable_[k].data();
    }
    return usable_at_;
}

void OnsetSession::stage_audio(std::span<const float *const> channels, std::size_t n)
{
    catch_up();
    const double t0 = stage_origin_s_ + double(staged_) / sr_;
    staged_ += std::int64_t(n);
    channels = usable(channels, n, t0);
    if (stage_) stage_->audio(channels.data(), int(channels.size()), n);
}

void OnsetSession::push(std::span<const float *const> channels, std::size_t n)
{
    // The stage keeps a short history of the audio, so reports must reach it
    // soon after their audio does: long pieces go in chunks.
    const std::size_t chunk = 4096;
    std::vector<const float *> at(channels.size());
    for (std::size_t done = 0; done < n; done += chunk) {
        const std::size_t m = std::min(chunk, n - done);
        for (std::size_t k = 0; k < at.size(); k++) at[k] = channels[k] + done;
        const double t0 = origin_s_ + double(pushed_) / sr_;
        pushed_ += std::int64_t(m);
        if (auto use = usable(at, m, t0); use.data() != at.data())
            std::copy(use.begin(), use.end(), at.begin());
        if (bands_) bands_->gather(at, m);
        else if (stage_) {
            stage_->audio(at.data(), int(at.size()), m);
        }
        if (plan_.mix) {
            mix_.assign(m, 0.0f);
            const float scale = 1.0f / float(at.size());
            for (std::size_t i = 0; i < m; i++) {
                float x = 0;
                for (auto *c : at) x += c[i];
                mix_[i] = x * scale;
            }
            const float *one[] = {mix_.data()};
            stream_.push(one, m);
        } else {
            stream_.push(at, m);
        }
        if (!bands_) {
            take();
            continue;
        }
        held_.push_back(std::move(stream_.reports));  // until the chunk's frames are in
        stream_.reports.clear();
        if (bands_->gathered() >= piece_) hand_over();
    }
}

// The gathered piece goes to the band filters' thread, and the piece before
// it, filtered meanwhile, to the stage.
void OnsetSession::hand_over()
{
    const bool before = bands_->in_flight();
    const BandsAhead::Piece p = before ? bands_->take() : BandsAhead::Piece{};
    bands_->post();
    if (before) deliver(p);
}

// A filtered piece goes to the stage chunk by chunk, as without the thread:
// a chunk's frames, then the reports that came with it.
void OnsetSession::deliver(const BandsAhead::Piece &p)
{
    std::size_t at = 0;
    for (int f : p.chunk_frames) {
        stage_->frames(p.energies.data() + at, f);
        at += std::size_t(f);
        stream_.reports = std::move(held_.front());
        held_.pop_front();
        take();
    }
}

// Everything gathered or in the thread goes to the stage.
void OnsetSession::catch_up()
{
    if (!bands_) return;
    if (bands_->gathered() > 0) hand_over();
    if (bands_->in_flight()) deliver(bands_->take());
}

void OnsetSession::finish(std::int64_t past_end)
{
    guard_.report(*console_);
    catch_up();
    stream_.finish(past_end);
    take();  // the last reports reach the stage before it decides what it holds
    if (stage_) stage_->finish();
    take();
}

void OnsetSession::take()
{
    for (auto &r : stream_.reports) {
        if (stage_) stage_->report(std::move(r));
        else onsets.push_back(std::move(r));
    }
    stream_.reports.clear();
    for (OnsetReport r; stage_ && stage_->next(r);) {
        if (store_) {
            store_->train(r);
            r.templ = store_->match(r);
        }
        onsets.push_back(std::move(r));
    }
}

}  // namespace pbpipe
