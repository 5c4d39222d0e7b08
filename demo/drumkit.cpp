// pb-drumkit: writes a synthetic drum recording with known hit times.
//
// The recording has two sections: a training section with a few isolated
// hits of each instrument (all kicks, then all snares, then all hats, 0.6 s
// apart), and after a pause a groove on a sixteenth-note grid in which no two
// hits coincide.  Everything is computed from a seeded generator, so the
// same options always give the same samples.  The ground-truth file lists
// every hit: time in seconds, instrument, section.
#include "sound_write.hpp"

#include <sndfile.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// xorshift64*: small, fast and the same on every platform.
struct Rng {
    std::uint64_t s;
    explicit Rng(std::uint64_t seed) : s(seed * 0x9E3779B97F4A7C15ull + 1) {}
    std::uint64_t next()
    {
        s ^= s >> 12;
        s ^= s << 25;
        s ^= s >> 27;
        return s * 0x2545F4914F6CDD1Dull;
    }
    double uniform() { return (next() >> 11) * (1.0 / 9007199254740992.0); }  // [0, 1)
    double bipolar() { return uniform() * 2.0 - 1.0; }                       // [-1, 1)
};

enum Instrument { kick, snare, hat, ninstruments };
const char *const instrument_names[ninstruments] = {"kick", "snare", "hat"};

struct Hit {
    double time;  // seconds
    Instrument inst;
    double vel;   // 0..1
    bool train;
};

// One-pole filters on doubles, enough to shape noise.
struct OnePole {
    double a = 0, y = 0;
    void lowpass_at(double hz, double sr) { a = 1.0 - std::exp(-2.0 * M_PI * hz / sr); }
    double low(double x) { return y += a * (x - y); }
    double high(double x) { return x - low(x); }
};

// Adds one hit into out starting at sample start.
void render(std::vector<float> &out, long start, const Hit &h, double sr, Rng &rng)
{
    long len = 0;
    switch (h.inst) {
    case kick: len = long(0.4 * sr); break;
    case snare: len = long(0.25 * sr); break;
    case hat: len = long(0.1 * sr); break;
    default: break;
    }
    OnePole lp1, lp2, hp1, hp2;
    double phase = 0;
    for (long i = 0; i < len && start + i < long(out.size()); i++) {
        double t = i / sr, v = 0;
        if (h.inst == kick) {
            // a falling sine sweep with a short noisy click at its start
            double f = 45.0 + 110.0 * std::exp(-t / 0.03);
            phase += 2.0 * M_PI * f / sr;
            v = 0.9 * std::sin(phase) * std::exp(-t / 0.12);
            if (i == 0) lp1.lowpass_at(2000, sr);
            v += 0.3 * lp1.low(rng.bipolar()) * std::exp(-t / 0.003);
        } else if (h.inst == snare) {
            // two drum-head modes and a band of noise for the wires
            if (i == 0) {
                hp1.lowpass_at(1200, sr);
                lp2.lowpass_at(7000, sr);
            }
            double tone = 0.5 * std::sin(2.0 * M_PI * 185.0 * t) +
                          0.3 * std::sin(2.0 * M_PI * 330.0 * t);
            double noise = lp2.low(hp1.high(rng.bipolar()));
            v = tone * std::exp(-t / 0.04) + 1.2 * noise * std::exp(-t / 0.045);
        } else {
            // bright noise only: two high-pass stages
            if (i == 0) {
                hp1.lowpass_at(6000, sr);
                hp2.lowpass_at(6000, sr);
            }
            v = 2.5 * hp2.high(hp1.high(rng.bipolar())) * std::exp(-t / 0.02);
        }
        // A short fade at the end, so the cut is not a click of its own.
        long left = len - i, fade = long(0.02 * sr);
        if (left < fade) v *= 0.5 - 0.5 * std::cos(M_PI * double(left) / double(fade));
        out[start + i] += float(v * h.vel);
    }
}

void usage()
{
    std::fprintf(stderr,
                 "usage: pb-drumkit [--sr HZ] [--train N] [--bars N | --seconds S] [--seed N]\n"
                 "                  [--truth FILE] OUT.wav\n"
                 "  --train N     hits per instrument in the training section (default 4)\n"
                 "  --bars N      bars of groove (default 8, 2.4 s each)\n"
                 "  --seconds S   groove of at least S seconds instead\n"
                 "  --truth FILE  ground truth: one line per hit, \"time instrument section\"\n");
}

bool to_number(const char *s, double &v)
{
    char *end;
    v = std::strtod(s, &end);
    return *s && !*end && std::isfinite(v);
}

}  // namespace

// Two hours of groove at most (2.4 s a bar).
const int max_bars = 3000;

