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
// Largest layout store an object keeps per input, floats (4 MB); banks of
// longer windows lay every frame out whole.
constexpr size_t rows_frames_max = (size_t)1 << 20;
// Broadcast groups of a pass: at most this many run at once.
constexpr int bcast_chunk = 4;

// The rows of one hop h.  Row r, column c holds the sample at r + c * h,
// counted from column 0's first sample; a frame starting at sample phase
// (0 .. h-1) of column base has its sample p at row (phase + p) mod h,
// column base + (phase + p) / h.  A frame reads ncols columns from its
// base.  A frame laid out whole has base and phase 0 and rows of ncols
// columns; the stores an object keeps per input (dudi_rows_frames) have
// rows of width columns, so that a frame's columns can move along them
// from frame to frame.
struct rows_layout {
    int hop;      // samples between the starts of two columns
    int nrows;    // rows transposed: the hop rounded up to 8 (rows from the
                  // hop on are never stored)
    int ncols;    // columns a frame reads from its base
    int width;    // columns per row of a kept store (ncols and room to move)
    size_t off;   // offset of row 0 in a kept store, floats; row r starts
                  // r * width floats further
    size_t whole; // the same in the scratch store of whole frames, rows
                  // ncols floats apart
    size_t grid;  // offset in grid[] of this hop's positions in a kept
                  // store: entry t (0 <= t < hop + npoints) is
                  // (t mod hop) * width + t / hop
    size_t grid_whole;  // the same in the scratch store
    int last_q, last_r;  // (npoints - 1) / hop and (npoints - 1) mod hop
    int all_q, all_r;    // npoints / hop and npoints mod hop
};

// A run of consecutive row groups of one filter.
struct rows_chunk {
    int layout;         // its filter's rows
    int ngroups;        // groups in the run, 1 .. row_chunk
    int length;         // kernel length of the filter
    int col;            // column (application) of the run's first lane
    const float *kernel;  // the filter's (re, im) kernel
    int skip;           // the filter's first buffer position
    int out;            // scratch slot of the run's first lane
    int filter;         // the filter
    int nhops;          // its applications
    int keep;           // offset in an energy store of the re^2 + im^2 of
                        // the run's first lane (see dudi_rows::ebase)
};

// Up to bcast_chunk broadcast groups of four lanes, consecutive in order of
// their first sample; their running sums share the scratch of the pass.
struct bcast_pass {
    int first[bcast_chunk];  // per group: first buffer position
    int last[bcast_chunk];   // per group: position after its last
    int job;                 // index in jobs[] of the pass's first lane
};

