// patchbay onsets: the attacks of audio files, found by dudi~ running in the
// embedded runtime, one runtime per file at the file's sample rate.
//
// Each file is streamed through the detector in chunks; its reports are
// collected from the outlet hook (the attack list on the rightmost outlet,
// then one spectrum per input) and stamped with the logical time of the
// clock that sent them.  That time lags the sound: a frame is analysed only
// once its window is full, and the detector waits for the growth to fall
// (up to five frames) before it captures a report.  The lag is measured at
// start-up on synthetic clicks with the same settings and subtracted, so that
// reported times are unbiased on sharp attacks (--latency to change that).
#include "analyse_file.hpp"

#include "cli_util.hpp"
#include "interrupt.hpp"
#include "pipeline/detector.hpp"
#include "pipeline/detector_args.hpp"
#include "pipeline/onset_session.hpp"
#include "pipeline/sample_guard.hpp"
#include "pipeline/sound_stream.hpp"
#include "plot.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <numeric>
#include <optional>
#include <string>
#include <vector>

namespace pbcli {

using pbpipe::Detector;
using pbpipe::OnsetStage;
using pbpipe::TemplateStore;
using pbpipe::OnsetSession;
using pbpipe::SampleGuard;
using pbpipe::OnsetStage;
using pbpipe::TemplateStore;

namespace {

// The progress line on standard error.
class Progress {
  public:
    Progress(bool on, const std::string &name) : on_(on), name_(name)
    {
        started_ = last_ = std::chrono::steady_clock::now();
    }
    ~Progress()
    {
        if (shown_) std::fputs("\r\033[K", stderr);
    }
    void update(double fraction, double audio_seconds)
    {
        if (!on_) return;
        auto now = std::chrono::steady_clock::now();
        if (now - last_ < std::chrono::milliseconds(200)) return;
        last_ = now;
        double wall = std::chrono::duration<double>(now - started_).count();
        std::fprintf(stderr, "\r\033[K%s: %3d%%  %.0fx real time", name_.c_str(),
                     int(fraction * 100), wall > 0 ? audio_seconds / wall : 0.0);
        shown_ = true;
    }

