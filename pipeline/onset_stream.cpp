/*
 * Cuts samples arriving in any lengths into whole detector blocks, runs the detector over them and
 * moves its reports onto the sound's time line. push() and silence() first complete a waiting
 * partial block, then run whole blocks and keep the rest; both aim cursor_, the read positions the
 * feed callbacks copy from, before calling run(). advance() runs the blocks at once or, with the
 * powers in a thread, keeps one piece in flight while gathering the next, so reports can surface
 * during a later call. finish() drains what is left.
 */
#include "onset_stream.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace pbpipe {

OnsetStream::OnsetStream(const DetectorSettings &s, int sr, int nchannels,
                         std::vector<ConsoleLine> &console)
    : det_(s, sr, nchannels, console), shape_(detector_shape(s.args)), sr_(sr), block_(s.block)
{
    if (!det_.ok()) return;
    const std::size_t n = std::size_t(det_.ninputs());
    pending_.assign(n, std::vector<float>(std::size_t(block_)));
    cursor_.assign(n, nullptr);
    auto *x = reinterpret_cast<dudi_object *>(det_.obj());
    if (s.ahead && PowersAhead::applies(x)) {
        threaded_ = s.ahead_thread;
        ahead_.emplace(x, threaded_);
        lagged_.assign(n, {});
        next_.assign(n, {});
    }
    for (std::size_t k = 0; k < n; k++)
        det_.rt().feed(det_.obj(), int(k), [this, k](t_sample *out, int len) {
            // Each call moves the cursor on by len, so whoever runs blocks must first aim it at
            // enough samples for all of them. A null cursor stays null and gives silence for any
            // number of blocks.
            const float *&c = cursor_[k];
            if (c) {
                std::copy_n(c, len, out);
                c += len;
            } else {
                std::fill(out, out + len, 0.0f);
            }
        });
}

OnsetStream::Prepared OnsetStream::prepare(const DetectorSettings &s, int learn,
                                           const std::string &templates)
{
    Prepared p;
    if (!ok()) return p;
    for (auto &m : s.sends)
        if (!det_.send(m)) {
            p.refused = m;
            return p;
        }
    if (learn > 0) det_.send("learn " + std::to_string(learn));
    if (!templates.empty()) {
        std::vector<t_atom> a = {pb::atom(std::string_view(templates))};
        det_.rt().send(det_.obj(), 0, "read", a);
        if (det_.read_failed || det_.templates_read < 0) {
            p.read_failed = true;
            return p;
        }
        p.templates_read = det_.templates_read;
        if (learn > 0) lead_in(0.25);
    }
    return p;
}

void OnsetStream::on_frame(std::function<void(double time, float growth)> f)
{
    if (!f) {
        det_.on_frame(nullptr);
        return;
    }
    det_.on_frame([this, f = std::move(f)](float growth) {
        // Frame 0 ends at npoints and each later one a hop further: with npoints 1024 and hop 128,
        // frame 2 ends at sample 1280. frames_ counts the lead-in's frames too, which is why
        // lead_in_ is subtracted below.
        const double end = double(frames_) * shape_.hop + shape_.npoints;
        frames_++;
        if (!in_lead_in_) f(origin_ + end / sr_ - lead_in_, growth);
    });
}

void OnsetStream::lead_in(double seconds)
{
    long period = std::lcm(long(shape_.hop), long(block_));
    if (period > 4L * sr_) period = block_;  // odd sizes: keep it short instead
    // At 44100 Hz with hop 128 and block 64, 0.25 s is 11025 samples, rounded up to 87 periods of
    // 128: 174 blocks, 11136 samples.
    long periods = long(std::ceil(seconds * sr_ / double(period)));
    int blocks = int(periods * period / block_);
    std::fill(cursor_.begin(), cursor_.end(), nullptr);
    in_lead_in_ = true;
    // These blocks must run now: left gathered, they would run after in_lead_in_ is cleared, and
    // their frames would count as the sound's.
    advance(blocks, true);
    in_lead_in_ = false;
    det_.reports.clear();  // silence: nothing to report
    lead_in_ += double(blocks) * block_ / sr_;
}

// Runs blocks fed from cursor_, the detector's powers for their frames
// computed first, a few dozen frames at a time.  With the powers in a
// thread, the samples are gathered into pieces of about a quarter of a
// second, and each piece runs once the next one is handed over (or at
// flush()), unless `now`.
void OnsetStream::advance(std::int64_t blocks, bool now)
{
    if (!ahead_) {
        det_.rt().run_blocks(int(blocks));
        return;
    }
    if (threaded_ && !now) {
        const std::size_t n = std::size_t(blocks * block_), have = std::size_t(next_blocks_ * block_);
        for (std::size_t k = 0; k < cursor_.size(); k++) {
            if (next_[k].size() < have + n) next_[k].resize(have + n);  // once, to the longest
            float *to = next_[k].data() + have;
            if (cursor_[k]) std::copy_n(cursor_[k], n, to);
            else std::fill_n(to, n, 0.0f);
        }
        next_blocks_ += blocks;
        if (next_blocks_ * block_ >= sr_ / 4) hand_over();
        return;
    }
    flush();
    const std::int64_t piece = std::max<std::int64_t>(1, 64LL * shape_.hop / block_);
    for (std::int64_t done = 0; done < blocks; done += piece) {
        const std::int64_t m = std::min(piece, blocks - done);
        // feed() reads from cursor_ without moving it; run_blocks() then advances it over the same
        // samples, ready for the next piece.
        ahead_->feed(cursor_, std::size_t(m * block_));
        det_.rt().run_blocks(int(m));
    }
}

