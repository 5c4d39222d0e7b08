/*
 * Sends libsndfile's output to the descriptor of a SafeWriter, records write and close failures on
 * that writer, and lets commit() give the final verdict. Text goes through write_file() instead.
 */
#include "sound_write.hpp"

#include "common/safe_write.hpp"

#include <sndfile.h>

#include <cerrno>
#include <cstring>

namespace pbdemo {

bool write_wav(const std::string &path, const std::vector<float> &samples, int channels,
               int rate, int format, bool clip, std::string &err)
{
    pbfile::SafeWriter out;
    if (!out.open(path)) {
        err = path + ": " + out.error();
        return false;
    }
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = channels;
    info.format = SF_FORMAT_WAV | format;
    // SF_FALSE keeps sf_close from closing the descriptor, which belongs to the writer.
    SNDFILE *f = sf_open_fd(out.fd(), SFM_WRITE, &info, SF_FALSE);
    if (!f) {
        err = path + ": " + sf_strerror(nullptr);
        return false;
    }
    if (clip) sf_command(f, SFC_SET_CLIPPING, nullptr, SF_TRUE);
    // An incomplete last frame is dropped: 7 samples in 2 channels give 3 frames. channels must
    // not be 0.
    const sf_count_t frames = sf_count_t(samples.size() / std::size_t(channels));
    // Cleared so that an errno left by an earlier call is not reported as the reason.
    errno = 0;
    if (sf_writef_float(f, samples.data(), frames) != frames)
        out.fail(errno ? std::strerror(errno) : sf_strerror(f));
    // sf_close writes the final header: its failure is the file's too.
    errno = 0;
    if (int rc = sf_close(f); rc != 0) out.fail(errno ? std::strerror(errno) : sf_error_number(rc));
    if (!out.commit()) {
        err = path + ": " + out.error();
        return false;
    }
    return true;
}

bool write_text(const std::string &path, const std::string &text, std::string &err)
{
    if (pbfile::write_file(path, text, err)) return true;
    err = path + ": " + err;
    return false;
}

}  // namespace pbdemo