// A stretch of a broadcast pass over which the same groups are active.
struct rows_piece {
    int pass;             // the pass
    int pos, end;         // its buffer positions, first and after the last
    int nb;               // groups active
    int bg[bcast_chunk];  // their numbers in the pass
    size_t kern;          // offset in kern[] of its kernels (see rows_seg)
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

// The stretches of one frame in running order, with the row runs they
// name.  Every frame runs the bank's; an object's frame that takes over
// applications from the frame before runs the object's own (the same
// broadcast pieces, shorter runs).
struct rows_sched {
    int nsegs;           // stretches
    int nchunks;         // row runs
    rows_seg *segs;      // nsegs records
    rows_chunk *chunks;  // nchunks records
    int *lo;             // per layout: columns from a frame's base before
                         // the first its runs read (at phase 0; the phase
                         // only moves them on), which are not laid out
};


struct dudi_rows {
    size_t bytes;        // size of this block, for the release
    int npoints;         // window length, samples
    int nlayouts;        // distinct hops of the row filters
    int nfilters;        // filters of the bank
    int finite_only;     // flag: some broadcast lane starts or ends inside
                         // its group's span, so only finite frames run here
    int width;           // filters rounded up to 8: one row of esum
    int bhops;           // most applications of a broadcast filter: rows
                         // of esum
    int npieces;         // broadcast pieces
    int nslots;          // lanes of re[] and im[]
    rows_sched whole;    // the schedule of a frame computed whole
    rows_layout *layouts;  // nlayouts records
    bcast_pass *passes;    // broadcast passes
    rows_piece *pieces;    // npieces records, in order
    dudi_filter *filters;  // the bank's filters (kernels the bank's)
    int *lay_of;         // per filter: its layout, or -1 (broadcast filters
                         // and those not designed)
    int *ebase;          // per row filter: offset of its application 0 in
                         // an energy store (round8(nhops) + 8 floats each,
                         // room for a run's lanes past its last); -1 others
    size_t nenergy;      // floats of an energy store
    int *jobs;           // per broadcast lane: its application's place in
                         // esum, or -1
    int *grid;           // per layout: the store offset of every sample
                         // position from a frame's base column and phase
    size_t nrowfloats;   // floats of one input's kept layout store; 0:
                         // none (they would take too much room)
    size_t tail;         // floats past the last store that moving its
                         // columns back may read
    int front;           // zeros in xpad before the frame (a hop less one)
    float *kern;         // broadcast kernels, see rows_seg
    float *xpad;         // scratch: front zeros, the frame, then zeros
                         // for the layouts' reads past it
    float *rows;         // scratch: the layouts of a frame laid out whole
    float *re, *im;      // scratch: a row run's running sums between
                         // stretches (the bank's objects all run on the
                         // one scheduler thread)
    float *bacc;         // scratch: per pass, bcast_chunk x 8 running sums
    float *esum;         // scratch: re^2 + im^2 of application a of
                         // broadcast filter j at a * width + j; zero where a
                         // filter has no such application, so the powers
                         // are summed eight filters to a vector
    float *psum;         // scratch: per row filter, its power over the
                         // applications of its runs so far
    float *energy;       // scratch: the energy store of a frame no object
                         // keeps: re^2 + im^2 of every row filter's
                         // applications
};

// Where one input's frames stand in its layout store: per layout, the
// frame's base column and phase, and the columns already laid out.
struct rows_place {
    int base;     // column of the frame's first sample
    int phase;    // its row
    int valid;    // columns from base up to this one hold every row that
                  // this frame and the ones after it read
};

// The layouts an object keeps of each input from frame to frame, so that
// a frame lays out only the columns the samples since the frame before
// complete.
struct rows_step {
    int cols;     // columns a frame's base moves on by, at least
    int phase;    // rows its phase moves on by (one column more past the
                  // hop)
};

// A row filter whose application hop divides the frame hop: application
// a of a frame reads the samples of application a + d of the frame before,
// with the same kernel, so its re^2 + im^2 is that one's, bit for bit.
struct rows_take {
    int filter;   // the filter
    int d;        // applications per frame hop: the ones computed anew
    int taken;    // applications taken over: the first nhops - d
    int ebase;    // offset of its application 0 in an energy store
};

struct dudi_rows_frames {
    size_t bytes;        // size of this block, for the release
    int ninputs;         // inputs
    int nlayouts;        // layouts per input (the bank's)
    int keep_rows;       // flag: each input's layouts are kept (stores);
                         // else every frame is laid out whole
    int ntakes;          // filters taking applications over
    rows_step *steps;    // per layout: from one frame to the next (the hop
                         // samples from one frame's start to the next)
    int *live;           // per input: flag, its places and energies are
                         // those of its latest frame, which the next
                         // follows by hop samples
    rows_place *places;  // input i's layout k at i * nlayouts + k
    float *stores;       // input i's layout store at i * nrowfloats
    rows_take *takes;    // ntakes records, in filter order
    rows_sched fresh;    // the schedule of a frame that takes over: the
                         // takes' runs only from application `taken` on
    float *energies;     // input i's energy store at i * nenergy: its
                         // latest frame's re^2 + im^2 of every row
                         // filter's applications
};

#endif
