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
        thread_.emplace([this] {
            append(posted_, posted_n_);
            compute(rows_[filling_], done_frames_);
        });
}

PowersAhead::~PowersAhead()
{
    thread_.reset();  // joined before the plan it computes with goes
    if (x_->ahead == &ahead_) x_->ahead = nullptr;
    dudi_plan_free(plan_, release);
}

// Frame k (counting from the next one) covers held samples
// [k * hop, k * hop + npoints).
void PowersAhead::append(std::span<const float *const> in, std::size_t n)
{
    const std::size_t keep = std::size_t(held_);
    for (std::size_t i = 0; i < held_samples_.size(); i++) {
        std::vector<float> &h = held_samples_[i];
        if (h.size() < keep + n) h.resize(keep + n);  // grows to the longest piece once
        const float *src = i < in.size() ? in[i] : nullptr;
        if (src) std::copy_n(src, n, h.begin() + std::ptrdiff_t(keep));
        else std::fill_n(h.begin() + std::ptrdiff_t(keep), n, 0.0f);
    }
    held_ += std::int64_t(n);
}

// The powers of every frame the held samples complete, into rows; the
// samples before the next frame's start are let go.
void PowersAhead::compute(std::vector<float> &rows, std::int64_t &frames)
{
    frames = held_ >= npoints_ ? 1 + (held_ - npoints_) / hop_ : 0;
    const std::size_t row = std::size_t(ninputs_) * std::size_t(nfilters_);
    if (rows.size() < std::size_t(frames) * row) rows.resize(std::size_t(frames) * row);
    windows_.resize(std::size_t(batch_frames * ninputs_));
    for (std::int64_t k0 = 0; k0 < frames; k0 += batch_frames) {
        const int m = int(std::min<std::int64_t>(batch_frames, frames - k0));
        for (int k = 0; k < m; k++)
            for (int i = 0; i < ninputs_; i++)
                windows_[std::size_t(k * ninputs_ + i)] =
                    held_samples_[std::size_t(i)].data() + (k0 + k) * hop_;
        dudi_bank_powers_many(&bank_, nfilters_, windows_.data(), m * ninputs_,
                              rows.data() + std::size_t(k0) * row);
    }
    const std::int64_t drop = frames * hop_;
    for (auto &h : held_samples_)
        std::copy(h.begin() + std::ptrdiff_t(drop), h.begin() + std::ptrdiff_t(held_), h.begin());
    held_ -= drop;
}

void PowersAhead::install(std::vector<float> &rows, std::int64_t frames)
{
    ahead_.powers = rows.data();
    ahead_.nrows = int(frames);
    ahead_.next = 0;
}

void PowersAhead::feed(std::span<const float *const> in, std::size_t n)
{
    append(in, n);
    std::int64_t frames;
    compute(rows_[filling_], frames);
    install(rows_[filling_], frames);
}

void PowersAhead::post(std::span<const float *const> in, std::size_t n)
{
    // The thread is idle: the last piece was taken.  It copies the samples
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
