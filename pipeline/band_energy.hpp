// Short-time energies of a signal in a few wide bands: the second stage's
// view of the audio.  Each band is a second-order Butterworth high-pass at
// its lower edge followed by a second-order Butterworth low-pass at its
// upper edge; the squared output is averaged over frames of about 0.7 ms.
//
// The bands are filtered side by side, one vector lane per band, each lane
// doing exactly the arithmetic of a lone double-precision biquad pair
// (Biquad: the same sums in the same order).
#ifndef PIPELINE_BAND_ENERGY_HPP
#define PIPELINE_BAND_ENERGY_HPP

#include <array>
#include <cstddef>

namespace pbpipe {

class BandEnergy {
  public:
    static constexpr int nbands = 6;
    static constexpr double frame_ms = 0.7;
    // Each band's edges, Hz (bands may overlap).  An edge beyond 0.45 of
    // the sample rate is pulled down to it; a band left without width at a
    // low rate gives 0.
    struct Edges {
        double lo_hz, hi_hz;
    };
    static const Edges edges[nbands];

    explicit BandEnergy(int sr);

    int frame_samples() const { return frame_; }
    // Width of band b at this sample rate, Hz (0: none at this rate).
    double width_hz(int b) const { return width_[b]; }
    // One frame's mean squared output per band.
    using Energies = std::array<float, nbands>;

    // A band's filter: a bilinear-transform biquad (the audio-EQ cookbook
    // forms, Q = sqrt(1/2)) whose numerator is symmetric (b2 = b0, so it is
    // summed as b0 times the outer inputs' sum).  From input x to output y
    // it takes, left to right,
    //   y = b0 (x + x2) + b1 x1 - a2 y2 - a1 y1
    // (the last output's term last, so that one sample's output waits on
    // the last one's for a multiply and a subtraction only).
    struct Biquad {
        double b0, b1, a1, a2;
    };
    // The high-pass (or low-pass) with its edge at hz, pulled down to 0.45
    // of the rate sr.
    static Biquad biquad(double hz, bool high, int sr);
    // Adds n samples; writes the energies of each frame they complete to
    // e[0], e[1], ... (room for n frames is always enough) and returns how
    // many frames they completed.
    int add(const float *x, int n, Energies *e);

    // The filters' coefficients and state, one lane per band (the lanes
    // past nbands are idle: all their coefficients are 0).  Each band is
    // two biquads in direct form I; the low-pass's input history is the
    // high-pass's output history, so it is kept once.
    static constexpr int lanes = 8;
    struct Lanes {
        alignas(64) double hp[4][lanes]{};  // high-pass b0, b1, a1, a2
        alignas(64) double lp[4][lanes]{};  // low-pass b0, b1, a1, a2
        alignas(64) double x[2][lanes]{};   // last and second last input (alike in every lane)
        alignas(64) double h[2][lanes]{};   // last two high-pass outputs
        alignas(64) double y[2][lanes]{};   // last two low-pass outputs
        alignas(64) double acc[lanes]{};    // this frame's sum of squared outputs
    };

    // The filters' state as of the last sample added (for tests: it shows
    // every rounding of the last steps, which the energies round away).
    const Lanes &state() const { return s_; }

  private:
    Lanes s_;
    std::array<double, nbands> width_{};
    int frame_ = 1, filled_ = 0;
};

}  // namespace pbpipe

#endif
