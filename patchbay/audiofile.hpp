// Whole-file audio reading and float WAV writing through libsndfile, for
// `patchbay run` (feeding inlets from files, recording outlets) and anything
// else that needs a file's samples in memory.
#ifndef PATCHBAY_AUDIOFILE_HPP
#define PATCHBAY_AUDIOFILE_HPP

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

// A mono 32-bit float WAV file written block by block.
class WavWriter {
  public:
    WavWriter() = default;
    ~WavWriter();
    WavWriter(const WavWriter &) = delete;
    WavWriter &operator=(const WavWriter &) = delete;

    bool open(const std::string &path, int sample_rate, std::string &err);
    void write(const float *samples, int n);
    void close();

  private:
    SNDFILE *file_ = nullptr;
};

}  // namespace pbcli

#endif
