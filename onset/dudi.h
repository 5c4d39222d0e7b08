/*
 * dudi.h: records and internal entry points of the dudi~ attack detector.
 *
 * dudi~ analyses one to eight audio inputs with a shared bank of windowed
 * complex-exponential band-pass filters, follows how fast the filter powers
 * grow over a decaying mask, and reports every attack as (template number,
 * velocity, temperature) plus one spectrum per input.
 *
 * Sources:
 *   filterbank.cpp  filter geometry and kernel design (no host calls)
 *   plan.cpp, powers_rows.cpp, powers_rows_run.cpp, powers_groups.cpp,
 *   powers_batch.cpp, powers_frames.cpp
 *                   filter powers (powers.h; no host calls)
 *   masks.cpp       the masks and growth of a frame (no host calls)
 *   analysis.cpp    the per-frame attack analysis and the block intake (no
 *                   host calls)
 *   bank.cpp        the process-wide list of shared, counted filter banks
 *   dudi.cpp        setup, constructor, destructor, dsp and perform
 *   report.cpp      attack report, learning and matching, bang
 *   controls.cpp    control messages and the status print
 *   templatefile.cpp  reading and writing the template file
 */
#ifndef PATCHBAY_ONSET_DUDI_H
#define PATCHBAY_ONSET_DUDI_H

#include "host/plugin_api.h"

#include <climits>
#include <cmath>

#define DUDI_MAXFILTERS 50  /* filter slots per input and per template */
#define DUDI_MAXPOINTS 1048576  /* longest analysis window, samples (about 24 s
                                   at 44.1 kHz); longer ones are limited */
/* most templates a file read may hold: 20 MB of store, and a multiple of
   every input count (840 = lcm(1..8)), so the cap never splits a group */
#define DUDI_MAXTEMPLATES (840 * 120)
#define DUDI_MAXINPUTS 8    /* signal inputs at most */
#define DUDI_NMASK 8        /* slots of every mask ring */

#define DUDI_SLOTS 56  /* filter slots of every per-input state array:
                          DUDI_MAXFILTERS rounded up to whole vectors of
                          eight */

/* One signal input: the analysis state of its filters, one array per
 * field, filter j in slot j of each (the first nfilters used; the slots
 * past them give the mask update whole vectors and hold nothing of
 * meaning), and its sample buffers. */
typedef struct dudi_input {
    float power[DUDI_SLOTS];   /* filter power in the latest frame */
    float before[DUDI_SLOTS];  /* mask of the frame before the current one;
                                  frozen while an attack is in progress */
    float report_power[DUDI_SLOTS];  /* power captured for the next report */
    int countup[DUDI_SLOTS];   /* frames since the power itself last raised
                                  the mask (1 in that frame; 0 after a
                                  detection) */
    float mask[DUDI_NMASK][DUDI_SLOTS];  /* mask rings: mask[k][j] is slot k
                                            of filter j's ring, the slots
                                            indexed by attackindex */
    t_outlet *outlet;    /* this input's spectrum outlet */
    float *buffer;       /* o.bufsize samples; the analysis window is the
                            npoints from o.bufstart on, newest last */
    t_sample *signal;    /* this input's sample vector, set at each dsp */
} dudi_input;

/* One band-pass filter of a bank. */
typedef struct dudi_filter {
    int npoints;         /* kernel length in samples; 0: not designed */
    int hop;             /* samples between applications within a frame */
    int skip;            /* buffer position of the first application */
    int nhops;           /* applications per frame */
    float centerfreq;    /* center frequency in bins (sr / npoints Hz) */
    float bandwidth;     /* bandwidth in bins */
    float *kernel;       /* npoints complex values as (re, im) float pairs;
                            null when npoints is 0 */
} dudi_filter;

struct dudi_plan;

/* Filter powers a host program computed before the intake reaches their
 * frames: a program that holds the samples of the coming blocks (a sound
 * file) computes the powers of many frames at once and hands them over
 * here; the intake then takes frame k's powers from row next + k instead of
 * computing them.  A row is the frame's ninputs x nfilters powers, input
 * by input, as dudi_bank_powers_many gives them for the frame's buffers. */
