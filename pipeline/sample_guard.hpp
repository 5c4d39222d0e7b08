// Samples the onset analysis cannot take: not numbers (inf, NaN), or so
// large that the detector's filter powers overflow to infinity.  Either
// stays in the detector's masks and the second stage's filters for the
// rest of the sound and hides every later attack, so such samples are
// analysed as silence, counted, and named in a console line.
#ifndef PATCHBAY_PIPELINE_SAMPLE_GUARD_HPP
#define PATCHBAY_PIPELINE_SAMPLE_GUARD_HPP

#include "detector.hpp"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace pbpipe {

// The largest magnitude analysed, 240 dB over full scale: far above any
// recorded sound (float files holding integer ranges reach 2^31), far
// below where one sample's power overflows the detector (about 1e21).
inline constexpr float usable_sample_limit = 1e12f;

class SampleGuard {
  public:
    // True when v[0..n) holds a sample the analysis cannot take.
    static bool any(const float *v, std::size_t n)
    {
        // One pass without branches: magnitudes order as their bit patterns
        // do, NaN and the infinities above every finite one.
        std::uint32_t lim;
        std::memcpy(&lim, &usable_sample_limit, sizeof lim);
        std::uint32_t bad = 0;
        for (std::size_t i = 0; i < n; i++) {
            std::uint32_t u;
            std::memcpy(&u, &v[i], sizeof u);
            bad |= std::uint32_t((u & 0x7fffffffu) > lim);
        }
        return bad != 0;
    }
    // v[0..n) into out[0..n) with those samples as 0; v[0] sounds at t0
    // seconds, at sample rate sr.  out may be v.
    void clean(const float *v, std::size_t n, float *out, double t0, int sr)
    {
        for (std::size_t i = 0; i < n; i++) {
            const float x = v[i];
            if (std::fabs(x) <= usable_sample_limit) {  // false for NaN
                out[i] = x;
                continue;
            }
            out[i] = 0.0f;
            const double t = t0 + double(i) / sr;
            if (count_++ == 0 || t < first_s_) first_s_ = t;
        }
    }
    std::int64_t count() const { return count_; }
    // The console line, if any sample was cleaned.
    void report(std::vector<ConsoleLine> &console) const
    {
        if (count_ == 0) return;
        char at[32];
        std::snprintf(at, sizeof at, "%.3f", first_s_);
        console.push_back({false, std::to_string(count_) +
                                      (count_ == 1 ? " sample is" : " samples are") +
                                      " not a number (inf or NaN) or beyond +-1e12, the first at " +
                                      at + " s: analysed as silence"});
    }

  private:
    std::int64_t count_ = 0;  // samples cleaned
    double first_s_ = 0;      // when the earliest of them sounds, seconds
};

}  // namespace pbpipe

#endif
