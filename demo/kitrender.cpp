/*
 * Turns one-shot drum samples into labelled tracks held in memory, then into files. Loading
 * decodes each sample, resamples it, scales it to peak 1 and finds where its attack starts;
 * rendering then mixes these prepared sounds at the hit times and derives each label from the same
 * start offset. A kit must therefore be loaded before rendering, and its sample rate becomes the
 * track's. Level and noise steps change a track's samples in place but leave its labels alone, so
 * they can follow in either order, with different results. Loading and writing report failure by
 * returning false with a message.
 */
#include "kitrender.hpp"

#include "sound_write.hpp"

#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace pbkit {

namespace {

// Modified Bessel function of the first kind, order 0 (power series).
double bessel_i0(double x)
{
    // Each term is the previous one times q / k², which avoids computing factorials. The loop ends
    // once a term no longer matters at double precision, with 60 as a hard bound.
    double sum = 1, term = 1, q = x * x / 4;
    for (int k = 1; k < 60 && term > 1e-17 * sum; k++) {
        term *= q / (double(k) * double(k));
        sum += term;
    }
    return sum;
}

// Reads every channel of a sound file as floats.
bool read_sound(const std::string &path, std::vector<std::vector<float>> &channels, int &rate,
                std::string &error)
{
    // libsndfile wants the info structure zeroed before a file is opened for reading.
    SF_INFO info{};
    SNDFILE *f = sf_open(path.c_str(), SFM_READ, &info);
    if (!f) {
        // No handle exists after a failed open, so the null argument asks for the library's last
        // open error.
        error = path + ": " + sf_strerror(nullptr);
        return false;
    }
    std::vector<float> frames(std::size_t(info.frames) * std::size_t(info.channels));
    // The readf call counts frames, not single values, so its result compares directly with
    // info.frames.
    sf_count_t got = sf_readf_float(f, frames.data(), info.frames);
    sf_close(f);
    if (got != info.frames) {
        error = path + ": short read";
        return false;
    }
    channels.assign(std::size_t(info.channels), std::vector<float>(std::size_t(info.frames)));
    // Splits the interleaved buffer: with two channels, frame 3 is at indices 6 and 7.
    for (std::size_t i = 0; i < std::size_t(info.frames); i++)
        for (std::size_t c = 0; c < channels.size(); c++)
            channels[c][i] = frames[i * channels.size() + c];
    rate = info.samplerate;
    return true;
}

}  // namespace

// Kaiser-windowed sinc (beta 8.6, 24 zero crossings each side), cut off
// at 95 % of the lower of the two Nyquist frequencies; the kernel is
// tabulated at 256 points per zero crossing and interpolated linearly.
std::vector<float> resample(const std::vector<float> &in, int from, int to)
{
    if (from == to || in.empty()) return in;
    const double ratio = double(to) / double(from);
    // When downsampling, the cutoff follows the output's Nyquist frequency: 96000 to 48000 gives a
    // ratio of 0.5 and fc = 0.475. When upsampling it stays at 0.95.
    const double fc = 0.95 * std::min(1.0, ratio);  // cutoff, fraction of the input's Nyquist
    const int zeros = 24, per_zero = 256;
    const double beta = 8.6, i0_beta = bessel_i0(beta);
    // The two extra entries hold the zero at the kernel's edge and a neighbour for it, so
    // interpolation at exactly 24 crossings still has a right-hand point.
    std::vector<double> table(std::size_t(zeros * per_zero + 2));
    for (std::size_t k = 0; k < table.size(); k++) {
        double z = double(k) / per_zero;  // in zero crossings of the cutoff
        double r = z / zeros;
        double win = r < 1 ? bessel_i0(beta * std::sqrt(1 - r * r)) / i0_beta : 0.0;
        double sinc = k == 0 ? 1.0 : std::sin(M_PI * z) / (M_PI * z);
        // The factor fc keeps the gain near 1: a lower cutoff widens the kernel, so more input
        // samples add to each output sample.
        table[k] = fc * sinc * win;
    }
    const double half = zeros / fc;  // kernel half-width in input samples
    // Rounds up in integers: 3 samples from 44100 to 48000 give 4.
    const std::size_t n_out = (in.size() * std::size_t(to) + std::size_t(from) - 1) / std::size_t(from);
    std::vector<float> out(n_out);
    const long n_in = long(in.size());
    for (std::size_t n = 0; n < n_out; n++) {
        const double t = double(n) / ratio;
        // Clamping to the input's range treats everything beyond its ends as silence.
        long k0 = std::max(0L, long(std::ceil(t - half)));
        long k1 = std::min(n_in - 1, long(std::floor(t + half)));
        double sum = 0;
        for (long k = k0; k <= k1; k++) {
            // The distance in input samples becomes a table position; the kernel is symmetric, so
            // the absolute value lets one half serve both sides.
            double pos = std::fabs(t - double(k)) * fc * per_zero;
            std::size_t i = std::size_t(pos);
            if (i + 1 >= table.size()) continue;
            double frac = pos - double(i);
            sum += double(in[std::size_t(k)]) * (table[i] + frac * (table[i + 1] - table[i]));
        }
        out[n] = float(sum);
    }
    return out;
}