// The gathered piece goes to the powers' thread, and the piece before it,
// its powers taken, runs.
void OnsetStream::hand_over()
{
    // The order matters: take() leaves the thread idle, as post() needs, and installs the powers
    // that run_lagged() uses; posting before running lets both work at once. post() copies the
    // pointers, so run_lagged() may re-aim cursor_, and the swap leaves the posted samples where
    // they are while next_ gets the buffers just run.
    if (in_flight_) ahead_->take();
    for (std::size_t k = 0; k < next_.size(); k++) cursor_[k] = next_[k].data();
    ahead_->post(cursor_, std::size_t(next_blocks_ * block_));
    if (in_flight_) run_lagged();
    std::swap(lagged_, next_);
    lag_blocks_ = next_blocks_;
    next_blocks_ = 0;
    in_flight_ = true;
}

// Runs the piece in flight, its powers taken.
void OnsetStream::run_lagged()
{
    for (std::size_t k = 0; k < lagged_.size(); k++) cursor_[k] = lagged_[k].data();
    det_.rt().run_blocks(int(lag_blocks_));
}

// Runs every block gathered or in flight.
void OnsetStream::flush()
{
    if (next_blocks_ > 0) hand_over();
    if (!in_flight_) return;
    ahead_->take();
    run_lagged();
    in_flight_ = false;
}

void OnsetStream::run(std::int64_t blocks)
{
    if (blocks <= 0) return;
    advance(blocks);
    take_reports();
}

void OnsetStream::push(std::span<const float *const> in, std::size_t n)
{
    if (!ok()) return;
    const std::size_t b = std::size_t(block_);
    auto source = [&](std::size_t k) { return k < in.size() ? in[k] : nullptr; };
    // With blocks of 64, 40 samples waiting and n = 100, 24 samples complete the block, one whole
    // block runs from the input and 12 wait.
    std::size_t i = 0;
    if (npending_ > 0) {  // complete the waiting block first
        std::size_t take = std::min(b - npending_, n);
        for (std::size_t k = 0; k < pending_.size(); k++) {
            const float *src = source(k);
            float *dst = pending_[k].data() + npending_;
            if (src) std::copy_n(src, take, dst);
            else std::fill_n(dst, take, 0.0f);
        }
        npending_ += take;
        i = take;
        if (npending_ < b) return;
        for (std::size_t k = 0; k < pending_.size(); k++) cursor_[k] = pending_[k].data();
        run(1);
        npending_ = 0;
    }
    // Whole blocks straight from the caller's samples.
    const std::size_t whole = (n - i) / b;
    // The caller's samples need to last only for this call: advance() either runs the blocks
    // before returning or copies them into next_.
    for (std::size_t k = 0; k < cursor_.size(); k++) cursor_[k] = source(k) ? source(k) + i : nullptr;
    run(std::int64_t(whole));
    i += whole * b;
    for (std::size_t k = 0; k < pending_.size(); k++) {
        const float *src = source(k);
        if (src) std::copy(src + i, src + n, pending_[k].begin());
        else std::fill_n(pending_[k].begin(), n - i, 0.0f);
    }
    npending_ = n - i;
}

void OnsetStream::silence(std::int64_t n)
{
    if (!ok() || n <= 0) return;
    const std::int64_t b = block_;
    std::int64_t i = 0;
    if (npending_ > 0) {
        std::int64_t take = std::min<std::int64_t>(b - std::int64_t(npending_), n);
        for (auto &p : pending_) std::fill_n(p.begin() + std::ptrdiff_t(npending_), take, 0.0f);
        npending_ += std::size_t(take);
        i = take;
        if (npending_ < std::size_t(b)) return;
        for (std::size_t k = 0; k < pending_.size(); k++) cursor_[k] = pending_[k].data();
        run(1);
        npending_ = 0;
    }
    std::fill(cursor_.begin(), cursor_.end(), nullptr);
    run((n - i) / b);
    npending_ = std::size_t((n - i) % b);
    for (auto &p : pending_) std::fill_n(p.begin(), npending_, 0.0f);
}

void OnsetStream::finish(std::int64_t past_end)
{
    if (!ok()) return;
    // When past_end covers the whole tail this is zero or negative, and silence() does nothing.
    silence(tail_samples() - past_end);
    if (npending_ > 0) silence(std::int64_t(block_) - std::int64_t(npending_));
    // With the powers in a thread, one piece may be in flight and another gathered, their reports
    // still to come.
    flush();
    take_reports();
}

std::int64_t OnsetStream::tail_samples() const
{
    return shape_.npoints + 6LL * shape_.hop + 2LL * block_;
}

void OnsetStream::take_reports()
{
    for (auto &r : det_.reports) {
        // With origin 10 s, raw time 1.5 s, lead-in 0.25 s and latency 20 ms, the report lands at
        // 11.23 s. The clamp keeps the subtractions from placing an early report before the first
        // sample.
        r.time = origin_ + r.time - lead_in_ - latency_ms_ / 1000.0;
        r.time = std::max(r.time, origin_);
        reports.push_back(std::move(r));
    }
    det_.reports.clear();
}

}  // namespace pbpipe