int main(int argc, char **argv)
{
    double sr = 44100, seconds = 0;
    int train = 4, bars = 8;
    std::uint64_t seed = 1;
    const char *out_path = nullptr, *truth_path = nullptr;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        double v = 0;
        // A number from lo to hi (a whole one if whole), checked before any
        // conversion to an integer.
        auto value = [&](const char *what, double lo, double hi, bool whole) {
            if (i + 1 >= argc || !to_number(argv[i + 1], v) || v < lo || v > hi ||
                (whole && v != std::floor(v))) {
                std::fprintf(stderr, "pb-drumkit: %s needs %s from %g to %g\n", a.c_str(), what,
                             lo, hi);
                std::exit(2);
            }
            i++;
        };
        if (a == "--sr") { value("a sample rate", 8000, 384000, false); sr = v; }
        else if (a == "--train") { value("a count", 0, 100, true); train = int(v); }
        else if (a == "--bars") { value("a count", 0, max_bars, true); bars = int(v); }
        else if (a == "--seconds") { value("a duration", 0, max_bars * 2.4, false); seconds = v; }
        else if (a == "--seed") { value("a whole number", 0, 9007199254740992.0, true); seed = std::uint64_t(v); }
        else if (a == "--truth") {
            if (i + 1 >= argc) { usage(); return 2; }
            truth_path = argv[++i];
        } else if (a == "-h" || a == "--help") { usage(); return 0; }
        else if (a[0] == '-' && a.size() > 1) {
            std::fprintf(stderr, "pb-drumkit: unknown option %s\n", a.c_str());
            return 2;
        } else out_path = argv[i];
    }
    if (!out_path) {
        usage();
        return 2;
    }

    const double step = 0.15;  // a sixteenth note at 100 beats per minute
    const double bar = 16 * step;
    if (seconds > 0) bars = int(std::ceil(seconds / bar));

    Rng rng(seed);
    std::vector<Hit> hits;
    double t = 0.5;
    for (int inst = 0; inst < ninstruments; inst++)
        for (int k = 0; k < train; k++, t += 0.6)
            hits.push_back({t, Instrument(inst), 0.8 + 0.2 * rng.uniform(), true});
    const double groove_start = t + 0.6;
    // One bar: kicks on steps 0, 8 and 10, snares on 4 and 12, hats between.
    static const char pattern[] = "K.H.S.H.K.K.SH.H";
    for (int b = 0; b < bars; b++)
        for (int s = 0; s < 16; s++) {
            char c = pattern[s];
            if (c == '.') continue;
            Instrument inst = c == 'K' ? kick : c == 'S' ? snare : hat;
            double jitter = 0.004 * rng.bipolar();
            double vel = (inst == hat ? 0.6 : 0.75) + 0.25 * rng.uniform();
            hits.push_back({groove_start + b * bar + s * step + jitter, inst, vel, false});
        }
    double end = (bars > 0 ? groove_start + bars * bar : t) + 0.8;

    // The samples are held in memory (4 bytes each) and written as 16-bit
    // WAV, whose data must stay under 4 GB.
    if (end * sr > double(1u << 30)) {
        std::fprintf(stderr, "pb-drumkit: --sr %g with %.0f s is too long a recording (at most "
                             "%u samples)\n", sr, end, 1u << 30);
        return 2;
    }
    std::vector<float> out(std::size_t(end * sr), 0.0f);
    Rng noise(seed ^ 0xABCDEFull);
    for (auto &x : out) x = float(1e-4 * noise.bipolar());  // a faint noise floor
    for (auto &h : hits) {
        long start = std::lround(h.time * sr);
        h.time = start / sr;  // the truth is the sample the hit starts on
        render(out, start, h, sr, rng);
    }
    float peak = 0;
    for (float x : out) peak = std::fmax(peak, std::fabs(x));
    if (peak > 0.98f)
        for (auto &x : out) x *= 0.98f / peak;

    std::string err;
    if (!pbdemo::write_wav(out_path, out, 1, int(sr), SF_FORMAT_PCM_16, false, err)) {
        std::fprintf(stderr, "pb-drumkit: %s\n", err.c_str());
        return 1;
    }
    if (truth_path) {
        std::string text;
        char line[256];
        std::snprintf(line, sizeof line, "# pb-drumkit seed %llu, %d training hits per instrument\n",
                      (unsigned long long)seed, train);
        text += line;
        // The training section ends half-way through the pause before the groove.
        std::snprintf(line, sizeof line, "# training-end %.6f\n", groove_start - 0.3);
        text += line;
        std::snprintf(line, sizeof line, "# duration %.6f\n", out.size() / sr);
        text += line;
        for (auto &h : hits) {
            std::snprintf(line, sizeof line, "%.6f %s %s\n", h.time, instrument_names[h.inst],
                          h.train ? "train" : "groove");
            text += line;
        }
        if (!pbdemo::write_text(truth_path, text, err)) {
            std::fprintf(stderr, "pb-drumkit: %s\n", err.c_str());
            return 1;
        }
    }
    return 0;
}
