// A forward-only reader of audio files in chunks, for analysing files of any
// length without holding them in memory.  Reads every format libsndfile
// reads, as floats, one vector per selected channel.  16-, 24- and 32-bit
// PCM in the common uncompressed containers is read as integers and
// converted here, several samples at a time, to the floats libsndfile
// would give.
#ifndef PIPELINE_SOUND_STREAM_HPP
#define PIPELINE_SOUND_STREAM_HPP

#include <cstdint>
#include <string>
#include <vector>

typedef struct sf_private_tag SNDFILE;

namespace pbpipe {

// Why path could not be opened as a sound file, in a reader's words: no
// such file, a folder, no permission, or not a format libsndfile reads (with
// libsndfile's reason).  Call right after the failed sf_open.
std::string sound_open_error(const std::string &path);
// libsndfile's message for f (null: the last failed open) without its
// "System error : " prefix and final full stop.
std::string sound_error_text(SNDFILE *f);

class SoundStream {
  public:
    SoundStream() = default;
    ~SoundStream();
    SoundStream(const SoundStream &) = delete;
    SoundStream &operator=(const SoundStream &) = delete;

    // Opens path; false with error() set on failure.
    bool open(const std::string &path);
    const std::string &error() const { return error_; }

    int sample_rate() const { return sr_; }
    int channels() const { return channels_; }
    // The length in frames; unknown_length when the file does not say
    // (or says something unbelievable): reading then ends with the data.
    std::int64_t frames() const { return frames_; }
    // True when every sample read is a finite number by construction (an
    // integer format read as integers): no inf or NaN to look for.
    bool finite_samples() const { return ints_ != Ints::none; }

    // How the samples are read: as floats, or as 16- or 32-bit integers.
    enum class Ints { none, i16, i32 };
    static constexpr std::int64_t unknown_length = std::int64_t(1) << 60;
    // Files declaring a higher rate are refused (as `patchbay run --sr`).
    static constexpr int max_sample_rate = 10000000;  // Hz

    // Moves to frame pos (from the start); false if the file cannot seek.
    bool seek(std::int64_t pos);
    // Reads up to n frames of the channels in pick (indices from 0) into
    // out[k] (resized to n, zero beyond what was read).  Returns the number
    // of frames read, 0 at the end.
    std::int64_t read(std::int64_t n, const std::vector<int> &pick,
                      std::vector<std::vector<float>> &out);

  private:
    SNDFILE *file_ = nullptr;
    int sr_ = 0, channels_ = 0;
    std::int64_t frames_ = 0;
    Ints ints_ = Ints::none;
    std::vector<float> interleaved_;     // floats read, interleaved
    std::vector<std::int16_t> shorts_;   // Ints::i16: the frames read, interleaved
    std::vector<std::int32_t> ints32_;   // Ints::i32: likewise
    std::string error_;
};

}  // namespace pbpipe

#endif
