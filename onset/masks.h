// masks.h: the mask update and the growth of one dudi~ frame from its
// filter powers (masks.cpp; no host calls), used by the frame analysis
// (analysis.cpp).
#ifndef PATCHBAY_ONSET_MASKS_H
#define PATCHBAY_ONSET_MASKS_H

#include "dudi.h"

// Room the lists of rising filters need: every filter of every input, and
// the eight entries past the last that a vector store may write.
constexpr int dudi_rose_room = DUDI_MAXINPUTS * DUDI_SLOTS;

// The mask ring slots of a frame.
struct dudi_ring_slots {
    int prev;  // the frame before's slot
    int cur;   // this frame's slot, written here
    int ref;   // the slot the growth compares against, attackframes back
};

// Updates every input's masks, countups, powers and (outside an attack)
// before from the frame's powers (ninputs x nfilters, input by input),
// and lists the filters whose power rose above its reference: their powers
// in rose_pw and references in rose_ref, input by input and filter by
// filter (both arrays dudi_rose_room long).  Returns the list's length.
int dudi_masks_update(dudi_object *x, const float *powers,
                      dudi_ring_slots slots, float *rose_pw, float *rose_ref);

// The growth over the listed rises, each relative rise rounded to float
// as it is added, in the list's order.
float dudi_masks_growth(const dudi_object *x, const float *rose_pw,
                        const float *rose_ref, int n);

#endif
