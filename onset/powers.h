// powers.h: the parts of the dudi~ power engine, shared by the files that
// build and run them (no host calls).
//
//   plan.cpp           the plan of a bank: which engine runs, and the
//                      reference loop
//   powers_rows.cpp, powers_rows_run.cpp
//                      one buffer at a time with AVX2 (AVX-512 pairing
//                      its row groups): applications in
//                      eight-lane groups, vectors formed by one load from
//                      the frame laid out in rows by phase (the schedule,
//                      compiled once per bank, and its vector code)
//   powers_groups.cpp  one buffer at a time otherwise (and for frames the
//                      rows engine leaves): the applications of a bank
//                      packed four to a vector group
//   powers_batch.cpp   several buffers at once (inputs, frames): one buffer
//                      per vector lane (powers_lanes.h)
//   powers_frames.cpp  the same for one object's consecutive frames,
//                      taking over what a frame shares with the frame
//                      before
//
// Every engine computes each application's (re, im) sums in order of the
// kernel position and each filter's power over its applications in order,
// exactly as dudi_filter_power does; they differ only in which independent
// sums share a vector.
#ifndef PATCHBAY_ONSET_POWERS_H
#define PATCHBAY_ONSET_POWERS_H

#include "dudi.h"

#include <cstddef>

struct dudi_groups;
struct dudi_rows;
struct dudi_batch;
struct dudi_frames;
struct dudi_rows_frames;

struct dudi_plan {
    size_t bytes;              // size of this record, for the release
    int nfilters;              // filters covered
    int level;                 // DUDI_LEVEL_* in use
    int batch_min;             // buffers from which dudi_bank_powers_many
                               // runs the batched engine
    int rows_on;               // flag: one buffer runs the rows engine
                               // where the level allows (tests and
                               // benchmarks turn it off)
    struct dudi_groups *groups;  // the one-buffer engine's layout
    struct dudi_rows *rows;      // the AVX2 one-buffer engine's schedule;
                                 // null without x86 vectors
    struct dudi_batch *batch;    // the batched engine's layout; null for
                                 // windows too long to batch
    int live[DUDI_SLOTS];      // all ones for a designed filter, 0 for the
                               // others and the slots past nfilters: the
                               // lanes the frame analysis updates (masks.cpp)
};

// ---- powers_groups.cpp -------------------------------------------------

struct dudi_groups *dudi_groups_new(const dudi_filter *filters, int nfilters,
                                    void *(*alloc)(size_t));
void dudi_groups_free(struct dudi_groups *g, void (*release)(void *, size_t));
// Powers of filters 0 .. nfilters-1 over one buffer; wide: pairs of groups
// in 256-bit vectors (the processor must have AVX).
void dudi_groups_powers(const struct dudi_groups *g, int wide, int nfilters,
                        const float *buffer, float *power);

// ---- powers_rows.cpp ---------------------------------------------------

struct dudi_rows *dudi_rows_new(const dudi_filter *filters, int nfilters,
                                int npoints, void *(*alloc)(size_t));
void dudi_rows_free(struct dudi_rows *r, void (*release)(void *, size_t));
// Powers of filters 0 .. nfilters-1 over one buffer at a level (AVX2 or
// above, which the processor must have; 512-bit vectors at
// DUDI_LEVEL_AVX512); returns 0, computing nothing, for a frame it leaves
// to the four-lane engine (an infinity or NaN where a lane would multiply
// it by a zero kernel value).
int dudi_rows_powers(const struct dudi_rows *r, int level, int nfilters,
                     const float *buffer, float *power);
// The layouts an object with ninputs inputs keeps from frame to frame,
// each frame starting hop samples after the one before: a frame then lays
// out only the columns its new samples complete.  Null where frames do not
// overlap, or without the rows engine.
struct dudi_rows_frames *dudi_rows_frames_new(const struct dudi_rows *r, int hop,
                                              int ninputs, void *(*alloc)(size_t));
void dudi_rows_frames_free(struct dudi_rows_frames *f,
                           void (*release)(void *, size_t));
// Forgets every input's latest frame (null: nothing): the next frames are
// laid out whole.  For frames computed another way, or samples skipped.
void dudi_rows_frames_forget(struct dudi_rows_frames *f);
// As dudi_rows_powers for input's next frame: hop samples after the one it
// gave before (unless forgotten since), else laid out whole.  A frame left
// to the four-lane engine (0) is forgotten.
int dudi_rows_frames_powers(const struct dudi_rows *r, struct dudi_rows_frames *f,
                            int level, int input, int nfilters,
                            const float *buffer, float *power);

// ---- powers_batch.cpp --------------------------------------------------

// Null when the window is too long for the lane buffer (see the file).
struct dudi_batch *dudi_batch_new(const dudi_filter *filters, int nfilters,
                                  int npoints, void *(*alloc)(size_t));
void dudi_batch_free(struct dudi_batch *b, void (*release)(void *, size_t));
// Vector lanes of the batched engine at a level (0 below DUDI_LEVEL_SSE2).
int dudi_batch_lanes(int level);
// Powers of filters 0 .. nfilters-1 over n buffers of npoints samples:
// power[b * nfilters + j] for buffer b.  level >= DUDI_LEVEL_SSE2.
void dudi_batch_powers(const struct dudi_batch *b, int level, int nfilters,
                       const float *const *buffers, int n, float *power);

// ---- powers_frames.cpp -------------------------------------------------

// The frames' state of an object with ninputs inputs whose frames start
// hop samples apart; null where nothing can be taken over (hop at least
// the window, no filter's hop dividing it, or a window too long to batch).
struct dudi_frames *dudi_frames_new(const dudi_filter *filters, int nfilters,
                                    int npoints, int hop, int ninputs,
                                    void *(*alloc)(size_t));
void dudi_frames_free(struct dudi_frames *r, void (*release)(void *, size_t));
// Whether the frames run at a level: its lanes a multiple of the inputs,
// so that a chunk of lanes holds whole frames.
int dudi_frames_fit(const struct dudi_frames *r, int level);
// The next frames' powers, as dudi_batch_powers: buffers[k * ninputs + i]
// is input i of frame k, each frame hop samples after the one before and
// the first after the frame these last saw (if it is not, forget first).
void dudi_frames_powers(struct dudi_frames *r, const struct dudi_batch *b,
                        int level, int nfilters, const float *const *buffers,
                        int n, float *power);
// Forgets the latest frame: the next is computed whole.  For a frame
// analysed another way, or samples skipped.
void dudi_frames_forget(struct dudi_frames *r);

#endif