typedef struct dudi_ahead {
    const float *powers;  /* nrows rows of ninputs x nfilters values */
    int nrows;            /* rows handed over */
    int next;             /* next row the intake takes; rows before it are
                             used */
} dudi_ahead;

/* A filter bank, shared by every object with an equal key (the six fields
 * from nfilters to minbandwidth, as the constructor passed them). */
typedef struct dudi_filterbank {
    int nfilters;        /* descriptors in filters */
    int npoints;         /* analysis window length, samples */
    float halftones;     /* requested spacing, half tones */
    float overlap;       /* requested overlap factor */
    float firstbin;      /* requested first center, bins */
    float minbandwidth;  /* requested minimum bandwidth, bins, as given */
    dudi_filter *filters;    /* nfilters filters, lowest first */
    int refcount;        /* objects using the bank */
    struct dudi_filterbank *next;  /* next bank in dudi_filterbank_list */
    struct dudi_plan *plan;  /* the kernels regrouped for the vector power
                                engines (powers.h); built with the bank */
    const t_canvas *patch;   /* the patch of the objects sharing it */
} dudi_filterbank;

/* One stored template: a spectrum of one input, 200 bytes whatever nfilters
 * is; the first nfilters values are used. */
typedef struct dudi_template {
    float values[DUDI_MAXFILTERS];  /* 100 x fourth root of power, scaled */
} dudi_template;

#define DUDI_TEMPLATE_BYTES ((size_t)sizeof(dudi_template))

/* One dudi~ instance. */
typedef struct dudi_object {
    t_object x_obj;          /* host object header */
    t_outlet *attack_outlet; /* (template number, velocity, temperature);
                                the rightmost outlet */
    t_clock *clock;          /* calls dudi_tick after a signal pass */
    t_canvas *canvas;        /* patch at creation; template names resolve
                                against its folder */
    int npoints;             /* analysis window length, samples */
    int hop;                 /* samples from one frame start to the next */
    int nfilters;            /* filters per input */
    float halftones;         /* filter spacing, half tones (bank key) */
    float hithresh;          /* growth above which an attack begins */
    float lothresh;          /* growth below which an attack ends */
    float minvel;            /* smallest velocity reported */
    float maskdecay;         /* factor applied to a mask after its hold */
    int maskperiod;          /* hold time of a raised mask, frames */
    int useloudness;         /* flag: growth on fourth roots of power */
    float debouncedecay;     /* per-frame factor applied to debouncevel */
    float debouncevel;       /* decaying velocity of the last accepted attack */
    double attack_time;      /* logical time of the last accepted attack, ms */
    int attackframes;        /* frames back the growth reference lies, 1-8 */
    dudi_filterbank *filterbank;  /* shared filter bank, never null */
    dudi_template *templates;     /* template store, ntemplates records */
    dudi_input *inputs;      /* ninputs input records */
    int ninputs;             /* signal inputs, 1 to 8 */
    int ntemplates;          /* templates stored, a multiple of ninputs */
    int infill;              /* samples held in every buffer */
    int bufsize;             /* samples every input buffer holds, at least
                                npoints (0 counts as npoints): the window
                                slides along it, and the held samples go
                                back to its start only at its end */
    int bufstart;            /* where the window begins in every buffer */
    struct dudi_frames *frames;  /* what each input's latest frame shares
                                    with the next, for the batched powers
                                    (powers.h); null: nothing shared */
    int countdown;           /* incoming samples still to skip */
    int willattack;          /* 0 idle, else frames since detection from 1 */
    int reported;            /* flag: the current attack was reported */
    int debug;               /* flag: diagnostic console lines */
    int learn;               /* examples per learned group; 0: not learning */
    int learncount;          /* examples already in the group being learned */
    int spew;                /* flag: report every frame */
    int attackindex;         /* current slot of every mask ring, 0 to 7 */
    float sr;                /* sample rate, Hz */
    int hit;                 /* flag: pending report is a detected attack */
    void (*frame_hook)(void *context, float growth);  /* called after every
                                analysed frame with its growth, for a host
                                program that plots it; null (the default):
                                none.  Set by the program, never by a patch */
    void *frame_hook_context;  /* passed to frame_hook */
    dudi_ahead *ahead;       /* powers of the coming frames, set by a host
                                program (never by a patch); null (the
                                default) or used up: the intake computes
                                them */
    struct dudi_rows_frames *rowframes;  /* each input's layouts kept from
                                frame to frame for the one-buffer powers
                                (powers.h); null: every frame laid out
                                whole */
} dudi_object;

