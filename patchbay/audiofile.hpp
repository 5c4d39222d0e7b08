// Whole-file audio reading and float WAV writing through libsndfile, for
// `patchbay run` (feeding inlets from files, recording outlets) and anything
// else that needs a file's samples in memory.
#ifndef PATCHBAY_AUDIOFILE_HPP
#define PATCHBAY_AUDIOFILE_HPP

#include "common/safe_write.hpp"

#include <string>
#include <vector>

typedef struct sf_private_tag SNDFILE;

namespace pbcli {

// One channel of an audio file, as floats in [-1, 1] for integer formats.
struct AudioChannel {
    std::vector<float> samples;
    int sample_rate = 0;  // Hz
    int channels = 0;     // channels the file has
};

// Reads channel (from 0) of path into out.  False with a readable reason in
// err when the file cannot be read or has no such channel.
bool read_audio_channel(const std::string &path, int channel,
                        AudioChannel &out, std::string &err);

// A mono 32-bit float WAV file written block by block, whole or not at all:
// the samples go to a temporary file beside the target, which replaces it
// only when close() finds every write, the header and the flush to disk
// succeeded.  A failed write is kept as the file's error; later writes are
// dropped.
class WavWriter {
  public:
    WavWriter() = default;
    ~WavWriter();  // abandons a file not closed
    WavWriter(const WavWriter &) = delete;
    WavWriter &operator=(const WavWriter &) = delete;

    bool open(const std::string &path, int sample_rate, std::string &err);
    // False once a write has failed (see error()).
    bool write(const float *samples, int n);
    // Finishes the file; false with error() set if anything failed.
    bool close();
    bool failed() const { return !error_.empty(); }
    // "PATH: reason" of the first failure.
    const std::string &error() const { return error_; }

  private:
    SNDFILE *file_ = nullptr;
    pbfile::SafeWriter out_;
    std::string path_, error_;
};

}  // namespace pbcli

#endif
