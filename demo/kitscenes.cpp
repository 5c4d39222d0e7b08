/*
 * Turns musical patterns into lists of timed hits and, for the test clips, into finished audio.
 * The scene builders place a kit's instruments in time and set the track length; those given a
 * seed draw from one generator in sequence, so adding, removing or reordering a draw changes what
 * follows it. render_clip() loads a kit, builds or spells out a scene, renders it and then adds
 * noise or sets the level where the clip calls for it.
 */
#include "kitscenes.hpp"

#include <algorithm>
#include <cmath>

namespace pbkit {

namespace {

// Length of an instrument's loudest layer, seconds.
double sound_seconds(const LoadedKit &kit, int instrument)
{
    return double(kit.layers[std::size_t(instrument)].back().left.size()) / kit.sample_rate;
}

const double lead_in = 0.5;  // seconds of silence before the first hit

}  // namespace

Scene groove(const LoadedKit &kit, double bpm, int bars, std::uint64_t seed)
{
    Random rng(seed);
    Scene sc;
    // At 120 BPM this is 0.125 s, so a bar of 16 steps lasts 2 s.
    const double step = 60.0 / bpm / 4;  // a sixteenth note, seconds
    const int kick = kit.find(Role::kick), snare = kit.find(Role::snare), hat = kit.find(Role::hat),
              open_hat = kit.find(Role::open_hat), crash = kit.find(Role::crash);
    std::vector<int> toms;
    for (Role r : {Role::tom_high, Role::tom_mid, Role::tom_low})
        if (int t = kit.find(r); t >= 0) toms.push_back(t);
    // Keeps the list non-empty, which the fill's index needs. If the kit has no snare either,
    // add() drops the negative index.
    if (toms.empty()) toms.push_back(snare);
    const bool sixteenths = bpm < 110;

    // Skips a role the kit lacks before drawing anything, so one seed can give kits with different
    // roles different random sequences. Velocity is clamped after the variation: 0.95 * 1.1 =
    // 1.045 becomes 1.0.
    auto add = [&](int inst, double time, double vel, const char *tag = "") {
        if (inst < 0) return;
        double v = std::clamp(vel * rng.between(0.9, 1.1), 0.02, 1.0);
        sc.hits.push_back({time + rng.between(-0.004, 0.004), inst, float(v), tag});
    };
    bool crash_next = true;
    for (int bar = 0; bar < bars; bar++) {
        const double t0 = lead_in + bar * 16 * step;
        const bool fill = bar % 4 == 3 || bar == bars - 1;
        // 16 means no fill, as s never reaches it; otherwise the fill takes the last half or the
        // last quarter of the bar.
        const int fill_from = fill ? (rng.chance(0.5) ? 8 : 12) : 16;
        for (int s = 0; s < 16; s++) {
            const double t = t0 + s * step;
            if (s >= fill_from) {
                // Toms from high to low, one sixteenth each.
                std::size_t k = std::size_t(s - fill_from) * toms.size() / std::size_t(16 - fill_from);
                // With three toms and a fill from step 12, k runs 0, 0, 1, 2: high, high, mid,
                // low.
                add(toms[std::min(k, toms.size() - 1)], t, s % 2 ? 0.6 : 0.85, "fill");
                if (s % 4 == 0) add(kick, t, 0.7);
                continue;
            }
            if (s == 0 || s == 8 || (s == 10 && rng.chance(0.4)) || (s == 6 && rng.chance(0.2)))
                add(kick, t, s == 0 ? 0.95 : 0.85);
            if (s == 4 || s == 12) {
                if (rng.chance(0.2)) {
                    // A flam: a soft grace note 12 to 28 ms before the stroke.
                    add(snare, t - rng.between(0.012, 0.028), 0.35, "flam");
                    // Each stroke gets its own shift of up to 4 ms, so the grace note still leads
                    // by at least 12 - 8 = 4 ms.
                    add(snare, t, 0.9, "flam");
                } else {
                    add(snare, t, 0.85);
                }
            } else if ((s == 7 || s == 9 || s == 15) && rng.chance(0.3)) {
                add(snare, t, rng.between(0.12, 0.25), "ghost");
            }
            if (s == 0 && crash_next) {
                add(crash, t, 0.85);
                continue;
            }
            if (sixteenths || s % 2 == 0) {
                if (s == 14 && open_hat >= 0 && rng.chance(0.35)) add(open_hat, t, 0.6);
                else add(hat, t, s % 4 == 0 ? 0.7 : 0.45);
            }
        }
        // The last bar always has a fill; the crash due after it is added below the loop.
        crash_next = fill;
    }
    sc.seconds = lead_in + bars * 16 * step + 1.0;
    // A last crash with the kick on the closing downbeat.
    add(kick, sc.seconds - 1.0, 0.95);
    add(crash, sc.seconds - 1.0, 0.85);
    // The closing hits sit 1 s before the earlier end, so 2.5 s remain for them to ring: two bars
    // at 120 BPM put them near 4.5 s in a 7 s track.
    sc.seconds += 1.5;
    return sc;
}

std::vector<int> learn_instruments(const KitSpec &kit)
{
    std::vector<int> out;
    for (Role r : {Role::kick, Role::snare, Role::hat, Role::open_hat, Role::tom_low,
                   Role::tom_mid, Role::tom_high, Role::crash, Role::ride, Role::clap}) {
        for (std::size_t i = 0; i < kit.instruments.size(); i++)
            if (kit.instruments[i].role == r) {
                out.push_back(int(i));
                break;
            }
    }
    // The roles were collected in the order listed above, not the kit's: HardElectro1 gives crash
    // 5 before clap 4.
    std::sort(out.begin(), out.end());
    return out;
}

Scene isolated(const LoadedKit &kit, const std::vector<int> &instruments, int per, double gap)
{
    static const float velocities[] = {1.0f, 0.55f, 0.8f, 0.35f, 0.9f, 0.65f, 0.45f, 0.75f};
    Scene sc;
    double t = lead_in;
    for (int inst : instruments) {
        for (int k = 0; k < per; k++) {
            // k restarts for each instrument, so all get the same velocities; from the ninth hit
            // on, the eight repeat.
            sc.hits.push_back({t, inst, velocities[k % 8], ""});
            t += sound_seconds(kit, inst) + gap;
        }
    }
    sc.seconds = t;
    return sc;
}

Scene learn_groove(const LoadedKit &kit, double bpm, int bars, std::uint64_t seed)
{
    Random rng(seed);
    Scene sc;
    const auto insts = learn_instruments(*kit.spec);
    const double step = 60.0 / bpm / 2;
    for (int k = 0; k < bars * 8; k++) {
        int inst = insts[std::size_t(rng.uniform() * double(insts.size()))];
        sc.hits.push_back({lead_in + k * step + rng.between(-0.004, 0.004), inst,
                           float(rng.between(0.5, 1.0)), ""});
    }
    sc.seconds = lead_in + bars * 8 * step + 1.5;
    return sc;
}

Scene soft_hats(const LoadedKit &kit, double bpm, double seconds, std::uint64_t seed)
{
    Random rng(seed);
    Scene sc;
    const int hat = kit.find(Role::hat);
    const double step = 60.0 / bpm / 2;
    // At 120 BPM and 3 s the hits fall at 0.5, 0.75 and so on up to 2.25 s, eight in all, before
    // the random shift.
    for (double t = lead_in; t < seconds - 0.5; t += step)
        sc.hits.push_back({t + rng.between(-0.004, 0.004), hat, float(rng.between(0.15, 0.3)), ""});
    sc.seconds = seconds;
    return sc;
}

const std::vector<std::string> &clip_names()
{
    static const std::vector<std::string> names = {"crash",     "kick-tail", "flam",     "soft-hats-noise",
                                                   "pair-stereo", "pair-mono", "noise"};
    return names;
}

// The clips come from the first kit (recorded acoustic drums, 48 kHz
// sources) except the stereo pair, which uses a kit of stereo samples.
bool render_clip(const std::string &name, int sample_rate, Track &out, std::string &error)
{
    // Checked before any kit is loaded; it also means the last branch below is reached only by the
    // two pair clips.
    if (std::find(clip_names().begin(), clip_names().end(), name) == clip_names().end()) {
        error = "no clip named '" + name + "'";
        return false;
    }
    const bool pair = name == "pair-stereo" || name == "pair-mono";
    LoadedKit kit;
    if (!load_kit(pair ? "circAfrique v4" : "rumpf_kit_z01_h2", sample_rate, kit, error))
        return false;
    Scene sc;
    if (name == "crash") {
        sc.hits = {{0.5, kit.find("crash"), 1.0f, ""}};
        sc.seconds = 3.0;
    } else if (name == "kick-tail") {
        int k = kit.find("kick_long");
        sc.hits = {{0.3, k, 1.0f, ""}, {1.5, k, 0.7f, ""}, {2.7, k, 0.9f, ""}};
        sc.seconds = 4.0;
    } else if (name == "flam") {
        int s = kit.find("snare");
        sc.hits = {{0.3, s, 0.35f, "flam"}, {0.32, s, 1.0f, "flam"},
                   {1.3, s, 0.4f, "flam"},  {1.315, s, 0.9f, "flam"},
                   {2.3, s, 0.9f, ""}};
        sc.seconds = 3.0;
    } else if (name == "soft-hats-noise") {
        sc = soft_hats(kit, 120, 3.0, 5);
    } else if (name == "noise") {
        sc.seconds = 10.0;
    } else {
        // Both pair clips use the same seed, so they hold the same hits and differ only in the
        // last argument to render().
        sc = groove(kit, 110, 2, 9);
    }
    out = render(kit, sc.hits, sc.seconds, name == "pair-stereo");
    if (name == "soft-hats-noise") add_pink_noise(out, -45, 11);
    if (name == "noise") add_pink_noise(out, -36, 13);
    if (pair) normalise_peak(out, -1);
    return true;
}

}  // namespace pbkit
