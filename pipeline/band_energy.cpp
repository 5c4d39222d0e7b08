#include "band_energy.hpp"

#include <algorithm>
#include <cmath>

namespace pbpipe {

namespace {

// Band edges, Hz: kick body, low drums, snare and toms, the cracks, the
// cymbals.  An upper edge beyond 0.45 of the sample rate is pulled down.
constexpr double edges[BandEnergy::nbands + 1] = {30, 150, 600, 2500, 8000, 16000};

}  // namespace

BandEnergy::BandEnergy(int sr)
{
    frame_ = std::max(1, int(std::lround(frame_ms * sr / 1000)));
    const double q = std::sqrt(0.5);
    // Bilinear-transform biquads (the audio-EQ cookbook forms).
    auto design = [&](Coefficients &f, int b, double hz, bool high) {
        double w = 2 * M_PI * std::min(hz, 0.45 * sr) / sr;
        double cw = std::cos(w), alpha = std::sin(w) / (2 * q), a0 = 1 + alpha;
        double g = high ? (1 + cw) / 2 : (1 - cw) / 2;
        f.b0[b] = g / a0;
        f.b1[b] = (high ? -2 * g : 2 * g) / a0;
        f.b2[b] = g / a0;
        f.a1[b] = -2 * cw / a0;
        f.a2[b] = (1 - alpha) / a0;
    };
    for (int b = 0; b < nbands; b++) {
        design(hp_, b, edges[b], true);
        design(lp_, b, edges[b + 1], false);
        width_[b] = std::min(edges[b + 1], 0.45 * sr) - edges[b];
    }
}

}  // namespace pbpipe
