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
    bool add(float x)
    {
        for (int b = 0; b < nbands; b++) {
            double y = hp_[b].step(x);
            y = lp_[b].step(y);
            acc_[b] += y * y;
        }
        if (++filled_ < frame_) return false;
        for (int b = 0; b < nbands; b++) {
            out_[b] = float(acc_[b] / frame_);
            acc_[b] = 0;
            hp_[b].flush();
            lp_[b].flush();
        }
        filled_ = 0;
        return true;
    }
    const std::array<float, nbands> &energies() const { return out_; }

  private:
    // A biquad in direct form I, double precision.
    struct Biquad {
        double b0 = 1, b1 = 0, b2 = 0, a1 = 0, a2 = 0;
        double x1 = 0, x2 = 0, y1 = 0, y2 = 0;
        double step(double x)
        {
            double y = b0 * x + b1 * x1 + b2 * x2 - a1 * y1 - a2 * y2;
            x2 = x1;
            x1 = x;
            y2 = y1;
            y1 = y;
            return y;
        }
        // Long silence lets the states decay into subnormal numbers, which
        // are slow: below any audible level they become 0.
        void flush()
        {
            auto z = [](double &v) { if (std::fabs(v) < 1e-30) v = 0; };
            z(x1), z(x2), z(y1), z(y2);
        }
    };

    std::array<Biquad, nbands> hp_, lp_;
    std::array<double, nbands> acc_{};
    std::array<float, nbands> out_{};
    std::array<double, nbands> width_{};
    int frame_ = 1, filled_ = 0;
};

}  // namespace pbpipe

#endif