/* ---- conversions ------------------------------------------------------- */

/* Truncation toward zero that saturates at the int range (NaN gives 0), so
 * that no value typed in a patch makes a conversion undefined. */
static inline int dudi_toint(double v)
{
    if (!(v == v))
        return 0;
    if (v >= 2147483647.0)
        return INT_MAX;
    if (v <= -2147483648.0)
        return INT_MIN;
    return (int)v;
}

/* 1/sqrt(x) in double rounded to float, as the host's qrsqrt; for the parts
 * that run without the host. */
static inline float dudi_qrsqrt(float x)
{
    return (float)(1.0 / std::sqrt((double)x));
}

/* ---- filterbank.cpp: design (pure) ------------------------------------ */

enum {
    DUDI_DESIGN_COMPLETE = 0,   /* all filters designed */
    DUDI_DESIGN_NYQUIST = 1,    /* stopped: a center ran past N / 2 */
    DUDI_DESIGN_SHORT = 2       /* stopped: a kernel got shorter than 4 */
};

/* Fills the geometry (npoints, hop, skip, nhops, centerfreq, bandwidth) of
 * filters[0 .. nfilters-1] for an N-point window; kernels are left null.
 * Filters past the ones designed get npoints 0.  Returns the number designed
 * and stores why the design ended in *why. */
int dudi_design_geometry(dudi_filter *filters, int nfilters, int npoints,
                         float halftones, float overlap, float firstbin,
                         float minbandwidth, int *why);

/* Computes the normalised kernel of a designed filter (f->npoints complex
 * values) into out, for an analysis window of npoints samples. */
void dudi_design_kernel(const dudi_filter *f, int npoints, float *out);

/* ---- analysis.cpp: powers and frames (pure) --------------------------- */

/* The power of one filter over one analysis buffer, summed as specified:
 * per application re and im in order of i, then re^2 + im^2 in order of
 * application.  0 for a filter with no kernel. */
float dudi_filter_power(const dudi_filter *f, const float *buffer);

/* The power engines' plan of a bank, built once with it from the designed
 * filters (powers.h): the kernels regrouped for the one-buffer engine and
 * for the batched engine, which analyses several buffers at once, one per
 * vector lane.  Memory comes from alloc, which must return zero-filled
 * memory, and goes back through release. */
struct dudi_plan *dudi_plan_new(const dudi_filter *filters, int nfilters,
                                int npoints, void *(*alloc)(size_t));
void dudi_plan_free(struct dudi_plan *plan, void (*release)(void *, size_t));

/* Instruction sets of the engines, chosen when a plan is built from what
 * the processor has. */
enum {
    DUDI_LEVEL_SCALAR = 0,   /* the reference loop only */
    DUDI_LEVEL_SSE2 = 1,     /* 128-bit vectors, 4 lanes */
    DUDI_LEVEL_AVX2 = 2,     /* 256-bit vectors, 8 lanes */
    DUDI_LEVEL_AVX512 = 3,   /* 512-bit vectors, 16 lanes */
    DUDI_LEVEL_16ON8 = 4     /* for tests: the 16-lane batched engine in
                                256-bit registers, on any AVX2 machine */
};
/* The best level this processor runs. */
int dudi_powers_level_available(void);
/* Switches a plan to a level (tests, benchmarks); a level the processor
 * cannot run gives the best available one.  Returns the level set. */
int dudi_plan_set_level(struct dudi_plan *plan, int level);
/* Whether one buffer at AVX2 and above runs the rows engine (the default)
 * or the four-lane engine as before (tests, benchmarks). */
