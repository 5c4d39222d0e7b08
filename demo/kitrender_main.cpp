// pb-kitrender: evaluation material rendered from recorded drum kits, each
// track with its reference onsets and a label per hit.
#include "kitrender.hpp"
#include "kitscenes.hpp"
#include "sound_write.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Goes to standard output for --help, and to standard error after the message of a usage error.
const char usage_text[] =
    "usage: pb-kitrender [OPTIONS] OUTDIR\n"
    "Renders drum tracks from the development kits of Debian's hydrogen-drumkits\n"
    "into OUTDIR: NAME.wav, NAME.onsets.txt (reference onsets, s) and\n"
    "NAME.labels.txt (every hit: time, time, instrument), and manifest.txt.\n"
    "  --kit NAME   a development kit (folder or short name); repeatable (default: all)\n"
    "  --sr HZ      sample rate of the tracks (default 44100)\n"
    "  --seed N     seed of the grooves (default 1)\n"
    "  --clips      the short test clips instead of the full material\n"
    "  --list       the development kits and their instruments\n";

// Writes the tracks and, once all are written, the manifest listing them.
// After a failure (said on standard error) nothing more is written.
struct Writer {
    std::string dir;
    std::string manifest;  // a line per track written
    bool ok = true;

    // The manifest line is added only after the track's files were written. Once a write has
    // failed, later calls return without touching the disk, so callers need not check each one.
    void put(const pbkit::Track &t, const std::string &name, const char *kind, const char *kit)
    {
        std::string err;
        if (ok && !pbkit::write_track(t, dir, name, err)) fail(err);
        if (!ok) return;
        char line[256];
        // Only the short fields pass through the fixed buffer; the name is joined as a string. Kit
        // is empty for clips and plain noise, which leaves an empty column so that the later ones
        // keep their place.
        std::snprintf(line, sizeof line, "\t%s\t%s\t%d\t%.3f\n", kind, kit, t.channels, t.seconds());
        manifest += name + line;
    }
    // The status of the run: 0 once the manifest is written, else 1.
    int finish()
    {
        // Call this after the last put, as the manifest is held in memory until then.
        std::string err;
        if (ok && !pbdemo::write_text(dir + "/manifest.txt", manifest, err)) fail(err);
        return ok ? 0 : 1;
    }
    void fail(const std::string &err)
    {
        std::fprintf(stderr, "pb-kitrender: %s\n", err.c_str());
        ok = false;
    }
};

int fail_usage(const std::string &msg)
{
    std::fprintf(stderr, "pb-kitrender: %s\n%s", msg.c_str(), usage_text);
    return 2;
}

}  // namespace

