#include "sound_stream.hpp"

#include <sndfile.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace pbpipe {

std::string sound_error_text(SNDFILE *f)
{
    std::string m = sf_strerror(f);
    const std::string prefix = "System error : ";
    if (m.rfind(prefix, 0) == 0) m.erase(0, prefix.size());
    while (!m.empty() && (m.back() == '.' || m.back() == ' ')) m.pop_back();
    return m;
}

std::string sound_open_error(const std::string &path)
{
    std::string sf = sound_error_text(nullptr);
    if (path == "-") return "standard input: " + sf;
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return "no such file";
        return std::strerror(errno);
    }
    if (S_ISDIR(st.st_mode)) return "is a folder, not a sound file";
    if (access(path.c_str(), R_OK) != 0) return "cannot read it: " + std::string(std::strerror(errno));
    if (st.st_size == 0) return "the file is empty, not a sound file";
    if (sf == "Format not recognised")
        return "not a sound file, or in a format libsndfile does not read";
    return "not a readable sound file (" + sf + ")";
}

SoundStream::~SoundStream()
{
    if (file_) sf_close(file_);
}

namespace {

// Copies standard input, to its end, into an unlinked temporary file and
// returns its descriptor at offset 0; -1 with err set on failure.  A pipe
// cannot seek, and libsndfile needs to for compressed formats (Ogg, FLAC,
// MP3: their length, or their metadata, come from seeking), so a pipe is
// held in full before it is read; a regular file redirected to standard
// input is read as it is.
int spool_stdin(std::string &err)
{
    const char *dir = std::getenv("TMPDIR");
    std::string tmpl = std::string(dir && *dir ? dir : "/tmp") + "/patchbay-stdin-XXXXXX";
    int fd = mkstemp(tmpl.data());
    if (fd < 0) {
        err = "standard input: cannot make a temporary file in " + tmpl.substr(0, tmpl.rfind('/')) +
              ": " + std::strerror(errno);
        return -1;
    }
    unlink(tmpl.c_str());
    std::vector<char> buf(1 << 16);
    for (;;) {
        ssize_t got = ::read(0, buf.data(), buf.size());
        if (got == 0) break;
        if (got < 0) {
            err = std::string("standard input: ") + std::strerror(errno);
            close(fd);
            return -1;
        }
        for (ssize_t off = 0; off < got;) {
            ssize_t put = ::write(fd, buf.data() + off, std::size_t(got - off));
            if (put < 0) {
                err = "standard input: cannot hold it in a temporary file: " +
                      std::string(std::strerror(errno));
                close(fd);
                return -1;
            }
            off += put;
        }
    }
    lseek(fd, 0, SEEK_SET);
    return fd;
}

}  // namespace

bool SoundStream::open(const std::string &path)
{
    SF_INFO info{};
    struct stat st;
    if (path == "-" && fstat(0, &st) == 0 && !S_ISREG(st.st_mode)) {
        int fd = spool_stdin(error_);
        if (fd < 0) return false;
        file_ = sf_open_fd(fd, SFM_READ, &info, SF_TRUE);
        if (!file_) close(fd);
    } else {
        file_ = sf_open(path.c_str(), SFM_READ, &info);
    }
    if (!file_) {
        error_ = sound_open_error(path);
        return false;
    }
    if (info.samplerate <= 0 || info.channels <= 0) {
        error_ = "no audio in the file";
        return false;
    }
    // A header declaring hundreds of MHz is a damaged file, and windows
    // and tails set in time would grow to millions of samples with it.
    if (info.samplerate > max_sample_rate) {
        error_ = "the file says its sample rate is " + std::to_string(info.samplerate) +
                 " Hz; at most " + std::to_string(max_sample_rate) + " Hz is analysed";
        return false;
    }
    sr_ = info.samplerate;
    channels_ = info.channels;
    // A length that is not known, or not believable (some decoders give
    // nearly 2^63), is taken as "to the end of the data": a count large
    // enough for any file and small enough that adding a tail or a
    // preroll to it cannot overflow.
    frames_ = info.frames >= 0 && info.frames < unknown_length ? info.frames : unknown_length;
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
    out.resize(pick.size());
    if (channels_ == 1 && pick.size() == 1) {  // straight into place
        auto &v = out[0];
        v.resize(std::size_t(n));
        sf_count_t got = sf_readf_float(file_, v.data(), sf_count_t(n));
        if (got < 0) got = 0;
        std::fill(v.begin() + got, v.end(), 0.0f);
        return got;
    }
    interleaved_.resize(std::size_t(n * channels_));
    sf_count_t got = sf_readf_float(file_, interleaved_.data(), sf_count_t(n));
    if (got < 0) got = 0;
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
