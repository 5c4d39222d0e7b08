/*
 * Carries audio from the process callback to disk through a ring with one producer, add(), and one
 * consumer, the writer thread. head_ and tail_ are running frame counts that never wrap; only
 * their remainder by capacity_ is a position, so head_ - tail_ is the backlog. close() has the
 * thread empty the ring before the file is closed, so add() must have stopped by then for its last
 * frames to be kept.
 */
#include "recording.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>

namespace pbcli {

std::string Recording::open(const std::string &path, int sr, int nchannels, double ring_seconds)
{
    SF_INFO info{};
    info.samplerate = sr;
    info.channels = nchannels;
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    file_ = sf_open(path.c_str(), SFM_WRITE, &info);
    if (!file_) return sf_strerror(nullptr);
    // The header follows each write, so that the file holds what was heard
    // up to the last write however the program ends.
    sf_command(file_, SFC_SET_UPDATE_HEADER_AUTO, nullptr, SF_TRUE);
    path_ = path;
    sr_ = sr;
    nch_ = nchannels;
    // 2 s at 48000 Hz give 96000 frames; the minimum of 1 keeps the remainders by capacity_
    // defined.
    capacity_ = std::max<std::int64_t>(std::llround(ring_seconds * sr), 1);
    ring_.assign(std::size_t(capacity_) * std::size_t(nch_), 0.0f);  // touched now, not in the callback
    // Started last, because the thread uses the file and the ring without a lock.
    writer_ = std::thread([this] { write_loop(); });
    return "";
}

void Recording::add(const float *const *channels, int n)
{
    if (stopped_at_.load(std::memory_order_relaxed) >= 0 || n <= 0) return;
    const std::int64_t h = head_.load(std::memory_order_relaxed);
    // The acquire pairs with the release in write_some(), so a slot is reused only after the
    // writer is done with it.
    if (h + n - tail_.load(std::memory_order_acquire) > capacity_) {
        stopped_at_.store(h, std::memory_order_relaxed);
        return;
    }
    // In at most two runs: up to the ring's end, then from its start.
    for (int done = 0; done < n;) {
        // With capacity 1000, h 900 and n 256, the runs are 100 frames at 900 and 156 at 0.
        const std::int64_t at = (h + done) % capacity_;
        const int m = int(std::min<std::int64_t>(n - done, capacity_ - at));
        float *to = ring_.data() + std::size_t(at) * std::size_t(nch_);
        for (int c = 0; c < nch_; c++) {
            const float *from = channels[c];
            for (int i = 0; i < m; i++) to[std::size_t(i * nch_ + c)] = from ? from[done + i] : 0.0f;
        }
        done += m;
    }
    head_.store(h + n, std::memory_order_release);
}

bool Recording::write_some()
{
    const std::int64_t t = tail_.load(std::memory_order_relaxed);
    const std::int64_t h = head_.load(std::memory_order_acquire);
    if (h == t) return false;
    const std::int64_t at = t % capacity_;
    const std::int64_t m = std::min(h - t, capacity_ - at);
    // After an error frames are dropped but tail_ still advances; otherwise the last loop of
    // write_loop() would never end.
    if (write_error_.empty()) {
        const sf_count_t put = sf_writef_float(file_, ring_.data() + at * nch_, m);
        written_ += put;
        if (put != m) write_error_ = sf_strerror(file_);
    }
    tail_.store(t + m, std::memory_order_release);
    return true;
}

void Recording::write_loop()
{
    while (!quit_.load(std::memory_order_acquire))
        if (!write_some()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    while (write_some()) {
    }
}

std::string Recording::close()
{
    // A second call, such as the destructor's after an explicit close(), ends here.
    if (!file_) return "";
    quit_.store(true, std::memory_order_release);
    if (writer_.joinable()) writer_.join();
    if (sf_close(file_) != 0 && write_error_.empty()) write_error_ = "cannot close it";
    file_ = nullptr;
    std::string why = write_error_;
    // The head count at the refused run is also the number of frames accepted before it: 96000 at
    // 48000 Hz reads 2.000 s.
    if (const std::int64_t at = stopped_at_.load(); at >= 0) {
        char buf[160];
        std::snprintf(buf, sizeof buf,
                      "the disk fell behind: the recording stops after %.3f s, %lld frames",
                      double(at) / sr_, (long long)at);
        why = why.empty() ? buf : why + "; " + buf;
    }
    return why;
}

}  // namespace pbcli
