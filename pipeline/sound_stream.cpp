#include "sound_stream.hpp"

#include <sndfile.h>

#include <algorithm>

namespace pbpipe {

SoundStream::~SoundStream()
{
    if (file_) sf_close(file_);
}

bool SoundStream::open(const std::string &path)
{
    SF_INFO info{};
    file_ = sf_open(path.c_str(), SFM_READ, &info);
    if (!file_) {
        error_ = sf_strerror(nullptr);
        return false;
    }
    if (info.samplerate <= 0 || info.channels <= 0) {
        error_ = "no audio in the file";
        return false;
    }
    sr_ = info.samplerate;
    channels_ = info.channels;
    frames_ = info.frames;
    return true;
}

bool SoundStream::seek(std::int64_t pos)
{
    if (pos == 0) return true;
    if (sf_seek(file_, sf_count_t(pos), SEEK_SET) >= 0) return true;
    // Formats that cannot seek: skip by reading.
    std::vector<std::vector<float>> scratch(1);
    std::int64_t left = pos;
    while (left > 0) {
        std::int64_t got = read(std::min<std::int64_t>(left, 65536), {0}, scratch);
        if (got <= 0) return false;
        left -= got;
    }
    return true;
}

std::int64_t SoundStream::read(std::int64_t n, const std::vector<int> &pick,
                               std::vector<std::vector<float>> &out)
{
    interleaved_.resize(std::size_t(n * channels_));
    sf_count_t got = sf_readf_float(file_, interleaved_.data(), sf_count_t(n));
    if (got < 0) got = 0;
    out.resize(pick.size());
    for (std::size_t k = 0; k < pick.size(); k++) {
        auto &v = out[k];
        v.resize(std::size_t(n));
        if (channels_ == 1) {
            std::copy_n(interleaved_.data(), got, v.data());
        } else {
            const float *src = interleaved_.data() + pick[k];
            for (sf_count_t i = 0; i < got; i++) v[std::size_t(i)] = src[i * channels_];
        }
        std::fill(v.begin() + got, v.end(), 0.0f);
    }
    return got;
}

}  // namespace pbpipe
