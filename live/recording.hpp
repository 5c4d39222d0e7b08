// listen --record: the audio the pipeline analysed, kept in a float WAV
// file.  The process callback copies each run of samples into a ring
// without locks or allocation; a thread of its own writes the ring to the
// file.  Nothing is skipped: when the ring has no room for a run (the disk
// fell behind by more than the ring holds), the recording stops there,
// whole up to that frame, and close() says so.
#ifndef LIVE_RECORDING_HPP
#define LIVE_RECORDING_HPP

#include <sndfile.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace pbcli {

class Recording {
  public:
    Recording() = default;
    Recording(const Recording &) = delete;
    Recording &operator=(const Recording &) = delete;
    ~Recording() { close(); }

    // Creates the file and starts the writer; the reason on failure.
    std::string open(const std::string &path, int sr, int nchannels, double ring_seconds);
    bool is_open() const { return file_ != nullptr; }

    // The callback: n frames of each channel (null: silence), all of them
    // or, when the ring has no room for them, none and none after.
    void add(const float *const *channels, int n);

    // Writes what is left and closes the file; "" or what went wrong.
    std::string close();

    std::int64_t frames() const { return written_; }  // after close()
    // Frames added and not yet written.
    std::int64_t pending() const
    {
        return head_.load(std::memory_order_acquire) - tail_.load(std::memory_order_acquire);
    }

  private:
    void write_loop();
    bool write_some();  // false when there was nothing to write

    SNDFILE *file_ = nullptr;
    std::string path_;
    int sr_ = 0, nch_ = 0;
    std::vector<float> ring_;  // interleaved frames
    std::int64_t capacity_ = 0;  // frames
    alignas(64) std::atomic<std::int64_t> head_{0};  // frames added
    alignas(64) std::atomic<std::int64_t> tail_{0};  // frames written
    std::atomic<std::int64_t> stopped_at_{-1};       // the frame the ring overflowed at
    std::atomic<bool> quit_{false};
    std::thread writer_;
    std::int64_t written_ = 0;
    std::string write_error_;  // the writer's, read after it is joined
};

}  // namespace pbcli

#endif
