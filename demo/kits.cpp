// The development kits: for each, the samples the renderer plays and the
// role each plays in a groove.  The package's other kits are kept for
// acceptance and are deliberately absent: nothing here can name them.
#include "kitrender.hpp"

namespace pbkit {

namespace {

// Adjacent string literals join, so LAYERS5("Maraca") becomes a braced list running from
// "Maraca-Softest.wav" to "Maraca-Hardest.wav". The argument must be a literal, not a variable.
// Keep the order from soft to hard, because the scene code takes an instrument's last layer as its
// loudest.
#define LAYERS5(stem) {stem "-Softest.wav", stem "-Soft.wav", stem "-Med.wav", stem "-Hard.wav", stem "-Hardest.wav"}

// An instrument's position in its list is its index: learn_instruments() returns these positions
// and, where a role occurs twice, keeps the first. So "kick" must stay ahead of "kick_long" for
// learning to use it. render_clip() asks for "crash", "snare" and "kick_long" of the first kit by
// name, so renaming one breaks a clip.
std::vector<KitSpec> make_kits()
{
    using R = Role;
    // A kit need not fill every role. HardElectro1 has no toms, for example, and groove() then
    // plays its fills on the snare; only the first two kits have a ride.
    return {
        {"rumpf_kit_z01_h2", "rumpf",
         {
             {"kick", R::kick, {"beats_06-38.flac"}, 0.85f, 0.0f},
             {"snare", R::snare, {"beats_01-21.flac"}, 0.75f, -0.15f},
             {"hat_closed", R::hat, {"beats_09-10.flac"}, 0.35f, 0.45f},
             {"hat_open", R::open_hat, {"beats_08-31.flac"}, 0.4f, 0.45f},
             {"tom_low", R::tom_low, {"beats_08-17.flac"}, 0.65f, -0.6f},
             {"tom_mid", R::tom_mid, {"beats_08-18.flac"}, 0.6f, -0.2f},
             {"tom_high", R::tom_high, {"beats_08-19.flac"}, 0.6f, 0.2f},
             {"crash", R::crash, {"beats_06-43.flac"}, 0.5f, -0.5f},
             {"ride", R::ride, {"beats_06-40.flac"}, 0.35f, 0.6f},
             {"clap", R::clap, {"beats_01-26.flac"}, 0.55f, 0.1f},
             {"kick_long", R::kick, {"beats_06-46.flac"}, 0.85f, 0.0f},
         }},
        {"Audiophob", "audiophob",
         {
             {"kick", R::kick, {"86335__zgump__tom-0105.wav"}, 0.85f, 0.0f},
             {"snare", R::snare, {"25671__walter-odington__garage-city-snare-snappy.wav"}, 0.7f, -0.15f},
             {"hat_closed", R::hat, {"116973__cbeeching__hat-light.wav"}, 0.35f, 0.45f},
             {"hat_open", R::open_hat, {"104227__minorr__hhat-paiste-302-14-open-p.wav"}, 0.4f, 0.45f},
             {"tom_low", R::tom_low, {"99930__menegass__noise-tom0.wav"}, 0.6f, -0.6f},
             {"tom_mid", R::tom_mid, {"99931__menegass__noise-tom1.wav"}, 0.6f, -0.2f},
             {"tom_high", R::tom_high, {"101450__menegass__tomh.wav"}, 0.6f, 0.2f},
             {"crash", R::crash, {"124101__connersaw8__crash.wav"}, 0.5f, -0.5f},
             {"ride", R::ride, {"15590__lewis__sabmute.wav"}, 0.4f, 0.6f},
             {"clap", R::clap, {"29800__stomachache__3.wav"}, 0.55f, 0.1f},
         }},
        {"HardElectro1", "hardelectro",
         {
             {"kick", R::kick, {"PowR_BD_1.flac"}, 0.85f, 0.0f},
             {"snare", R::snare, {"PowR_SN_1.flac"}, 0.7f, -0.15f},
             {"hat_closed", R::hat, {"Hard_CHH_01.flac"}, 0.35f, 0.45f},
             {"hat_open", R::open_hat, {"Hard_Hse_OHH_1.flac"}, 0.4f, 0.45f},
             {"clap", R::clap, {"Clap_1.flac"}, 0.55f, 0.1f},
             {"crash", R::crash, {"xFX_6.flac"}, 0.45f, -0.5f},
         }},
        {"ElectricEmpireKit", "electricempire",
         {
             {"kick", R::kick, {"EE_Kick_Hard_1.flac"}, 0.85f, 0.0f},
             {"snare", R::snare, {"EE_Snare_1.flac"}, 0.7f, -0.15f},
             {"hat_closed", R::hat, {"EE_Hat_Cl_Dirty.flac"}, 0.35f, 0.45f},
             {"hat_open", R::open_hat, {"EE_Hat_Op_Dirty.flac"}, 0.4f, 0.45f},
             {"tom_low", R::tom_low, {"EE_Drum_1.flac"}, 0.6f, -0.5f},
             {"tom_high", R::tom_high, {"EE_Drum_2.flac"}, 0.6f, 0.3f},
             {"clap", R::clap, {"EE_Clap.flac"}, 0.55f, 0.1f},
             {"kick_long", R::kick, {"EE_Kick_Nz.flac"}, 0.85f, 0.0f},
         }},
        {"circAfrique v4", "circafrique",
         {
             {"dununba", R::kick, {"Dununba1 Head Hit.wav"}, 0.85f, 0.0f},
             {"djembe_slap", R::snare, {"Djembe1 Slap.wav"}, 0.7f, -0.2f},
             {"kenkeni_bell", R::hat, {"Kenkeni1 Bell Mute.wav"}, 0.4f, 0.5f},
             {"sangban_bell", R::open_hat, {"Sangban1 Bell Hit.wav"}, 0.4f, 0.5f},
             {"sangban", R::tom_low, {"Sangban1 Head Hit.wav"}, 0.7f, -0.5f},
             {"djembe_tone", R::tom_mid, {"Djembe1 Tone.wav"}, 0.65f, -0.1f},
             {"kenkeni", R::tom_high, {"Kenkeni1 Head Hit.wav"}, 0.65f, 0.3f},
             {"dununba_bell", R::crash, {"Dununba1 Bell.wav"}, 0.45f, -0.5f},
         }},
        {"Gimme A Hand 1.0", "gimmeahand",
         {
             {"cajon_thump", R::kick, LAYERS5("CajonThumps"), 0.85f, 0.0f},
             {"cajon_slap", R::snare, LAYERS5("CajonSlaps"), 0.7f, -0.15f},
             {"maraca", R::hat, LAYERS5("Maraca"), 0.4f, 0.5f},
             {"tambourine", R::open_hat, LAYERS5("Tambourine"), 0.4f, 0.5f},
             {"bongo_low", R::tom_low, LAYERS5("BongoLo"), 0.6f, -0.4f},
             {"bongo_high", R::tom_high, LAYERS5("BongoHi"), 0.6f, 0.4f},
             {"cowbell", R::crash, LAYERS5("Cowbell"), 0.45f, -0.5f},
             {"clap", R::clap, LAYERS5("HandClap"), 0.55f, 0.1f},
         }},
    };
}

#undef LAYERS5

}  // namespace

// Hands out a reference to one shared table, so callers may keep pointers to its entries;
// find_kit() depends on this.
const std::vector<KitSpec> &development_kits()
{
    // Built on the first call and not at program start, so other static objects may ask for the
    // kits during their own initialisation. The language guarantees that concurrent first calls
    // build it once.
    static const std::vector<KitSpec> kits = make_kits();
    return kits;
}

// Scans the table in order and matches either of a kit's two names exactly, case included: "Gimme
// A Hand 1.0" and "gimmeahand" give the same entry, "GimmeAHand" gives none.
const KitSpec *find_kit(const std::string &name)
{
    // The reference matters: it binds to the entry in the static table, whereas a copy would leave
    // the returned pointer dangling.
    for (auto &k : development_kits())
        if (name == k.name || name == k.slug) return &k;
    // An unknown or empty name ends here, so callers must test for null.
    return nullptr;
}

}  // namespace pbkit
