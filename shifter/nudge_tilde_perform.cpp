// The two copy routines of nudge~.  They run in the signal pass, so they
// allocate nothing and call nothing; this file is built with loop pattern
// distribution off so that the compiler does not turn the loops into
// memmove/memset calls.
//
// Both copy in whole groups of four samples, each group loaded before it is
// stored.  Moving downwards (destination at or below the source) group by
// group from the low end, or upwards from the high end, never overwrites a
// sample before it is read, so the output may share the input's memory.
#include "nudge_tilde.h"

#if defined(__SSE__)
#include <xmmintrin.h>
#endif

t_int *nudge_tilde_perform_left(t_int *w)
{
    const t_sample *in = (const t_sample *)w[1];
    t_sample *out = (t_sample *)w[2];
    const int n = (int)w[3];
    const int s = (int)w[4];
    const int ncopy = n - s;
    int i = 0;
#if defined(__SSE__)
    for (; i + 4 <= ncopy; i += 4)
        _mm_storeu_ps(out + i, _mm_loadu_ps(in + i + s));
#endif
    for (; i < ncopy; i++)
        out[i] = in[i + s];
#if defined(__SSE__)
    for (; i + 4 <= n; i += 4)
        _mm_storeu_ps(out + i, _mm_setzero_ps());
#endif
    for (; i < n; i++)
        out[i] = 0;
    return w + 5;
}

t_int *nudge_tilde_perform_right(t_int *w)
{
    const t_sample *in_end = (const t_sample *)w[1];
    t_sample *out_end = (t_sample *)w[2];
    const int n = (int)w[3];
    const int k = (int)w[4];
    // Index backwards: position j counts from the end, out_end[-1 - j] is
    // output[n - 1 - j] and takes in_end[-1 - j - k], i.e. input[n-1-j-k].
    const t_sample *src = in_end - k;
    t_sample *dst = out_end;
    const int ncopy = n - k;
    int c = 0;
#if defined(__SSE__)
    for (; c + 4 <= ncopy; c += 4)
        _mm_storeu_ps(dst - c - 4, _mm_loadu_ps(src - c - 4));
#endif
    for (; c < ncopy; c++)
        dst[-1 - c] = src[-1 - c];
#if defined(__SSE__)
    for (; c + 4 <= n; c += 4)
        _mm_storeu_ps(dst - c - 4, _mm_setzero_ps());
#endif
    for (; c < n; c++)
        dst[-1 - c] = 0;
    return w + 5;
}