// Both lookups return the first match in spec order, and -1 when no kit is loaded.
int LoadedKit::find(Role role) const
{
    for (std::size_t i = 0; spec && i < spec->instruments.size(); i++)
        if (spec->instruments[i].role == role) return int(i);
    return -1;
}

int LoadedKit::find(const std::string &name) const
{
    for (std::size_t i = 0; spec && i < spec->instruments.size(); i++)
        if (name == spec->instruments[i].name) return int(i);
    return -1;
}

// The result is reset only once the kit name is accepted. If a sample fails later, out holds the
// instruments loaded so far and must not be used.
bool load_kit(const std::string &kit, int sample_rate, LoadedKit &out, std::string &error)
{
    const KitSpec *spec = find_kit(kit);
    if (!spec) {
        error = "'" + kit + "' is not a development kit (";
        // Comparing addresses recognises the first kit, which gets no comma before it.
        for (auto &k : development_kits()) error += std::string(&k == &development_kits()[0] ? "" : ", ") + k.name;
        error += ")";
        return false;
    }
    out = LoadedKit{};
    out.spec = spec;
    out.sample_rate = sample_rate;
    for (auto &inst : spec->instruments) {
        std::vector<Sound> layers;
        for (const char *file : inst.files) {
            std::vector<std::vector<float>> ch;
            int rate = 0;
            if (!read_sound(std::string(kit_root) + "/" + spec->name + "/" + file, ch, rate, error))
                return false;
            Sound s;
            s.stereo_source = ch.size() >= 2;
            s.left = resample(ch[0], rate, sample_rate);
            // A mono source is copied to the right side so that rendering needs no special case.
            // Channels after the second are ignored.
            s.right = s.stereo_source ? resample(ch[1], rate, sample_rate) : s.left;
            float peak = 0;
            // One peak is taken over both channels and divides both, which keeps the sample's
            // stereo balance.
            for (std::size_t i = 0; i < s.left.size(); i++)
                peak = std::max({peak, std::fabs(s.left[i]), std::fabs(s.right[i])});
            if (peak <= 0) {
                error = std::string(spec->name) + "/" + file + ": silent sample";
                return false;
            }
            for (std::size_t i = 0; i < s.left.size(); i++) {
                s.left[i] /= peak;
                s.right[i] /= peak;
            }
            const float at = float(onset_fraction);
            // The scan stops at the first frame where either channel reaches the threshold. It
            // ends inside the sound because the peak itself is now 1.
            while (s.start < s.left.size() && std::fabs(s.left[s.start]) < at &&
                   std::fabs(s.right[s.start]) < at)
                s.start++;
            layers.push_back(std::move(s));
        }
        out.layers.push_back(std::move(layers));
    }
    return true;
}

std::vector<double> Track::onsets() const
{
    std::vector<double> times;
    for (auto &l : labels) times.push_back(l.time);
    std::sort(times.begin(), times.end());
    std::vector<double> out;
    // The distance is measured from the group's first hit, not the previous one: hits at 0, 20 and
    // 40 ms give onsets at 0 and 40 ms.
    for (double t : times)
        if (out.empty() || t - out.back() >= group_seconds) out.push_back(t);  // back: the group's first hit
    return out;
}