// Options are parsed completely before the folder is created. Then either the clips or the full
// material is rendered. The status is 2 for a usage error and 1 when loading, rendering or writing
// fails.
int main(int argc, char **argv)
{
    std::vector<const pbkit::KitSpec *> kits;
    long sr = 44100;
    unsigned long long seed = 1;
    bool clips = false;
    std::string dir;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        // Steps i onto the option's value so that the loop does not read it as an argument. A
        // missing value becomes an empty string, which --sr and --seed reject.
        auto value = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
        char *end = nullptr;
        if (a == "-h" || a == "--help") {
            std::fputs(usage_text, stdout);
            return 0;
        } else if (a == "--list") {
            for (auto &k : pbkit::development_kits()) {
                std::printf("%s (%s):", k.name, k.slug);
                for (auto &inst : k.instruments) std::printf(" %s", inst.name);
                std::printf("\n");
            }
            return 0;
        } else if (a == "--kit") {
            std::string name = value();
            const pbkit::KitSpec *k = pbkit::find_kit(name);
            if (!k) {
                std::string known;
                for (auto &d : pbkit::development_kits()) known += std::string(known.empty() ? "" : ", ") + d.name;
                return fail_usage("--kit: '" + name + "' is not a development kit (" + known + ")");
            }
            kits.push_back(k);
        } else if (a == "--sr") {
            std::string v = value();
            sr = std::strtol(v.c_str(), &end, 10);
            // A non-zero *end means text was left after the number, as in 44100x.
            if (v.empty() || *end || sr < 8000 || sr > 192000)
                return fail_usage("--sr: '" + v + "' is not a sample rate from 8000 to 192000");
        } else if (a == "--seed") {
            std::string v = value();
            seed = std::strtoull(v.c_str(), &end, 10);
            if (v.empty() || *end) return fail_usage("--seed: '" + v + "' is not a number");
        } else if (a == "--clips") {
            clips = true;
        } else if (!a.empty() && a[0] != '-' && dir.empty()) {
            dir = a;
        } else {
            return fail_usage("unexpected argument '" + a + "'");
        }
    }
    if (dir.empty()) return fail_usage("no output folder");
    // Creates only the last folder of the path, so its parents must exist. EEXIST is accepted so
    // that a folder can be used again.
    if (mkdir(dir.c_str(), 0777) != 0 && errno != EEXIST) {
        std::fprintf(stderr, "pb-kitrender: %s: %s\n", dir.c_str(), std::strerror(errno));
        return 1;
    }
    Writer w{dir, "", true};
    std::string err;

    if (clips) {
        // Clips depend on their name and the sample rate only; --kit and --seed have no effect
        // here.
        for (auto &name : pbkit::clip_names()) {
            pbkit::Track t;
            if (!pbkit::render_clip(name, int(sr), t, err)) {
                std::fprintf(stderr, "pb-kitrender: %s\n", err.c_str());
                return 1;
            }
            w.put(t, name, "clip", "");
        }
        return w.finish();
    }

    if (kits.empty())
        for (auto &k : pbkit::development_kits()) kits.push_back(&k);
    const double tempi[] = {80, 100, 120, 140, 170};
    // Checking w.ok here avoids loading another kit after a failed write.
    for (std::size_t ki = 0; ki < kits.size() && w.ok; ki++) {
        pbkit::LoadedKit kit;
        if (!pbkit::load_kit(kits[ki]->name, int(sr), kit, err)) {
            std::fprintf(stderr, "pb-kitrender: %s\n", err.c_str());
            return 1;
        }
        const std::string pre = std::string(kits[ki]->slug) + "-";
        const char *kn = kits[ki]->name;
        // Gives each kit its own block of ten seeds: with seed 1, the kit at index 2 starts at
        // 1020. The index is the place in development_kits(), not on the command line, so choosing
        // fewer kits does not change a kit's tracks. The subtraction needs pointers into that same
        // vector.
        const std::uint64_t kseed = seed * 1000 + (kits[ki] - &pbkit::development_kits()[0]) * 10;
        for (std::size_t k = 0; k < 5; k++) {
            const int bpm = int(tempi[k]);
            auto sc = pbkit::groove(kit, bpm, 8, kseed + k);
            auto t = pbkit::render(kit, sc.hits, sc.seconds, false);
            pbkit::normalise_peak(t, -1);
            w.put(t, pre + "groove" + std::to_string(bpm), "groove", kn);
            if (bpm == 100 || bpm == 140) {
                // Renders the same hits again, so the stereo track has the same reference onsets
                // as the mono one.
                auto st = pbkit::render(kit, sc.hits, sc.seconds, true);
                pbkit::normalise_peak(st, -1);
                w.put(st, pre + "groove" + std::to_string(bpm) + "-stereo", "groove-stereo", kn);
            }
            if (bpm == 120) {
                // Noise is added to t itself, so this must come after the clean track is written.
                // The level is set after peak normalisation and is thus relative to full scale.
                pbkit::add_pink_noise(t, -40, kseed + 7);
                w.put(t, pre + "groove120-noise", "groove-noise", kn);
            }
        }
        std::vector<int> all;
        for (std::size_t i = 0; i < kit.spec->instruments.size(); i++) all.push_back(int(i));
        // The isolated and training tracks are not peak-normalised: their levels come straight
        // from instrument level and velocity.
        auto iso = pbkit::isolated(kit, all, 6, 1.0);
        w.put(pbkit::render(kit, iso.hits, iso.seconds, false), pre + "isolated", "isolated", kn);
        auto train = pbkit::isolated(kit, pbkit::learn_instruments(*kit.spec), 4, 0.5);
        w.put(pbkit::render(kit, train.hits, train.seconds, false), pre + "train", "train", kn);
        auto learn = pbkit::learn_groove(kit, 100, 8, kseed + 8);
        auto lt = pbkit::render(kit, learn.hits, learn.seconds, false);
        pbkit::normalise_peak(lt, -1);
        w.put(lt, pre + "learn", "learn", kn);
        auto hats = pbkit::soft_hats(kit, 120, 20, kseed + 9);
        auto ht = pbkit::render(kit, hats.hits, hats.seconds, false);
        // The hats are not normalised either, so the noise stays at -45 dBFS RMS however soft they
        // are.
        pbkit::add_pink_noise(ht, -45, kseed + 9);
        w.put(ht, pre + "softhats", "softhats", kn);
    }
    // These tracks are 60 seconds of mono noise with no labels, so their onset and label files are
    // empty. They use no kit and are made once per run. Adding the level to the seed gives each
    // its own noise: with seed 1, 1936 and 1956.
    for (int level : {-36, -56}) {
        pbkit::Track t;
        t.sample_rate = int(sr);
        t.samples.assign(std::size_t(60 * sr), 0.0f);
        pbkit::add_pink_noise(t, level, seed * 1000 + 900 + std::uint64_t(-level));
        w.put(t, "noise" + std::to_string(-level), "noise", "");
    }
    return w.finish();
}
