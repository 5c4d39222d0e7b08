/*
 * Loads one channel of a sound file into memory and writes mono float WAV files through
 * libsndfile. The reader checks the channel against the header, then picks that channel out of
 * interleaved chunks. The writer lends libsndfile a descriptor that stays with out_, so the calls
 * go open, write, close. The first failed write or close is kept in error_ and passed to out_, and
 * the commit comes last.
 */
#include "audiofile.hpp"

#include "pipeline/sound_stream.hpp"

#include <sndfile.h>

#include <cerrno>
#include <cstring>

namespace pbcli {

using pbpipe::sound_error_text;
using pbpipe::sound_open_error;

bool read_audio_channel(const std::string &path, int channel,
                        AudioChannel &out, std::string &err)
{
    SF_INFO info{};
    SNDFILE *f = sf_open(path.c_str(), SFM_READ, &info);
    if (!f) {
        err = path + ": " + sound_open_error(path);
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
    // Frames are interleaved: in a stereo file channel 1 of frame 3 is at 3 * 2 + 1 = 7.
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

WavWriter::~WavWriter()
{
    // out_ is destroyed after this body, so its descriptor is still there for sf_close; nothing is
    // committed.
    if (file_) sf_close(file_);
}

bool WavWriter::open(const std::string &path, int sample_rate, std::string &err)
{
    if (file_) sf_close(file_);
    file_ = nullptr;
    path_ = path;
    error_.clear();
    if (!out_.open(path)) {
        err = "cannot write " + path + ": " + out_.error();
        return false;
    }
    SF_INFO info{};
    info.samplerate = sample_rate;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    // SF_FALSE keeps sf_close from closing the descriptor, which out_ owns and still holds at the
    // commit.
    file_ = sf_open_fd(out_.fd(), SFM_WRITE, &info, SF_FALSE);
    if (!file_) {
        err = "cannot write " + path + ": " + sound_error_text(nullptr);
        out_.abandon();
        return false;
    }
    return true;
}

bool WavWriter::write(const float *samples, int n)
{
    if (!file_ || failed()) return false;
    // Cleared so that an older errno is not taken for this write's reason; if it stays 0,
    // libsndfile's own text is used.
    errno = 0;
    if (n > 0 && sf_writef_float(file_, samples, n) != n) {
        std::string why = errno ? std::strerror(errno) : sound_error_text(file_);
        error_ = path_ + ": " + why;
        out_.fail(why);
        return false;
    }
    return true;
}

bool WavWriter::close()
{
    // A second close gives the first one's result again.
    if (!file_) return !failed();
    // sf_close writes the final header; its failure is the file's too.
    int rc = sf_close(file_);
    file_ = nullptr;
    if (rc != 0 && !failed()) {
        error_ = path_ + ": " + sf_error_number(rc);
        out_.fail(sf_error_number(rc));
    }
    if (!out_.commit() && !failed()) error_ = path_ + ": " + out_.error();
    return !failed();
}

}  // namespace pbcli
