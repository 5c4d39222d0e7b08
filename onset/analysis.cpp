// analysis.cpp: the signal side of dudi~ without the host: the attack
// state machine over the filter powers (their masks and growth in
// masks.cpp), and the block intake that feeds them.  The perform routine
// (dudi.cpp) wraps dudi_intake and does the two things that need the host:
// the debug line and arming the clock.
#include "masks.h"
#include "powers.h"

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

// Largest batch of buffers whose powers one intake step computes together.
constexpr int max_batch = 64;

// Copies n samples of a block into a buffer, eight at a time through
// vector registers.  Not memcpy: for long blocks it moves strings, which
// on some processors runs many times slower when the two addresses sit
// differently within 32 bytes, as a host's signal vector and a buffer
// may.
void copy_samples(float *dst, const float *src, int n)
{
#if defined(__SSE2__)
    int i = 0;
    for (; i + 8 <= n; i += 8) {
        __m128 a = _mm_loadu_ps(src + i), b = _mm_loadu_ps(src + i + 4);
        // Opaque to the compiler, which would otherwise call memcpy.
        asm("" : "+x"(a), "+x"(b));
        _mm_storeu_ps(dst + i, a);
        _mm_storeu_ps(dst + i + 4, b);
    }
    for (; i < n; i++)
        dst[i] = src[i];
#else
    std::memcpy(dst, src, (size_t)n * sizeof(float));
#endif
}

// The analysis of one frame from its powers (ninputs x nfilters, input by
// input): masks, growth, the attack state machine, spew capture and the
// debounce decay.  Returns DUDI_FRAME_* bits.
int frame_update(dudi_object *x, const float *powers, float *growth_out)
{
    const int nfilters = x->nfilters;
    const int ninputs = x->ninputs;
    const int p = x->attackindex;
    const int s = p == DUDI_NMASK - 1 ? 0 : p + 1;
    int r = s - x->attackframes;
    if (r < 0)
        r += DUDI_NMASK;
    x->attackindex = s;

    const int willattack = x->willattack;
    float rose_pw[dudi_rose_room], rose_ref[dudi_rose_room];
    const int nrose = dudi_masks_update(x, powers, dudi_ring_slots{p, s, r},
                                        rose_pw, rose_ref);
    const float growth = dudi_masks_growth(x, rose_pw, rose_ref, nrose);

    int bits = 0;
    if (!willattack) {
        if (growth > x->hithresh) {
            bits |= DUDI_FRAME_ATTACK;
            x->reported = 0;
            for (int n = 0; n < ninputs; n++) {
                dudi_input *in = &x->inputs[n];
                for (int j = 0; j < nfilters; j++) {
                    in->mask[s][j] = in->power[j];
                    in->countup[j] = 0;
                }
            }
            x->willattack = 1;
        }
    } else {
        if ((willattack > 4 || growth < x->lothresh) && !x->spew &&
            !x->reported) {
            for (int n = 0; n < ninputs; n++) {
                dudi_input *in = &x->inputs[n];
                for (int j = 0; j < nfilters; j++)
                    in->report_power[j] = in->mask[s][j];
            }
            x->hit = 1;
            bits |= DUDI_FRAME_REPORT;
        }
        if (growth < x->lothresh)
            x->willattack = 0;
        else if (willattack < INT_MAX)
            x->willattack = willattack + 1;
    }

    if (x->spew) {
        for (int n = 0; n < ninputs; n++) {
            dudi_input *in = &x->inputs[n];
            for (int j = 0; j < nfilters; j++)
                in->report_power[j] = in->power[j];
        }
        x->hit = 0;
        bits |= DUDI_FRAME_REPORT;
    }

    x->debouncevel = x->debouncevel * x->debouncedecay;
    *growth_out = growth;
    return bits;
}

// The powers of nframes consecutive frames, the buffers frame by frame:
// through the object's frame state where it applies, else through the
// bank (and the frame state then forgets its latest frame).
void frame_powers(dudi_object *x, const float *const *bufs, int nframes,
                  float *powers)
{
    const int n = nframes * x->ninputs;
    const dudi_plan *plan = x->filterbank->plan;
    if (x->frames && plan && plan->nfilters >= x->nfilters &&
        n >= plan->batch_min && dudi_frames_fit(x->frames, plan->level)) {
        dudi_rows_frames_forget(x->rowframes);
        dudi_frames_powers(x->frames, plan->batch, plan->level, x->nfilters,
                           bufs, n, powers);
        return;
    }
    dudi_frames_forget(x->frames);
    // One frame of few inputs: one buffer at a time, each input's layouts
    // taken on from its frame before.
    if (x->rowframes && nframes == 1 && n < plan->batch_min &&
        plan->nfilters >= x->nfilters && plan->level >= DUDI_LEVEL_AVX2 &&
        plan->rows_on) {
        for (int i = 0; i < n; i++) {
            float *p = powers + (size_t)i * x->nfilters;
            if (!dudi_rows_frames_powers(plan->rows, x->rowframes, plan->level, i,
                                         x->nfilters, bufs[i], p))
                dudi_bank_powers(x->filterbank, x->nfilters, bufs[i], p);
        }
        return;
    }
    dudi_rows_frames_forget(x->rowframes);
    dudi_bank_powers_many(x->filterbank, x->nfilters, bufs, n, powers);
}

// Samples every buffer holds (a zero size counts as one window).
int capacity(const dudi_object *x)
{
    return x->bufsize > x->npoints ? x->bufsize : x->npoints;
}

