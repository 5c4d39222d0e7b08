// What the kit renderer plays: grooves with ghost notes, flams and fills,
// isolated hits, training sets for learning, soft hats, and the short
// clips the tests use.  Every scene is a list of hits from a seeded
// generator, so the same arguments always give the same track.
#ifndef DEMO_KITSCENES_HPP
#define DEMO_KITSCENES_HPP

#include "kitrender.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace pbkit {

struct Scene {
    std::vector<Hit> hits;
    double seconds = 0;  // track length (the last sample may ring on past it)
};

// A groove on a sixteenth-note grid: kick, snare on 2 and 4, hats in
// eighths (sixteenths below 110 BPM) with open hats, ghost notes on the
// snare, flams, a crash on the first bar and after each fill, and a tom
// fill (snare where the kit has no toms) closing every fourth bar.
// Timing varies by up to +-4 ms, velocity by about 10 %.
Scene groove(const LoadedKit &kit, double bpm, int bars, std::uint64_t seed);

// The instruments learning is asked to tell apart: the first instrument of
// each role the kit has, in the kit's order.
std::vector<int> learn_instruments(const KitSpec &kit);

// per hits of each instrument of `instruments`, one instrument after the
// other, each hit alone: the next starts when the previous sample has
// ended plus `gap` seconds.  Velocities cycle through loud and soft.
Scene isolated(const LoadedKit &kit, const std::vector<int> &instruments, int per, double gap);

// A groove for classification: eighth notes at bpm, each played by one
// instrument of learn_instruments() chosen at random, so that no two hits
// coincide and each reference onset has one instrument.
Scene learn_groove(const LoadedKit &kit, double bpm, int bars, std::uint64_t seed);

// Closed hats in eighths at bpm, velocity 0.15 .. 0.3.
Scene soft_hats(const LoadedKit &kit, double bpm, double seconds, std::uint64_t seed);

// The short labelled clips of the tests, by name (see clip_names()).
const std::vector<std::string> &clip_names();
bool render_clip(const std::string &name, int sample_rate, Track &out, std::string &error);

}  // namespace pbkit

#endif
