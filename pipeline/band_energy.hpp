// Short-time energies of a signal in a few wide bands: the second stage's
// view of the audio.  Each band is a second-order Butterworth high-pass at
// its lower edge followed by a second-order Butterworth low-pass at its
// upper edge; the squared output is averaged over frames of about 0.7 ms.
#ifndef PIPELINE_BAND_ENERGY_HPP
#define PIPELINE_BAND_ENERGY_HPP

#include <array>
#include <cmath>

namespace pbpipe {

class BandEnergy {
  public:
    static constexpr int nbands = 5;
    static constexpr double frame_ms = 0.7;

    explicit BandEnergy(int sr);

    int frame_samples() const { return frame_; }
    // Width of band b at this sample rate, Hz.
    double width_hz(int b) const { return width_[b]; }
    // Adds one sample; true when it completed a frame, whose mean squared
    // output per band is then in energies().
    bool add(float sample)
    {
        // Every band's high-pass then low-pass, in direct form I, double
        // precision; the low-pass's input history is the high-pass's
        // output history.  The loop runs over the bands side by side.
        const double x = sample;
        for (int b = 0; b < lanes; b++) {
            const double h = hp_.b0[b] * x + hp_.b1[b] * x1_ + hp_.b2[b] * x2_ -
                             hp_.a1[b] * hy1_[b] - hp_.a2[b] * hy2_[b];
            const double l = lp_.b0[b] * h + lp_.b1[b] * hy1_[b] + lp_.b2[b] * hy2_[b] -
                             lp_.a1[b] * ly1_[b] - lp_.a2[b] * ly2_[b];
            hy2_[b] = hy1_[b];
            hy1_[b] = h;
            ly2_[b] = ly1_[b];
            ly1_[b] = l;
            acc_[b] += l * l;
        }
        x2_ = x1_;
        x1_ = x;
        if (++filled_ < frame_) return false;
        // Long silence lets the states decay into subnormal numbers, which
        // are slow: below any audible level they become 0.
        auto flush = [](double &v) {
            if (std::fabs(v) < 1e-30) v = 0;
        };
        flush(x1_);
        flush(x2_);
        for (int b = 0; b < nbands; b++) {
            out_[b] = float(acc_[b] / frame_);
            flush(hy1_[b]);
            flush(hy2_[b]);
            flush(ly1_[b]);
            flush(ly2_[b]);
        }
        acc_.fill(0);
        filled_ = 0;
        return true;
    }
    const std::array<float, nbands> &energies() const { return out_; }

  private:
    static constexpr int lanes = 6;  // the bands, padded with one that passes nothing
    // Biquad coefficients of every band (y = b0 x + b1 x1 + b2 x2 - a1 y1 - a2 y2).
    struct Coefficients {
        std::array<double, lanes> b0{}, b1{}, b2{}, a1{}, a2{};
    };
    Coefficients hp_, lp_;
    double x1_ = 0, x2_ = 0;                     // the last two input samples
    std::array<double, lanes> hy1_{}, hy2_{};    // the high-passes' last two outputs
    std::array<double, lanes> ly1_{}, ly2_{};    // the low-passes' last two outputs
    std::array<double, lanes> acc_{};
    std::array<float, nbands> out_{};
    std::array<double, nbands> width_{};
    int frame_ = 1, filled_ = 0;
};

}  // namespace pbpipe

#endif