void dudi_plan_set_rows(struct dudi_plan *plan, int on);
/* Number of buffers from which dudi_bank_powers_many batches (tests,
 * benchmarks); set again by dudi_plan_set_level. */
void dudi_plan_set_batch_min(struct dudi_plan *plan, int n);

/* Powers of the first nfilters filters over one buffer into power[], bit
 * for bit as dudi_filter_power; uses the plan when there is one. */
void dudi_bank_powers(const dudi_filterbank *bank, int nfilters,
                      const float *buffer, float *power);
/* The same for n buffers at once: power[b * nfilters + j] for buffers[b];
 * batched across buffers where that is faster. */
void dudi_bank_powers_many(const dudi_filterbank *bank, int nfilters,
                           const float *const *buffers, int n, float *power);

/* Result bits of dudi_analyse_frame. */
enum {
    DUDI_FRAME_ATTACK = 1,   /* an attack began in this frame */
    DUDI_FRAME_REPORT = 2    /* powers captured: arm the report clock */
};

/* Analyses one full frame (every input's window holds npoints samples):
 * powers (the next row of x->ahead when one is left), masks, growth, the
 * attack state machine, spew capture, debounce decay, and the next
 * countdown/infill with the buffer shift.  Returns
 * DUDI_FRAME_* bits and the frame's growth in *growth.  With x->frames or
 * x->rowframes the window must hold the frame after the one analysed before
 * (as the intake leaves it); a caller that fills the window otherwise calls
 * dudi_frames_forget(x->frames) and dudi_rows_frames_forget(x->rowframes)
 * first. */
int dudi_analyse_frame(dudi_object *x, float *growth);

/* Samples an input buffer holds for blocks of block samples: a window
 * and room for it to slide (and for a whole block to land after the held
 * samples, so that the frames it completes are batched in place). */
int dudi_buffer_samples(int npoints, int block);

/* The analysis window of input n. */
static inline float *dudi_window(const dudi_object *x, int n)
{
    return x->inputs[n].buffer + x->bufstart;
}

/* Block intake: takes n new samples of every input from o.signal, analyses
 * each frame as it completes and calls frame_done(x, bits, growth) after
 * each one. */
void dudi_intake(dudi_object *x, int n,
                 void (*frame_done)(dudi_object *, int, float));

/* ---- bank.cpp: shared banks (host memory and console) ----------------- */

extern dudi_filterbank *dudi_filterbank_list;

dudi_filterbank *dudi_filterbank_obtain(int npoints, int nfilters,
                                        float halftones, float overlap,
                                        float firstbin, float minbandwidth);
void dudi_filterbank_release(dudi_filterbank *bank);

/* ---- methods ----------------------------------------------------------- */

void *dudi_new(t_symbol *s, int argc, t_atom *argv);
void dudi_free(dudi_object *x);
void dudi_dsp(dudi_object *x, t_signal **sp);
t_int *dudi_perform(t_int *w);
void dudi_tick(dudi_object *x);
void dudi_bang(dudi_object *x);
void dudi_learn(dudi_object *x, t_floatarg f);
void dudi_forget(dudi_object *x);
void dudi_thresh(dudi_object *x, t_floatarg lo, t_floatarg hi);
void dudi_mask(dudi_object *x, t_floatarg period, t_floatarg decay);
void dudi_debounce(dudi_object *x, t_floatarg f);
void dudi_minvel(dudi_object *x, t_floatarg f);
void dudi_print(dudi_object *x, t_floatarg detail);
void dudi_debug(dudi_object *x, t_floatarg f);
void dudi_spew(dudi_object *x, t_floatarg f);
void dudi_useloudness(dudi_object *x, t_floatarg f);
void dudi_attackframes(dudi_object *x, t_floatarg f);
void dudi_read(dudi_object *x, t_symbol *s);
void dudi_write(dudi_object *x, t_symbol *s);

/* Resizes the template store to ntemplates records (controls.cpp). */
void dudi_store_resize(dudi_object *x, int ntemplates);

#endif /* PATCHBAY_ONSET_DUDI_H */
