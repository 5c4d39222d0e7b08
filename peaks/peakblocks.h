// peakblocks.h: the peak search in blocks of bins, on processors with AVX2.
//
// The same search as the one-bin-at-a-time scan of peaksearch.cpp, to the
// bit, for spectra whose total power is finite.  A block's windowed powers
// are formed side by side, its candidates picked from them without a branch
// per bin, and the candidates then estimated four at a time: every lane does
// exactly the operations of the scalar estimate, and the sines and cosines
// come from a polynomial whose float result is proven equal to the rounded
// double sine and cosine (pique_sincos_lanes).
#ifndef PATCHBAY_PEAKS_PEAKBLOCKS_H
#define PATCHBAY_PEAKS_PEAKBLOCKS_H

#include "peaks/peaksearch.h"

// True when this processor runs the block search (AVX2).
bool pique_blocks_available();

// What the block search needs besides the spectrum.
struct pique_block_request {
    int h;            // bins in the searched half, n / 2 (at least 6)
    float binhz;      // Hz per bin
    float twoinvn;    // 2 / n
    float theta;      // power threshold
    float errthresh;  // fit threshold; the test is on when above 0
    int limit;        // most peaks stored (at least 1)
    float *peakfreq, *peakamp, *peakre, *peakim;  // the results
};

// The search over bins 2 .. h - 4 of re/im, whose total power must be
// finite.  Returns the number of peaks stored.  Only when
// pique_blocks_available().
int pique_search_blocks(const pique_block_request &r, pique_floats re,
                        pique_floats im);

// (float) sin((double) x[i]) and (float) cos((double) x[i]) for i < n,
// as the block search forms them.  Only when pique_blocks_available().
void pique_sincos_lanes(const float *x, int n, float *s, float *c);
// pique_window(x[i]) for i < n, as the block search forms it.  Only when
// pique_blocks_available().
void pique_window_lanes(const float *x, int n, float *w);

#endif  // PATCHBAY_PEAKS_PEAKBLOCKS_H
