// Sound files the command-line tests write for their cases: float WAV,
// frames of interleaved channels.
#ifndef TESTS_CLI_SOUND_FILES_HPP
#define TESTS_CLI_SOUND_FILES_HPP

#include <sndfile.h>

#include <string>
#include <vector>

namespace pbtest {

// False when the file cannot be opened for writing.
inline bool write_float_wav(const std::string &path, int sr, int channels,
                            const std::vector<float> &interleaved)
{
    SF_INFO info{};
    info.samplerate = sr;
    info.channels = channels;
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    SNDFILE *f = sf_open(path.c_str(), SFM_WRITE, &info);
    if (!f) return false;
    sf_writef_float(f, interleaved.data(), sf_count_t(interleaved.size() / std::size_t(channels)));
    sf_close(f);
    return true;
}

}  // namespace pbtest

#endif
