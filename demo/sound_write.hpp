// Sound files of the demo's generators, written whole or not at all.
#ifndef DEMO_SOUND_WRITE_HPP
#define DEMO_SOUND_WRITE_HPP

#include <string>
#include <vector>

namespace pbdemo {

// Writes interleaved samples (channels per frame) as a WAV file of sample
// format (SF_FORMAT_PCM_16, SF_FORMAT_PCM_24, ...) at rate, through a
// temporary file beside path that replaces it only once every write, the
// header and the flush to disk have succeeded.  clip: samples beyond full
// scale are clipped (libsndfile's clipping conversion, which also scales by
// 2^(bits-1)); else its plain conversion.  False with err "PATH: reason".
bool write_wav(const std::string &path, const std::vector<float> &samples, int channels,
               int rate, int format, bool clip, std::string &err);

// Writes text the same way; false with err "PATH: reason".
bool write_text(const std::string &path, const std::string &text, std::string &err);

}  // namespace pbdemo

#endif