// Moves the held samples of every buffer back to its start.
void compact(dudi_object *x)
{
    if (x->bufstart == 0)
        return;
    for (int n = 0; n < x->ninputs; n++) {
        float *b = x->inputs[n].buffer;
        std::memmove(b, b + x->bufstart, (size_t)x->infill * sizeof(float));
    }
    x->bufstart = 0;
}

// Moves every window on by one frame and sets the next countdown.  The
// window always fits in the buffer: when its next position would not, the
// held samples go back to the start.
void frame_shift(dudi_object *x)
{
    const int npoints = x->npoints, hop = x->hop;
    x->countdown = hop > npoints ? hop - npoints : 0;
    if (hop < npoints) {
        x->infill = npoints - hop;
        x->bufstart += hop;
        if (x->bufstart + npoints > capacity(x))
            compact(x);
    } else {
        x->infill = 0;
        x->bufstart = 0;
    }
}

// Intake of a block that completes nframes >= 1 frames, their powers
// computed in batches: the block's new samples go after the held ones, so
// that frame k's window starts k * min(hop, npoints) samples after the
// current one; the frames are then analysed in order, and the window moves
// past the last one's shift.  The caller has checked that the held and new
// samples fit in a buffer.
void intake_batched(dudi_object *x, int o, int n, int nframes,
                    void (*frame_done)(dudi_object *, int, float))
{
    const int N = x->npoints, hop = x->hop, ninputs = x->ninputs;
    const int nfilters = x->nfilters;
    const int step = hop < N ? hop : N;
    if (x->bufstart + x->infill + n > capacity(x))
        compact(x);
    const int base = x->bufstart;
    for (int i = 0; i < ninputs; i++)
        copy_samples(x->inputs[i].buffer + base + x->infill,
                     x->inputs[i].signal + o, n);
    const int per_batch = max_batch / ninputs;
    const float *bufs[max_batch];
    float powers[max_batch * DUDI_MAXFILTERS];
    for (int k0 = 0; k0 < nframes; k0 += per_batch) {
        const int m = nframes - k0 < per_batch ? nframes - k0 : per_batch;
        for (int k = 0; k < m; k++)
            for (int i = 0; i < ninputs; i++)
                bufs[k * ninputs + i] = x->inputs[i].buffer + base +
                                        (size_t)(k0 + k) * step;
        frame_powers(x, bufs, m, powers);
        for (int k = 0; k < m; k++) {
            float growth;
            int bits = frame_update(
                x, powers + (size_t)k * ninputs * nfilters, &growth);
            x->countdown = hop > N ? hop - N : 0;
            if (frame_done)
                frame_done(x, bits, growth);
        }
    }
    const int w = nframes * step;
    x->infill = x->infill + n - w;
    x->bufstart = base + w;
    if (x->bufstart + N > capacity(x))
        compact(x);
}

}  // namespace

int dudi_analyse_frame(dudi_object *x, float *growth_out)
{
    const int ninputs = x->ninputs;
    dudi_ahead *a = x->ahead;
    float own[DUDI_MAXINPUTS * DUDI_MAXFILTERS];
    const float *powers = own;
    if (a && a->next < a->nrows) {
        powers = a->powers + (size_t)a->next * ninputs * x->nfilters;
        a->next++;
        // The frame states have not seen this frame.
        dudi_frames_forget(x->frames);
        dudi_rows_frames_forget(x->rowframes);
    } else {
        const float *bufs[DUDI_MAXINPUTS];
        for (int n = 0; n < ninputs; n++)
            bufs[n] = dudi_window(x, n);
        frame_powers(x, bufs, 1, own);
    }
    int bits = frame_update(x, powers, growth_out);
    frame_shift(x);
    return bits;
}

void dudi_intake(dudi_object *x, int n,
                 void (*frame_done)(dudi_object *, int, float))
{
    if (x->countdown >= n) {
        x->countdown -= n;
        return;
    }
    int o = 0;
    if (x->countdown > 0) {
        o = x->countdown;
        n -= x->countdown;
        x->countdown = 0;
    }
    const int npoints = x->npoints;
    const int ninputs = x->ninputs;
    // Frames this block completes: the first after npoints - infill
    // samples, then one every min(hop, npoints).
    const int step = x->hop < npoints ? x->hop : npoints;
    const int nframes = x->infill + n >= npoints
                            ? 1 + (x->infill + n - npoints) / step
                            : 0;
    const dudi_plan *plan = x->filterbank->plan;
    const dudi_ahead *ahead = x->ahead;
    if (nframes > 1 && plan && nframes * ninputs >= plan->batch_min &&
        !(ahead && ahead->next < ahead->nrows) &&
        x->infill + n <= capacity(x)) {
        intake_batched(x, o, n, nframes, frame_done);
        return;
    }
    dudi_input *inputs = x->inputs;
    int infill = x->infill;
    while (n > 0) {
        int m = npoints - infill;
        if (n < m)
            m = n;
        for (int i = 0; i < ninputs; i++)
            copy_samples(inputs[i].buffer + x->bufstart + infill,
                         inputs[i].signal + o, m);
        infill += m;
        if (infill == npoints) {
            x->infill = infill;
            float growth;
            int bits = dudi_analyse_frame(x, &growth);
            if (frame_done)
                frame_done(x, bits, growth);
            infill = x->infill;
        }
        n -= m;
        o += m;
    }
    x->infill = infill;
}


int dudi_buffer_samples(int npoints, int block)
{
    // Room for a window, or a block, or a thousand samples, past the
    // window: the held samples move back once per that many samples.
    int room = npoints > block ? npoints : block;
    if (room < 1024)
        room = 1024;
    return npoints + room;
}
