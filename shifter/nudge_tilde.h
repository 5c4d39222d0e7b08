// nudge~: shifts every signal block by a fixed number of samples within the
// block, filling the vacated samples with zeros.
#ifndef PATCHBAY_NUDGE_TILDE_H
#define PATCHBAY_NUDGE_TILDE_H

#include "host/plugin_api.h"

#include <climits>

// The instance record.
struct nudge_tilde_object {
    t_object x_obj;      // host header
    int shift;           // samples, as created; > 0 moves samples to lower
                         // indices, < 0 to higher ones; clamped per chain
    t_float inletfloat;  // the inlet's value while it has no signal;
                         // written by the host only
};

// Float creation argument to a shift in samples: truncated toward zero,
// saturating at the int range, NaN giving 0.
inline int nudge_tilde_shift_from_float(t_float f)
{
    if (!(f == f))
        return 0;
    if (f >= 2147483648.0f)
        return INT_MAX;
    if (f <= -2147483648.0f)
        return INT_MIN;
    return (int)f;
}

// The shift for one chain of block length n (n >= 0): within [-n, n].
inline int nudge_tilde_clamp(int shift, int n)
{
    if (shift > n)
        return n;
    if (shift < -n)
        return -n;
    return shift;
}

// Words: input, output, n, s with 0 <= s <= n.  out[i] = in[i + s], then
// zeros in the last s samples.  Copies upwards, so out may equal in.
t_int *nudge_tilde_perform_left(t_int *w);
// Words: input end, output end, n, k with 0 < k <= n.  out[j] = in[j - k],
// then zeros in the first k samples.  Copies downwards, so out may equal in.
t_int *nudge_tilde_perform_right(t_int *w);

#endif
