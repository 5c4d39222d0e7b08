// peaksearch.h: the sinusoidal peak search of pique, free of the host.
//
// The input is the first half of an N-point complex spectrum as two float
// vectors.  The search windows it with a Hann kernel in the frequency domain,
// takes strict local maxima of the windowed power as candidates, estimates
// each candidate's fractional bin offset and amplitude, and optionally drops
// candidates that do not fit a single stationary sinusoid.
//
// Arithmetic is single precision except where a step says otherwise; the
// results are reproducible to the bit (build with -ffp-contract=off).
#ifndef PATCHBAY_PEAKS_PEAKSEARCH_H
#define PATCHBAY_PEAKS_PEAKSEARCH_H

#include <cstddef>

// The value of pi used throughout the search: 3.14159 rounded to float.
inline constexpr float pique_pi = 3.14159f;

// Response of the frequency-domain Hann window to a sinusoid lying x/pi bins
// away from the bin, normalised to 1 at x = 0.  The removable singularities
// at 0 and +-pi are replaced by their limits 1 and 0.5.
float pique_window(float x);

// Squared distance between the windowed value of bin m that a sinusoid of
// complex amplitude (are, aim) lying x/pi bins away would give, and the
// measured windowed value of bin m times scale.  re and im point at bin m;
// bins m - 1, m and m + 1 are read.
float pique_binerror(const float *re, const float *im, float x, float scale,
                     float are, float aim);

// A read-only run of floats whose elements lie `stride` bytes apart: a plain
// float array has stride 4; the host hands arrays out as one float at the
// start of each wider word.
struct pique_floats {
    const void *base;    // the first float
    std::size_t stride;  // bytes from one element to the next
};

// Finds the peaks of the spectrum re/im of n points (n >= 8; only elements
// 0 .. n/2 - 1 are read) at sample rate sr in Hz.  The fit test is on when
// errthresh > 0.  Accepted peaks go to entries 0 .. count - 1 of the four
// output arrays in ascending bin order, at most limit (>= 1) of them:
// frequency in Hz, amplitude, and the real and imaginary parts of the
// complex amplitude.  Returns count.  Allocates nothing.
int pique_search(int n, const float *re, const float *im, float sr,
                 float errthresh, int limit, float *peakfreq, float *peakamp,
                 float *peakre, float *peakim);
// The same over strided runs of floats.
int pique_search(int n, pique_floats re, pique_floats im, float sr,
                 float errthresh, int limit, float *peakfreq, float *peakamp,
                 float *peakre, float *peakim);
// The same, always one bin at a time (pique_search takes the block search
// of peakblocks.h where it can): the reference for the block search, and
// what processors without AVX2 run.
int pique_search_by_bin(int n, pique_floats re, pique_floats im, float sr,
                        float errthresh, int limit, float *peakfreq,
                        float *peakamp, float *peakre, float *peakim);

#endif  // PATCHBAY_PEAKS_PEAKSEARCH_H
