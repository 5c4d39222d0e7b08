#include "sound_stream.hpp"

#include <sndfile.h>

#include <sys/stat.h>
#include <unistd.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

// Integer samples to floats as libsndfile scales them: 16-bit values by
// 1/32768, 24- and 32-bit ones (read as 32-bit, the value in the top bits)
// by 1/2^31.  Both scales are powers of two, so each float is the integer
// rounded to float and scaled exactly, however many are done at once.
constexpr float short_scale = 1.0f / 32768.0f;
constexpr float int_scale = 1.0f / 2147483648.0f;

void to_floats(const std::int16_t *src, std::size_t n, float *dst)
{
    std::size_t i = 0;
#if defined(__SSE2__)
    const __m128 scale = _mm_set1_ps(short_scale);
    for (; i + 8 <= n; i += 8) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i *>(src + i));
        // Each 16-bit value into the high half of a 32-bit lane, then
        // shifted down with its sign.
        const __m128i lo = _mm_srai_epi32(_mm_unpacklo_epi16(x, x), 16);
        const __m128i hi = _mm_srai_epi32(_mm_unpackhi_epi16(x, x), 16);
        _mm_storeu_ps(dst + i, _mm_mul_ps(_mm_cvtepi32_ps(lo), scale));
        _mm_storeu_ps(dst + i + 4, _mm_mul_ps(_mm_cvtepi32_ps(hi), scale));
    }
#endif
    for (; i < n; i++) dst[i] = float(src[i]) * short_scale;
}

void to_floats(const std::int32_t *src, std::size_t n, float *dst)
{
    std::size_t i = 0;
#if defined(__SSE2__)
    const __m128 scale = _mm_set1_ps(int_scale);
    for (; i + 4 <= n; i += 4) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i *>(src + i));
        _mm_storeu_ps(dst + i, _mm_mul_ps(_mm_cvtepi32_ps(x), scale));
    }
#endif
    for (; i < n; i++) dst[i] = float(src[i]) * int_scale;
}

float to_float(std::int16_t x) { return float(x) * short_scale; }
float to_float(std::int32_t x) { return float(x) * int_scale; }

// PCM that libsndfile reads as stored, in the uncompressed containers
// (compressed formats decode to floats by their own paths): 16-bit as
// 16-bit integers, 24- and 32-bit as 32-bit ones.
SoundStream::Ints integer_reading(int format)
{
    switch (format & SF_FORMAT_TYPEMASK) {
    case SF_FORMAT_WAV:
    case SF_FORMAT_WAVEX:
    case SF_FORMAT_AIFF:
    case SF_FORMAT_W64:
    case SF_FORMAT_RF64:
    case SF_FORMAT_CAF:
    case SF_FORMAT_AU:
        break;
    default:
        return SoundStream::Ints::none;
    }
    switch (format & SF_FORMAT_SUBMASK) {
    case SF_FORMAT_PCM_16:
        return SoundStream::Ints::i16;
    case SF_FORMAT_PCM_24:
    case SF_FORMAT_PCM_32:
        return SoundStream::Ints::i32;
    default:
        return SoundStream::Ints::none;
    }
}

// Reads up to n frames as integers T into ints (interleaved), then the
// picked channels as floats into out.
template <typename T>
sf_count_t read_ints(SNDFILE *f, sf_count_t (*readf)(SNDFILE *, T *, sf_count_t), int channels,
                     std::int64_t n, const std::vector<int> &pick, std::vector<T> &ints,
                     std::vector<std::vector<float>> &out)
{
    ints.resize(std::size_t(n * channels));
    const sf_count_t got = std::max<sf_count_t>(readf(f, ints.data(), sf_count_t(n)), 0);
    for (std::size_t k = 0; k < pick.size(); k++) {
        float *v = out[k].data();
        if (channels == 1) {
            to_floats(ints.data(), std::size_t(got), v);
        } else {
            const T *src = ints.data() + pick[k];
            for (sf_count_t i = 0; i < got; i++) v[i] = to_float(src[i * channels]);
        }
    }
    return got;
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
    ints_ = integer_reading(info.format);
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
    for (auto &v : out) v.resize(std::size_t(n));
    sf_count_t got;
    if (ints_ == Ints::i16) {
        got = read_ints(file_, sf_readf_short, channels_, n, pick, shorts_, out);
    } else if (ints_ == Ints::i32) {
        got = read_ints(file_, sf_readf_int, channels_, n, pick, ints32_, out);
    } else if (channels_ == 1 && pick.size() == 1) {  // straight into place
        got = std::max<sf_count_t>(sf_readf_float(file_, out[0].data(), sf_count_t(n)), 0);
    } else {
        interleaved_.resize(std::size_t(n * channels_));
        got = std::max<sf_count_t>(sf_readf_float(file_, interleaved_.data(), sf_count_t(n)), 0);
        for (std::size_t k = 0; k < pick.size(); k++) {
            float *v = out[k].data();
            if (channels_ == 1) {
                std::copy_n(interleaved_.data(), got, v);
            } else {
                const float *src = interleaved_.data() + pick[k];
                for (sf_count_t i = 0; i < got; i++) v[i] = src[i * channels_];
            }
        }
    }
    for (auto &v : out) std::fill(v.begin() + got, v.end(), 0.0f);
    return got;
}

}  // namespace pbpipe