// Works in two passes: the first finds the length that holds every sound, the second mixes. Each
// hit's instrument must be a valid index into the kit.
Track render(const LoadedKit &kit, const std::vector<Hit> &hits, double seconds, bool stereo)
{
    Track t;
    t.sample_rate = kit.sample_rate;
    t.channels = stereo ? 2 : 1;
    const double sr = kit.sample_rate;
    std::size_t frames = std::size_t(std::ceil(seconds * sr));
    auto layer_of = [&](const Hit &h) -> const Sound & {
        auto &layers = kit.layers[std::size_t(h.instrument)];
        std::size_t n = layers.size();
        // Splits the velocity range evenly among the layers: with three, 0.5 gives index 1, while
        // 1.0 gives 3 and is clamped to 2.
        std::size_t i = std::min(n - 1, std::size_t(std::max(0.0f, h.velocity) * float(n)));
        return layers[i];
    };
    for (auto &h : hits) {
        // This rounding must match the one in the mixing pass, or a sound could run past the
        // buffer. Negative times are moved to 0.
        std::size_t at = std::size_t(std::llround(std::max(0.0, h.time) * sr));
        frames = std::max(frames, at + layer_of(h).left.size());
    }
    t.samples.assign(frames * std::size_t(t.channels), 0.0f);
    for (auto &h : hits) {
        const Sound &s = layer_of(h);
        const InstrumentSpec &spec = kit.spec->instruments[std::size_t(h.instrument)];
        const std::size_t at = std::size_t(std::llround(std::max(0.0, h.time) * sr));
        const float gain = spec.level * h.velocity;
        if (stereo) {
            // Maps pan -1..1 to 0..π/2. At the centre both factors are cos(π/4)·√2 = 1; at full
            // left they are √2 and 0.
            const double theta = (double(spec.pan) + 1) * M_PI / 4;
            const float gl = gain * float(std::cos(theta) * M_SQRT2);
            const float gr = gain * float(std::sin(theta) * M_SQRT2);
            for (std::size_t i = 0; i < s.left.size(); i++) {
                t.samples[2 * (at + i)] += gl * s.left[i];
                t.samples[2 * (at + i) + 1] += gr * s.right[i];
            }
        } else {
            for (std::size_t i = 0; i < s.left.size(); i++)
                t.samples[at + i] += gain * 0.5f * (s.left[i] + s.right[i]);
        }
        // The label uses the rounded position plus the sound's own lead-in: a hit at 1 s whose
        // start is 441 is labelled 1.010 s at 44100 Hz.
        t.labels.push_back({double(at + s.start) / sr, spec.name, h.velocity, h.tag});
    }
    // Different lead-ins can reorder labels relative to their hits, hence the sort; it is stable,
    // so equal times keep hit order.
    std::stable_sort(t.labels.begin(), t.labels.end(),
                     [](auto &a, auto &b) { return a.time < b.time; });
    return t;
}

void normalise_peak(Track &t, double peak_dbfs)
{
    float peak = 0;
    for (float v : t.samples) peak = std::max(peak, std::fabs(v));
    if (peak <= 0) return;
    // For -1 dBFS the target peak is about 0.891.
    const float g = float(std::pow(10.0, peak_dbfs / 20) / peak);
    for (float &v : t.samples) v *= g;
}

// A sum of first-order low-passed white noises whose poles are spread so
// that the sum falls by 3 dB per octave across the audio band.
void add_pink_noise(Track &t, double rms_dbfs, std::uint64_t seed)
{
    Random rng(seed);
    const std::size_t frames = t.samples.size() / std::size_t(t.channels);
    std::vector<double> pink(frames);
    double b[7] = {};
    double sum_sq = 0;
    // The noise is generated in full before any is added, since the gain depends on its measured
    // RMS.
    for (std::size_t i = 0; i < frames; i++) {
        double w = rng.uniform() * 2 - 1;
        b[0] = 0.99886 * b[0] + w * 0.0555179;
        b[1] = 0.99332 * b[1] + w * 0.0750759;
        b[2] = 0.96900 * b[2] + w * 0.1538520;
        b[3] = 0.86650 * b[3] + w * 0.3104856;
        b[4] = 0.55000 * b[4] + w * 0.5329522;
        b[5] = -0.7616 * b[5] - w * 0.0168980;
        pink[i] = b[0] + b[1] + b[2] + b[3] + b[4] + b[5] + b[6] + w * 0.5362;
        // Set after the sum, so this term contributes the previous sample's white noise.
        b[6] = w * 0.115926;
        sum_sq += pink[i] * pink[i];
    }
    if (frames == 0 || sum_sq <= 0) return;
    // The level is that of the noise alone, whatever the track holds: -40 dBFS means an RMS of
    // 0.01. The resulting peak is not limited.
    const double g = std::pow(10.0, rms_dbfs / 20) / std::sqrt(sum_sq / double(frames));
    for (std::size_t i = 0; i < frames; i++)
        for (int c = 0; c < t.channels; c++)
            t.samples[i * std::size_t(t.channels) + std::size_t(c)] += float(g * pink[i]);
}

bool write_track(const Track &t, const std::string &dir, const std::string &name,
                 std::string &error)
{
    const std::string base = dir + "/" + name;
    std::string onsets, labels;
    char buf[64];
    for (double o : t.onsets()) {
        std::snprintf(buf, sizeof buf, "%.6f\n", o);
        onsets += buf;
    }
    for (auto &l : t.labels) {
        // The time is written twice because a label has a start and an end, and a hit is a single
        // point.
        std::snprintf(buf, sizeof buf, "%.6f\t%.6f\t", l.time, l.time);
        labels += buf + l.name + "\n";
    }
    // The chain stops at the first failure; files already written stay on disk.
    return pbdemo::write_wav(base + ".wav", t.samples, t.channels, t.sample_rate,
                             SF_FORMAT_PCM_24, true, error) &&
           pbdemo::write_text(base + ".onsets.txt", onsets, error) &&
           pbdemo::write_text(base + ".labels.txt", labels, error);
}

}  // namespace pbkit
