// loop~'s perform routine.  The phase accumulates in double precision; the
// increments, the latched size and the outputs are single precision.
#include "loop_tilde.h"

t_int *loop_tilde_perform(t_int *w)
{
    loop_tilde_state *st = (loop_tilde_state *)w[1];
    const t_sample *speed = (const t_sample *)w[2];
    const t_sample *win = (const t_sample *)w[3];
    t_sample *phase_out = (t_sample *)w[4];
    t_sample *size_out = (t_sample *)w[5];
    const int n = (int)w[6];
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
        phase_out[i] = (t_sample)phase;
        size_out[i] = size;
    }
    st->phase = phase;
    st->invsize = invsize;
    st->size = size;
    return w + 7;
}
