#include "audiofile.hpp"

#include <sndfile.h>

namespace pbcli {

bool read_audio_channel(const std::string &path, int channel,
                        AudioChannel &out, std::string &err)
{
    SF_INFO info{};
    SNDFILE *f = sf_open(path.c_str(), SFM_READ, &info);
    if (!f) {
        err = "cannot read " + path + ": " + sf_strerror(nullptr);
        return false;
    }
    if (channel < 0 || channel >= info.channels) {
        err = path + " has " + std::to_string(info.channels) +
              " channel(s), no channel " + std::to_string(channel);
        sf_close(f);
        return false;
    }
    out.sample_rate = info.samplerate;
    out.channels = info.channels;
    out.samples.clear();
    // Read in chunks: frame counts of some formats are only estimates.
    const sf_count_t chunk = 4096;
    std::vector<float> buf(static_cast<std::size_t>(chunk * info.channels));
    for (;;) {
        sf_count_t got = sf_readf_float(f, buf.data(), chunk);
        if (got <= 0) break;
        for (sf_count_t i = 0; i < got; i++)
            out.samples.push_back(
                buf[static_cast<std::size_t>(i * info.channels + channel)]);
    }
    sf_close(f);
    return true;
}

WavWriter::~WavWriter() { close(); }

bool WavWriter::open(const std::string &path, int sample_rate,
                     std::string &err)
{
    close();
    SF_INFO info{};
    info.samplerate = sample_rate;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    file_ = sf_open(path.c_str(), SFM_WRITE, &info);
    if (!file_) {
        err = "cannot write " + path + ": " + sf_strerror(nullptr);
        return false;
    }
    return true;
}

void WavWriter::write(const float *samples, int n)
{
    if (file_ && n > 0) sf_writef_float(file_, samples, n);
}

void WavWriter::close()
{
    if (file_) sf_close(file_);
    file_ = nullptr;
}

}  // namespace pbcli
