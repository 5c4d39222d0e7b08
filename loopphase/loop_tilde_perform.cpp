// loop~'s perform routine.  The phase accumulates in double precision; the
// increments, the latched size and the outputs are single precision.
#include "loop_tilde.h"

#include <algorithm>

t_int *loop_tilde_perform(t_int *w)
{
    loop_tilde_state *st = (loop_tilde_state *)w[1];
    const t_sample *speed = (const t_sample *)w[2];
    const t_sample *win = (const t_sample *)w[3];
    t_sample *phase_out = (t_sample *)w[4];
    t_sample *size_out = (t_sample *)w[5];
    const int n = (int)w[6];
    const t_sample below_one = 0x1.fffffep-1f;  // 1 - 2^-24
    if (n <= 0)
        return w + 7;

    double phase = st->phase;
    t_float invsize = st->invsize;
    t_float size = st->size;
    if (st->resync) {
        st->resync = 0;
        loop_tilde_latch(win[0], &size, &invsize);
    }
    for (int i = 0; i < n; i++) {
        const t_float sp = speed[i];
        const t_float v = win[i];
        // The increment, in single precision and then widened.  Negative
        // speeds, speeds of a whole window or more, and NaN hold the phase
        // for this sample; it never runs backwards.  (Testing the float is
        // the same as testing its exact widening.)
        t_float inc = sp * invsize;
        inc = (inc >= 0.0f && inc < 1.0f) ? inc : 0.0f;
        phase += (double)inc;
        if (__builtin_expect(phase >= 1.0, 0)) {
            loop_tilde_latch(v, &size, &invsize);
            phase -= 1.0;
        }
        // A phase within half a float step of 1 would round up to 1.0f;
        // such a sample gives the largest float below 1 instead, so that
        // the output stays in [0, 1).
        phase_out[i] = std::min((t_sample)phase, below_one);
        size_out[i] = size;
    }
    st->phase = phase;
    st->invsize = invsize;
    st->size = size;
    return w + 7;
}
