// powers_rows.h: the records of the rows engine (powers_rows.cpp builds
// its schedule, powers_rows_run.cpp runs it); see powers_rows.cpp.
#ifndef PATCHBAY_ONSET_POWERS_ROWS_H
#define PATCHBAY_ONSET_POWERS_ROWS_H

#include "powers.h"

#include <cstddef>

#if defined(__x86_64__) || defined(__i386__)
#define DUDI_ROWS_ENGINE 1
#endif

// Filters with at least this many applications run in row groups.
constexpr int row_min_hops = 8;
// Row groups of one filter that run together.
constexpr int row_chunk = 4;
// Broadcast groups of a pass: at most this many run at once.
constexpr int bcast_chunk = 4;

// The rows of one hop.
struct rows_layout {
    int hop;      // samples between the starts of two columns
    int nrows;    // rows laid out: the hop rounded up to 8
    int ncols;    // columns laid out, a multiple of 8
    size_t off;   // offset of row 0 in the layout store, floats; row r
                  // starts r * ncols floats further
};

// A run of consecutive row groups of one filter.
struct rows_chunk {
    int layout;         // its filter's rows
    int ngroups;        // groups in the run, 1 .. row_chunk
    int length;         // kernel length of the filter
    int col;            // column (application) of the run's first lane
    const float *kernel;  // the filter's (re, im) kernel
    size_t taps;        // offset of the filter's tap offsets in taps[]
    int out;            // scratch slot of the run's first lane
    int filter;         // the filter
    int nhops;          // its applications
};

// Up to bcast_chunk broadcast groups of four lanes, consecutive in order of
// their first sample; their running sums share the scratch of the pass.
struct bcast_pass {
    int first[bcast_chunk];  // per group: first buffer position
    int last[bcast_chunk];   // per group: position after its last
    int job;                 // index in jobs[] of the pass's first lane
};

// A stretch of the schedule: steps of the active groups of a broadcast pass
// and taps of a row run advancing together.
struct rows_seg {
    int pass;           // broadcast pass, or -1
    int pos;            // its first buffer position in this stretch
    int nb;             // its groups active over the whole stretch
    int bg[bcast_chunk];  // their numbers in the pass
    size_t kern;        // offset in kern[] of the stretch's kernels: per
                        // step, nb x 8 floats ((re, im) of each lane)
    int chunk;          // row run, or -1
    int tap;            // its first kernel position in this stretch
    int steps;          // steps of each
};


struct dudi_rows {
    size_t bytes;        // size of this block, for the release
    int npoints;         // window length, samples
    int nlayouts;        // distinct hops of the row filters
    int nsegs;           // stretches of the schedule
    int finite_only;     // flag: some broadcast lane starts or ends inside
                         // its group's span, so only finite frames run here
    int width;           // filters rounded up to 8: one row of esum
    int maxhops;         // most applications of a filter: rows of esum
    rows_layout *layouts;  // nlayouts records
    rows_chunk *chunks;    // row runs
    bcast_pass *passes;    // broadcast passes
    rows_seg *segs;        // nsegs records, in running order
    int *jobs;           // per broadcast lane: its application's place in
                         // esum, or -1
    int *taps;           // per row filter and kernel position: offset of
                         // the sample of its application 0 in the layout
    float *kern;         // broadcast kernels, see rows_seg
    float *xpad;         // scratch: the frame, then zeros for the layouts'
                         // reads past it
    float *rows;         // scratch: the layouts
    float *re, *im;      // scratch: a row run's running sums between
                         // stretches (the bank's objects all run on the
                         // one scheduler thread)
    float *bacc;         // scratch: per pass, bcast_chunk x 8 running sums
    float *esum;         // scratch: re^2 + im^2 of application a of filter
                         // j at a * width + j; zero where a filter has no
                         // such application, so the powers are summed
                         // eight filters to a vector
};

#endif
