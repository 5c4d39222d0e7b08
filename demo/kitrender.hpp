// Drum material rendered from the samples of recorded kits (Debian's
// hydrogen-drumkits), with the reference onset of every hit: the kits that
// may be used, sample loading and resampling, placing hits into a track,
// pink noise, and writing a track with its onset and label files.
//
// Only the development kits listed in development_kits() can be loaded;
// any other name is refused before a file is opened.
#ifndef DEMO_KITRENDER_HPP
#define DEMO_KITRENDER_HPP

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace pbkit {

// Where Debian installs the kits.
inline const char kit_root[] = "/usr/share/hydrogen/data/drumkits";

// What an instrument plays in a groove.
enum class Role { kick, snare, hat, open_hat, tom_low, tom_mid, tom_high, crash, ride, clap };

// One instrument of a kit as the renderer uses it.
struct InstrumentSpec {
    const char *name;                // label of its hits: "kick", "hat_closed", "tom_low", ...
    Role role;
    std::vector<const char *> files; // velocity layers, softest first, in the kit's folder
    float level;                     // gain at velocity 1 after peak normalisation
    float pan;                       // -1 left .. 1 right, for stereo tracks
};

struct KitSpec {
    const char *name;                // folder name under kit_root
    const char *slug;                // short name for file names
    std::vector<InstrumentSpec> instruments;
};

// The kits that may be used for development and tests, in a fixed order.
const std::vector<KitSpec> &development_kits();
// The kit of that folder name or slug; null for any other (never looked up on disk).
const KitSpec *find_kit(const std::string &name);

// A sample resampled to the track's rate, peak-normalised to 1.
struct Sound {
    std::vector<float> left, right;  // the same for a mono source
    bool stereo_source = false;      // the file had two or more channels
    std::size_t start = 0;           // first sample whose magnitude reaches onset_fraction of the peak
};

// The reference onset of a sound: the first sample whose magnitude (the
// larger of the channels) reaches this fraction of the sound's peak (-30 dB).
inline constexpr double onset_fraction = 0.031622776601683794;

// A kit's instruments loaded at one sample rate.
struct LoadedKit {
    const KitSpec *spec = nullptr;
    int sample_rate = 0;
    std::vector<std::vector<Sound>> layers;  // per instrument, per velocity layer
    // The index of the instrument playing a role, -1 if the kit has none.
    int find(Role role) const;
    int find(const std::string &name) const;
};

// Loads every sample of a development kit at sample_rate.  False, with
// error set, for another kit or a file that cannot be read.
bool load_kit(const std::string &kit, int sample_rate, LoadedKit &out, std::string &error);

// Windowed-sinc resampling of one channel from rate `from` to rate `to`.
std::vector<float> resample(const std::vector<float> &in, int from, int to);

// One hit to place into a track.
struct Hit {
    double time = 0;      // seconds: where the sample's first frame goes
    int instrument = 0;   // index into the kit
    float velocity = 1;   // 0 .. 1: gain and layer choice
    std::string tag;      // "ghost", "flam", "fill", ... (may be empty)
};

// A rendered track and what is in it.
struct Track {
    int sample_rate = 0;
    int channels = 1;
    std::vector<float> samples;       // interleaved
    struct Label {
        double time;                  // reference onset of the hit, seconds
        std::string name;             // instrument name
        float velocity;
        std::string tag;
    };
    std::vector<Label> labels;        // every hit, in time order
    // Reference onsets: the hits grouped so that a hit less than
    // group_seconds after the first hit of a group belongs to it (flams,
    // a kick with a cymbal); one onset per group, at its first hit.
    std::vector<double> onsets() const;
    double seconds() const { return double(samples.size()) / channels / sample_rate; }
};
inline constexpr double group_seconds = 0.030;

// Renders hits into a track of at least `seconds` (longer if a sample
// rings on).  Stereo: each instrument panned by its spec (constant power,
// centre at unit gain); mono: the samples' channels averaged.
Track render(const LoadedKit &kit, const std::vector<Hit> &hits, double seconds, bool stereo);

// Scales a track so that its peak is at peak_dbfs (a track of silence is left alone).
void normalise_peak(Track &t, double peak_dbfs);

// Adds pink noise (-3 dB per octave from 20 Hz up) whose RMS over the
// track is rms_dbfs, the same noise in every channel.
void add_pink_noise(Track &t, double rms_dbfs, std::uint64_t seed);

// A seeded generator, the same sequence on every platform.
struct Random {
    std::mt19937_64 engine;
    explicit Random(std::uint64_t seed) : engine(seed) {}
    double uniform() { return double(engine() >> 11) * (1.0 / 9007199254740992.0); }  // [0, 1)
    double between(double lo, double hi) { return lo + (hi - lo) * uniform(); }
    bool chance(double p) { return uniform() < p; }
};

// Writes DIR/NAME.wav (24-bit PCM), DIR/NAME.onsets.txt (one reference
// onset per line, seconds) and DIR/NAME.labels.txt (a label track: start,
// start, instrument name, tab-separated, one line per hit).
bool write_track(const Track &t, const std::string &dir, const std::string &name,
                 std::string &error);

}  // namespace pbkit

#endif
