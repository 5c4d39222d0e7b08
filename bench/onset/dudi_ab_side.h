// dudi_ab_side.h: the interface of one side of the in-process A/B
// benchmark (bench_dudi_ab).  A side is one tree's host-free onset core
// with dudi_ab_side.cpp, built as a shared library that exports only these
// functions, so that two builds of the core can be loaded into one process
// and fed the same blocks.
#ifndef PATCHBAY_BENCH_ONSET_DUDI_AB_SIDE_H
#define PATCHBAY_BENCH_ONSET_DUDI_AB_SIDE_H

#include <cstdint>

// Raised whenever a function's meaning changes: the program refuses a side
// built from another version of this interface.
#define DUDI_AB_VERSION 1

extern "C" {

// DUDI_AB_VERSION as the side was built.
int dudi_ab_version(void);
// A dudi~ object with its bank, made as dudi_new and dudi_dsp leave it for
// blocks of block samples (every other setting at its default), or null
// when the arguments are out of range.  Its memory comes from the side's
// own arena, in order, so that two copies of one build place everything
// at the same offsets.  One object per side at a time.
void *dudi_ab_new(int npoints, int ninputs, int block);
void dudi_ab_free(void *side);
// One block of the perform routine: input i's block samples read from
// signal[i], then dudi_intake over them.
void dudi_ab_perform(void *side, float *const *signal, int block);
// Frames analysed so far.
int64_t dudi_ab_frames(const void *side);
// A digest of everything the object computed: every frame's growth, bits
// and powers as they were analysed, and the analysis state and windows
// left at the end.  Equal digests: the two builds gave the same bits.
uint64_t dudi_ab_digest(const void *side);
}

#endif
