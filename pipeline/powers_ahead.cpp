#include "powers_ahead.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace pbpipe {

namespace {

void *zeroed(size_t n) { return std::calloc(1, n ? n : 1); }
void release(void *p, size_t) { std::free(p); }

// Frames whose powers one call of the engine computes: enough to fill its
// lanes several times over.
constexpr int batch_frames = 64;

}  // namespace

PowersAhead::PowersAhead(dudi_object *x, bool threaded)
    : x_(x), npoints_(x->npoints), hop_(x->hop), ninputs_(x->ninputs), nfilters_(x->nfilters),
      held_samples_(std::size_t(x->ninputs))
{
    const dudi_filterbank *bank = x->filterbank;
    // A plan of this object's own: the engines' scratch belongs to their
    // plan, and this one may run beside the plug-in's.
    plan_ = dudi_plan_new(bank->filters, bank->nfilters, bank->npoints, zeroed);
    bank_.nfilters = bank->nfilters;
    bank_.npoints = bank->npoints;
    bank_.filters = bank->filters;
    bank_.plan = plan_;
    x_->ahead = &ahead_;
    if (threaded)
        thread_.emplace([this] { absorb(posted_, posted_n_, rows_[filling_], done_frames_); });
}

PowersAhead::~PowersAhead()
{
    thread_.reset();  // joined before the plan it computes with goes
    if (x_->ahead == &ahead_) x_->ahead = nullptr;
    dudi_plan_free(plan_, release);
}

// Frame k (counting from the next one) covers samples [k * hop,
// k * hop + npoints) of the held samples followed by the n new ones.  The
// frames that start among the held samples are read from there, with as
// many new samples appended as they reach (at most npoints); the others
// straight from in.  The samples from the next frame's start on are held
// for the next call.
void PowersAhead::absorb(std::span<const float *const> in, std::size_t n, std::vector<float> &rows,
                         std::int64_t &frames)
{
    const std::int64_t before = held_, total = held_ + std::int64_t(n);
    frames = total >= npoints_ ? 1 + (total - npoints_) / hop_ : 0;
    const std::size_t joined = std::min(n, std::size_t(npoints_));
    auto source = [&](std::size_t i) { return i < in.size() ? in[i] : nullptr; };
    for (std::size_t i = 0; i < held_samples_.size(); i++) {
        std::vector<float> &h = held_samples_[i];
        if (h.size() < std::size_t(before) + joined) h.resize(std::size_t(before) + joined);
        const float *src = source(i);
        float *to = h.data() + before;
        if (src) std::copy_n(src, joined, to);
        else std::fill_n(to, joined, 0.0f);
    }
    if (frames > 0 && silence_.size() < std::size_t(npoints_)) silence_.assign(std::size_t(npoints_), 0.0f);
    const std::size_t row = std::size_t(ninputs_) * std::size_t(nfilters_);
    if (rows.size() < std::size_t(frames) * row) rows.resize(std::size_t(frames) * row);
    windows_.resize(std::size_t(batch_frames * ninputs_));
    for (std::int64_t k0 = 0; k0 < frames; k0 += batch_frames) {
        const int m = int(std::min<std::int64_t>(batch_frames, frames - k0));
        for (int k = 0; k < m; k++) {
            const std::int64_t start = (k0 + k) * hop_;
            for (int i = 0; i < ninputs_; i++) {
                const float *src = source(std::size_t(i));
                windows_[std::size_t(k * ninputs_ + i)] =
                    start < before ? held_samples_[std::size_t(i)].data() + start
                    : src          ? src + (start - before)
                                   : silence_.data();
            }
        }
        dudi_bank_powers_many(&bank_, nfilters_, windows_.data(), m * ninputs_,
                              rows.data() + std::size_t(k0) * row);
    }
    const std::int64_t keep_from = frames * hop_;
    held_ = total - keep_from;
    for (std::size_t i = 0; i < held_samples_.size(); i++) {
        std::vector<float> &h = held_samples_[i];
        if (keep_from < before) {
            // Every new sample is among the held ones (n < npoints here).
            std::copy(h.begin() + std::ptrdiff_t(keep_from), h.begin() + std::ptrdiff_t(total),
                      h.begin());
        } else if (const float *src = source(i)) {
            std::copy_n(src + (keep_from - before), held_, h.begin());
        } else {
            std::fill_n(h.begin(), held_, 0.0f);
        }
    }
}

void PowersAhead::install(std::vector<float> &rows, std::int64_t frames)
{
    ahead_.powers = rows.data();
    ahead_.nrows = int(frames);
    ahead_.next = 0;
}

void PowersAhead::feed(std::span<const float *const> in, std::size_t n)
{
    std::int64_t frames;
    absorb(in, n, rows_[filling_], frames);
    install(rows_[filling_], frames);
}

void PowersAhead::post(std::span<const float *const> in, std::size_t n)
{
    // The thread is idle: the last piece was taken.  It reads the samples
    // itself, off the caller's thread.
    posted_.assign(in.begin(), in.end());
    posted_n_ = n;
    thread_->post();
}

void PowersAhead::take()
{
    thread_->wait();
    install(rows_[filling_], done_frames_);
    filling_ ^= 1;  // the detector takes from this one until the next take()
}

}  // namespace pbpipe
