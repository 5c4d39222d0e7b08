// The band energies, filtered side by side in vector lanes, against a lone
// double-precision biquad pair per band: the same bits, however the audio
// is cut into pieces (the energies, and the filters' last outputs, which
// the energies' rounding to float would hide a change of order from).
#include "pipeline/band_energy.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

namespace {

using pbpipe::BandEnergy;
constexpr int nb = BandEnergy::nbands;

// y = b0 (x + x2) + b1 x1 - a2 y2 - a1 y1, left to right (b2 = b0).
struct Biquad {
    double b0, b1, a1, a2, x1 = 0, x2 = 0, y1 = 0, y2 = 0;
    double step(double x)
    {
        double y = b0 * (x + x2) + b1 * x1 - a2 * y2 - a1 * y1;
        x2 = x1, x1 = x, y2 = y1, y1 = y;
        return y;
    }
    void flush()
    {
        for (double *v : {&x1, &x2, &y1, &y2})
            if (std::fabs(*v) < 1e-30) *v = 0;
    }
};

Biquad design(double hz, bool high, int sr)
{
    double w = 2 * M_PI * std::min(hz, 0.45 * sr) / sr;
    double cw = std::cos(w), alpha = std::sin(w) / (2 * std::sqrt(0.5)), a0 = 1 + alpha;
    double g = high ? (1 + cw) / 2 : (1 - cw) / 2;
    return {g / a0, (high ? -2 * g : 2 * g) / a0, -2 * cw / a0, (1 - alpha) / a0};
}

// The energies, and each band's last two high-pass and low-pass outputs.
struct Reference {
    std::vector<BandEnergy::Energies> energies;
    double h[2][nb] = {}, y[2][nb] = {};
};

Reference reference(const std::vector<float> &x, int sr)
{
    Biquad hp[nb], lp[nb];
    for (int b = 0; b < nb; b++) {
        hp[b] = design(BandEnergy::edges[b].lo_hz, true, sr);
        lp[b] = design(BandEnergy::edges[b].hi_hz, false, sr);
    }
    const int frame = std::max(1, int(std::lround(BandEnergy::frame_ms * sr / 1000)));
    double acc[nb] = {};
    int filled = 0;
    Reference out;
    for (float v : x) {
        for (int b = 0; b < nb; b++) {
            // A band above the rate's reach gives 0.
            if (BandEnergy::edges[b].lo_hz >= std::min(BandEnergy::edges[b].hi_hz, 0.45 * sr)) continue;
            double y = lp[b].step(hp[b].step(v));
            acc[b] += y * y;
        }
        if (++filled < frame) continue;
        BandEnergy::Energies e;
        for (int b = 0; b < nb; b++) {
            e[b] = float(acc[b] / frame);
            acc[b] = 0;
            hp[b].flush(), lp[b].flush();
        }
        out.energies.push_back(e);
        filled = 0;
    }
    for (int b = 0; b < nb; b++) {
        out.h[0][b] = hp[b].y1, out.h[1][b] = hp[b].y2;
        out.y[0][b] = lp[b].y1, out.y[1][b] = lp[b].y2;
    }
    return out;
}

TEST(BandEnergy, SameBitsAsLoneBiquadsForAnyPieces)
{
    std::mt19937 rng(7);
    std::normal_distribution<float> noise(0.0f, 0.3f);
    // Noise; sparse clicks in long silence (the states decay and flush);
    // values near the float range's bottom; a full-scale square wave.
    std::vector<std::vector<float>> signals(4, std::vector<float>(20000));
    for (int i = 0; i < 20000; i++) {
        signals[0][i] = noise(rng);
        signals[1][i] = i % 7919 == 3 ? 0.9f : 0.0f;
        signals[2][i] = noise(rng) * 1e-37f;
        signals[3][i] = (i / 50) % 2 ? 1.0f : -1.0f;
    }
    for (int sr : {8000, 44100, 96000})
        for (std::size_t s = 0; s < signals.size(); s++) {
            const Reference want = reference(signals[s], sr);
            for (int piece : {1, 5, 31, 256, 4099}) {
                BandEnergy be(sr);
                std::vector<BandEnergy::Energies> got, e(std::size_t(piece) + 1);
                for (std::size_t i = 0; i < signals[s].size(); i += std::size_t(piece)) {
                    const int n = int(std::min(std::size_t(piece), signals[s].size() - i));
                    const int k = be.add(signals[s].data() + i, n, e.data());
                    got.insert(got.end(), e.begin(), e.begin() + k);
                }
                ASSERT_EQ(got.size(), want.energies.size()) << sr << " Hz, signal " << s << ", pieces of " << piece;
                EXPECT_EQ(std::memcmp(got.data(), want.energies.data(), got.size() * sizeof got[0]), 0)
                    << sr << " Hz, signal " << s << ", pieces of " << piece;
                const BandEnergy::Lanes &st = be.state();
                for (int k = 0; k < 2; k++)
                    for (int b = 0; b < nb; b++)
                        EXPECT_TRUE(std::memcmp(&st.h[k][b], &want.h[k][b], sizeof(double)) == 0 &&
                                    std::memcmp(&st.y[k][b], &want.y[k][b], sizeof(double)) == 0)
                            << sr << " Hz, signal " << s << ", pieces of " << piece << ", band " << b
                            << ", output " << k + 1 << " before";
            }
        }
}

}  // namespace
