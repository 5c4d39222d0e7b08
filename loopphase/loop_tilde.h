// loop~: the phase and latched window size that drive a looping sampler.
#ifndef PATCHBAY_LOOP_TILDE_H
#define PATCHBAY_LOOP_TILDE_H

#include "host/plugin_api.h"

#include <cstddef>

// The state the perform routine works on; its address is the routine's
// first word.
struct loop_tilde_state {
    double phase;     // position in the cycle, [0, 1) (1 right after "set 1")
    t_float invsize;  // 1 / |size|: phase advance per unit of speed, (0, 1]
    t_float size;     // window size latched for this cycle, samples; |size|
                      // >= 1, negative sizes are passed on as they are
    int resync;       // nonzero: latch from the right inlet at the start of
                      // the next block ("set" and bang)
};

// The instance record.
struct loop_tilde_object {
    t_object x_obj;          // host header
    t_float inletfloat;      // left inlet's value while it has no signal;
                             // written by the host only
    loop_tilde_state state;  // phase, invsize, size, resync, in this order
};

static_assert(offsetof(loop_tilde_state, phase) == 0);
static_assert(offsetof(loop_tilde_state, invsize) == sizeof(double));
static_assert(offsetof(loop_tilde_state, size) ==
              sizeof(double) + sizeof(t_float));
static_assert(offsetof(loop_tilde_state, resync) ==
              sizeof(double) + 2 * sizeof(t_float));

// Latches a window size from the input value v: sizes of magnitude below 1
// become 1 or -1 by their sign (0 and NaN give 1); invsize = 1 / |size|,
// divided in single precision.
inline void loop_tilde_latch(t_float v, t_float *size, t_float *invsize)
{
    if (v >= 1.0f) {
        *size = v;
        *invsize = 1.0f / v;
    } else if (v <= -1.0f) {
        *size = v;
        *invsize = -1.0f / v;
    } else if (v < 0.0f) {
        *size = -1.0f;
        *invsize = 1.0f;
    } else {
        *size = 1.0f;
        *invsize = 1.0f;
    }
}

// Words: state block, speed in, size in, phase out, size out, n.  Reads
// both inputs of a sample before writing its outputs, so outputs may share
// the inputs' memory.
t_int *loop_tilde_perform(t_int *w);

#endif