  private:
    bool on_, shown_ = false;
    std::string name_;
    std::chrono::steady_clock::time_point started_, last_;
};

// The file's samples the analysis cannot take, silenced in place, for the
// session and the plot's outline both (integer PCM holds none).
void silence_unusable(SampleGuard &guard, std::vector<std::vector<float>> &buf, std::int64_t n,
                      std::int64_t at, int sr)
{
    for (auto &v : buf)
        if (SampleGuard::any(v.data(), std::size_t(n)))
            guard.clean(v.data(), std::size_t(n), v.data(), double(at) / sr, sr);
}

}  // namespace

FileResult analyse_file(const OnsetOptions &o, const std::string &path,
                        const TemplateFlow &flow, bool show_progress)
{
    FileResult res;
    res.path = path;
    SoundStream in;
    if (!in.open(path)) {
        res.error = in.error();
        res.interrupted = interrupted() != 0;  // a signal ended a blocked open
        return res;
    }
    const int sr = in.sample_rate();
    std::vector<int> pick = o.channels;
    if (pick.empty()) {
        for (int c = 0; c < std::min(in.channels(), 8); c++) pick.push_back(c);
        if (in.channels() > 8)
            res.console.push_back({false, "the file has " + std::to_string(in.channels()) +
                                              " channels; analysing channels 0-7"});
    }
    for (int c : pick)
        if (c >= in.channels()) {
            res.error = "--channels: no channel " + std::to_string(c) + " (the file has " +
                        std::to_string(in.channels()) + ")";
            return res;
        }
    // Times as sample positions; a time past the end of the file is its end
    // (also a time too large for a sample count).
    auto frame_at = [&](double t) {
        double x = std::round(t * sr);
        return x >= double(in.frames()) ? in.frames() : std::int64_t(x);
    };
    std::int64_t first = frame_at(o.start);
    std::int64_t last = o.end >= 0 ? frame_at(o.end) : in.frames();
    if (o.start > 0 && first >= in.frames()) {
        res.error = "--start: the file is only " + std::to_string(double(in.frames()) / sr) +
                    " s long";
        return res;
    }
    // A range inside the file is analysed with a little of the sound around
    // it, so that its edges are not heard as cuts: the detector starts
    // `preroll` samples early and runs `tail` samples past the end (silence
    // past the end of the file), and only the reports in the range are kept.
    pbpipe::SessionOptions so = session_options(o);
    so.templates = flow.read;
    so.save_templates = !flow.write.empty();
    OnsetSession session(so, sr, int(pick.size()), res.console);
    session.samples_checked();  // silence_unusable() below, where they can be any
    const DetectorShape &shape = session.shape();
    // The start is put on the frame-and-block grid of a run from the top of
    // the file, so that the frames fall on the samples they would fall on
    // in a whole-file run.
    const int block = session.plan().det.block;
    std::int64_t grid = std::lcm(std::int64_t(shape.hop), std::int64_t(block));
    if (grid > 4LL * sr) grid = 1;  // odd sizes: no common grid worth keeping
    const std::int64_t from =
        std::max<std::int64_t>(first - (shape.npoints + 8LL * shape.hop), 0) / grid * grid;
    const std::int64_t preroll = first - from;
    // The second stage hears more of the sound before the range than the
    // detector (its noise floor remembers half a second), from a point on
    // its own grid, so that it decides as in a whole-file run.
    std::int64_t stage_from = from;
    if (OnsetStage *stage = session.stage()) {
        const std::int64_t g = stage->grid_samples();
        if (first > 0)
            stage_from = std::min(from, std::max<std::int64_t>(first - stage->history_samples(), 0) / g * g);
    }
    session.set_origin(double(from) / sr, double(stage_from) / sr);
    res.sample_rate = sr;
    res.start = double(first) / sr;
    res.duration = double(std::max<std::int64_t>(last - first, 0)) / sr;
    res.latency_ms = session.latency_ms();

    Detector &det = session.detector();
    switch (session.problem()) {
    case OnsetSession::Problem::none:
        break;
    case OnsetSession::Problem::no_detector:
        res.error = "dudi~ could not be created";
        for (auto &c : res.console)
            if (c.error) res.error += ": " + c.text;
        std::erase_if(res.console, [](const ConsoleLine &c) { return c.error; });
        return res;
    case OnsetSession::Problem::refused:
        res.error = "--send \"" + session.refused() + "\" was refused";
        return res;
    case OnsetSession::Problem::unreadable_templates:
        res.error = "cannot read templates from " + flow.read;
        return res;
    }
    res.ninputs = det.ninputs();
    // Readable but holding no number, most likely not a template file.
    if (session.templates_read() == 0 && flow.read == o.templates && !o.quiet)
        res.console.push_back({false, "--templates " + o.templates + ": no templates in it"});
    if (!in.seek(stage_from)) {
        res.error = "cannot seek to --start";
        return res;
    }

    const bool want_env = !o.plot.empty();
    std::vector<PlotOutline> outline(want_env ? pick.size() : 0);
    const std::int64_t span = std::max<std::int64_t>(last - first, 1);
    const double range_end = o.end >= 0 ? double(last) / sr : 1e300;
    Progress progress(show_progress, path);
    auto take_onsets = [&] {
        for (auto &r : session.onsets)
            if (r.time >= res.start && r.time < range_end) res.reports.push_back(std::move(r));
        session.onsets.clear();
    };

    // pos counts samples from `from`; the range is [preroll, preroll + span).
    // The detector runs on past the range's end by its tail, on the file's
    // sound as far as there is any, then on silence.
    const std::int64_t tail = session.tail_samples();
    const std::int64_t stop = std::min<std::int64_t>(last + tail, in.frames()) - from;
    // The stage's lead is read in chunks, the rest in reads of several
    // chunks (fewer calls into the decoder); the session cuts what it is
    // given into the same chunks either way.
    const std::int64_t chunk = 4096, read_size = 4 * chunk;
    std::vector<std::vector<float>> buf(pick.size());
    std::vector<const float *> chans(pick.size());
    SampleGuard unusable;
    for (std::int64_t at = stage_from; at < from;) {  // the stage's own lead
        std::int64_t got = in.read(std::min<std::int64_t>(chunk, from - at), pick, buf);
        if (got <= 0) break;
        if (!in.finite_samples()) silence_unusable(unusable, buf, got, at, sr);
        for (std::size_t k = 0; k < pick.size(); k++) chans[k] = buf[k].data();
        session.stage_audio(chans, std::size_t(got));
        at += got;
    }
    std::int64_t pos = 0;
    while (pos < stop) {
        if (interrupted()) {
            res.error = "interrupted";
            res.interrupted = true;
            return res;
        }
        const std::int64_t want = std::min(read_size, stop - pos);
        std::int64_t got = in.read(want, pick, buf);
        if (got <= 0) break;
        if (!in.finite_samples()) silence_unusable(unusable, buf, got, from + pos, sr);
        if (want_env) {
            // The chunk's samples inside the range [preroll, preroll + span).
            const std::int64_t lo = std::clamp<std::int64_t>(preroll - pos, 0, got);
            const std::int64_t hi = std::clamp<std::int64_t>(preroll + span - pos, lo, got);
            for (std::size_t k = 0; k < pick.size(); k++)
                for (std::int64_t i = lo; i < hi; i++)
                    outline[k].add(pos + i - preroll, buf[k][std::size_t(i)]);
        }
        for (std::size_t k = 0; k < pick.size(); k++) chans[k] = buf[k].data();
        session.push(chans, std::size_t(got));
        take_onsets();
        pos += got;
        progress.update(double(std::clamp<std::int64_t>(pos - preroll, 0, span)) / double(span),
                        double(pos) / sr);
        if (got < want) break;
    }
    // A stream read from a pipe may announce no length, or a wrong one: it
    // ends where its data ends.
    if (pos < stop) {
        last = std::min(last, from + pos);
        res.duration = double(std::max<std::int64_t>(last - first, 0)) / sr;
    }
    if (want_env) {
        res.env_min.resize(pick.size());
        res.env_max.resize(pick.size());
        for (std::size_t k = 0; k < pick.size(); k++)
            outline[k].fold(std::max<std::int64_t>(last - first, 1), res.env_min[k], res.env_max[k]);
    }
    unusable.report(res.console);
    // Past the end of the file: silence, so that the last attack is captured.
    session.finish(from + pos - last);
    take_onsets();

    if (!flow.write.empty()) {
        if (TemplateStore *store = session.store()) {
            std::string why;
            if (!store->write(flow.write, why))
                res.template_error = "--save-templates " + flow.write + ": not written (" + why + ")";
        } else {
            std::vector<t_atom> a = {pb::atom(std::string_view(flow.write))};
            det.rt().send(det.obj(), 0, "write", a);
        }
        // The attacks found stand; the failed save is an error of its own,
        // with the detector's reason folded in.
        if (det.write_failed) {
            res.template_error = "--save-templates " + flow.write + ": not written";
            const std::string prefix = "dudi~: " + flow.write + ": ";
            for (auto it = res.console.begin(); it != res.console.end(); ++it)
                if (it->error && it->text.rfind(prefix, 0) == 0) {
                    res.template_error += " (" + it->text.substr(prefix.size()) + ")";
                    res.console.erase(it);
                    break;
                }
        }
    }
    res.ok = true;
    return res;
}

}  // namespace pbcli
