/*
 * Works on two buffers in turn, so that the caller can fill one while the thread filters the
 * other. gather() appends chunks to the first, post() hands it over and swaps the roles, and
 * take() waits for filter() and returns views of its results.
 */
#include "bands_ahead.hpp"

#include <algorithm>

namespace pbpipe {

BandsAhead::BandsAhead(OnsetStage &stage) : stage_(stage) {}

void BandsAhead::gather(std::span<const float *const> channels, std::size_t n)
{
    Buffer &b = buf_[gathering_];
    b.samples.resize(channels.size());
    for (std::size_t c = 0; c < channels.size(); c++) {
        if (b.samples[c].size() < b.n + n) b.samples[c].resize(b.n + n);  // to the longest piece, once
        std::copy_n(channels[c], n, b.samples[c].begin() + std::ptrdiff_t(b.n));
    }
    b.n += n;
    // Ends are running totals: chunks of 100 and 50 samples give 100 and 150, which filter() reads
    // back as 0 to 100 and 100 to 150.
    b.chunk_ends.push_back(b.n);
}

void BandsAhead::post()
{
    // The thread is idle: the last piece was taken.
    Buffer &b = buf_[gathering_];
    // Sized before the thread starts, since filter() writes through a bare pointer and doesn't
    // grow it.
    if (b.energies.size() < b.n) b.energies.resize(b.n);  // room for a frame per sample
    filtering_ = gathering_;
    thread_.post();
    in_flight_ = true;
    gathering_ ^= 1;
    buf_[gathering_].n = 0;
    buf_[gathering_].chunk_ends.clear();
}

BandsAhead::Piece BandsAhead::take()
{
    thread_.wait();
    in_flight_ = false;
    const Buffer &b = buf_[filtering_];
    return {b.energies, b.chunk_frames};
}

void BandsAhead::filter()
{
    Buffer &b = buf_[filtering_];
    const int nch = int(b.samples.size());
    at_.resize(std::size_t(nch));
    b.chunk_frames.clear();
    std::size_t from = 0;
    int frames = 0;
    for (std::size_t end : b.chunk_ends) {
        for (int c = 0; c < nch; c++) at_[std::size_t(c)] = b.samples[std::size_t(c)].data() + from;
        const int f = stage_.filter(at_.data(), nch, end - from, b.energies.data() + frames);
        b.chunk_frames.push_back(f);
        frames += f;
        from = end;
    }
}

}  // namespace pbpipe
