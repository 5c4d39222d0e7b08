// dudi_ab_side.cpp: one side of the in-process A/B benchmark
// (dudi_ab_side.h).  Built against one tree's onset core and linked with
// it into a shared library by scripts/bench-ab.sh; bench_dudi_ab loads two
// of them.  The object is built as dudi_new, dudi_filterbank_obtain and
// dudi_dsp build it, without the host: no outlets, clock or template
// store, which the intake does not touch.
//
// A tree older than this file is built with the working tree's copy, so
// it also compiles against the object as it was before the per-object
// frame states (rowframes, frames) and with each filter's analysis state
// held in one record per filter instead of one array per field: the parts
// a tree lacks are left out at compile time.
#include "bench/onset/dudi_ab_side.h"
#include "onset/powers.h"

#include <sys/mman.h>

#include <cstdint>
#include <cstring>

#define DUDI_AB_EXPORT __attribute__((visibility("default")))

namespace {

// Every allocation of a side comes from its own arena, a region aligned
// to 2 MiB and handed out in order, so that two copies of one build place
// every buffer, table and scratch row at the same offsets (with the C
// heap, the second side's memory sat elsewhere within the pages and the
// caches' sets, which moved the time per frame by up to 8 %).  One object
// at a time: the arena starts again when it is freed.
constexpr size_t arena_align = size_t(2) << 20;
constexpr size_t arena_bytes = size_t(1) << 30;  // reserved, not committed
unsigned char *arena_base, *arena_next;

void *alloc_bytes(size_t n)
{
    if (!arena_base) {
        void *p = mmap(nullptr, arena_bytes + arena_align, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (p == MAP_FAILED)
            return nullptr;
        const uintptr_t a = ((uintptr_t)p + arena_align - 1) & ~(uintptr_t)(arena_align - 1);
        arena_base = arena_next = (unsigned char *)a;
    }
    const size_t size = (n + 63) / 64 * 64;
    if ((size_t)(arena_next - arena_base) + size > arena_bytes)
        return nullptr;
    void *p = arena_next;
    arena_next += size ? size : 64;
    std::memset(p, 0, size);
    return p;
}

void release_bytes(void *, size_t) {}

// One side: the object first, so that the intake's callback finds the rest.
struct Side {
    dudi_object x;
    dudi_filterbank bank;
    uint64_t hash;    // running digest of the frames analysed
    int64_t frames;   // frames analysed
};

constexpr uint64_t fnv_prime = 0x100000001b3ull;

uint64_t mix(uint64_t h, uint64_t v) { return (h ^ v) * fnv_prime; }

uint32_t bits(float f)
{
    uint32_t u;
    std::memcpy(&u, &f, sizeof u);
    return u;
}

// Filter j's analysis state in an input, whichever way the tree holds it.
struct FilterState {
    float power, before, report_power;
    int countup;
    float mask[DUDI_NMASK];
};

template <class In> FilterState state(const In *in, int j)
{
    FilterState f;
    if constexpr (requires { in->power[0]; }) {
        f = {in->power[j], in->before[j], in->report_power[j], in->countup[j], {}};
        for (int k = 0; k < DUDI_NMASK; k++)
            f.mask[k] = in->mask[k][j];
    } else {
        const auto &r = in->filters[j];
        f = {r.power, r.before, r.report_power, r.countup, {}};
        for (int k = 0; k < DUDI_NMASK; k++)
            f.mask[k] = r.mask[k];
    }
    return f;
}

// The per-object frame states dudi_new makes, where the tree has them
// (the plan's type is a parameter so that the calls are resolved only
// where they exist).
template <class O, class P> void make_frame_states(O *x, const P *plan, int hop)
{
    if constexpr (requires { x->frames; })
        x->frames = dudi_frames_new(x->filterbank->filters, x->nfilters, x->npoints, hop,
                                    x->ninputs, alloc_bytes);
    if constexpr (requires { x->rowframes; })
        x->rowframes = plan ? dudi_rows_frames_new(plan->rows, hop, x->ninputs, alloc_bytes)
                            : nullptr;
}

template <class O> void free_frame_states(O *x)
{
    if constexpr (requires { x->frames; })
        dudi_frames_free(x->frames, release_bytes);
    if constexpr (requires { x->rowframes; })
        dudi_rows_frames_free(x->rowframes, release_bytes);
}

// After every frame, as the perform routine's callback runs: the frame's
// growth, result bits and every input's powers go into the digest.
void frame_done(dudi_object *x, int frame_bits, float growth)
{
    Side *s = reinterpret_cast<Side *>(x);
    uint64_t h = mix(mix(s->hash, bits(growth)), (uint64_t)frame_bits);
    for (int n = 0; n < x->ninputs; n++) {
        const dudi_input *in = &x->inputs[n];
        uint64_t acc = 0;
        for (int j = 0; j < x->nfilters; j++)
            acc += (uint64_t)bits(state(in, j).power) *
                   (2 * (uint64_t)j + 0x9e3779b97f4a7c15ull);
        h = mix(h, acc);
    }
    s->hash = h;
    s->frames++;
}

}  // namespace

extern "C" {

DUDI_AB_EXPORT int dudi_ab_version(void) { return DUDI_AB_VERSION; }

DUDI_AB_EXPORT void *dudi_ab_new(int npoints, int ninputs, int block)
{
    if (npoints < 64 || npoints > DUDI_MAXPOINTS || ninputs < 1 ||
        ninputs > DUDI_MAXINPUTS || block < 1)
        return nullptr;
    Side *s = (Side *)alloc_bytes(sizeof(Side));
    // The constructor's defaults.
    const int nfilters = 11, hop = 128;
    const float halftones = 6, overlap = 1, firstbin = 1, minbandwidth = 1.5f;

    dudi_filterbank *b = &s->bank;
    b->nfilters = nfilters;
    b->npoints = npoints;
    b->halftones = halftones;
    b->overlap = overlap;
    b->firstbin = firstbin;
    b->minbandwidth = minbandwidth;
    b->refcount = 1;
    b->filters = (dudi_filter *)alloc_bytes(sizeof(dudi_filter) * nfilters);
    int why;
    const int designed = dudi_design_geometry(b->filters, nfilters, npoints,
                                              halftones, overlap, firstbin,
                                              minbandwidth, &why);
    for (int j = 0; j < designed; j++) {
        dudi_filter *f = &b->filters[j];
        f->kernel = (float *)alloc_bytes(sizeof(float) * 2 * (size_t)f->npoints);
        dudi_design_kernel(f, npoints, f->kernel);
    }
    b->plan = dudi_plan_new(b->filters, nfilters, npoints, alloc_bytes);

    dudi_object *x = &s->x;
    x->inputs = (dudi_input *)alloc_bytes(sizeof(dudi_input) * (size_t)ninputs);
    x->bufsize = dudi_buffer_samples(npoints, block);
    for (int i = 0; i < ninputs; i++)
        x->inputs[i].buffer = (float *)alloc_bytes(sizeof(float) * (size_t)x->bufsize);
    x->npoints = npoints;
    x->hop = hop;
    x->ninputs = ninputs;
    x->nfilters = nfilters;
    x->halftones = halftones;
    x->hithresh = 5;
    x->lothresh = 2.5f;
    x->maskperiod = 4;
    x->maskdecay = 0.7f;
    x->attackframes = 1;
    x->minvel = 7;
    x->sr = 44100;
    x->filterbank = b;
    make_frame_states(x, b->plan, hop);
    s->hash = 0xcbf29ce484222325ull;
    return s;
}

DUDI_AB_EXPORT void dudi_ab_free(void *side)
{
    Side *s = (Side *)side;
    if (!s)
        return;
    // The core's own release calls first, as the destructor makes them;
    // the memory itself goes back with the arena.
    free_frame_states(&s->x);
    dudi_plan_free(s->bank.plan, release_bytes);
    arena_next = arena_base;
}

DUDI_AB_EXPORT void dudi_ab_perform(void *side, float *const *signal, int block)
{
    dudi_object *x = &((Side *)side)->x;
    for (int i = 0; i < x->ninputs; i++)
        x->inputs[i].signal = signal[i];
    dudi_intake(x, block, frame_done);
}

DUDI_AB_EXPORT int64_t dudi_ab_frames(const void *side)
{
    return ((const Side *)side)->frames;
}

DUDI_AB_EXPORT uint64_t dudi_ab_digest(const void *side)
{
    const Side *s = (const Side *)side;
    const dudi_object *x = &s->x;
    uint64_t h = mix(s->hash, (uint64_t)s->frames);
    for (int n = 0; n < x->ninputs; n++) {
        const dudi_input *in = &x->inputs[n];
        for (int j = 0; j < x->nfilters; j++) {
            const FilterState f = state(in, j);
            h = mix(h, bits(f.power));
            h = mix(h, bits(f.before));
            h = mix(h, bits(f.report_power));
            h = mix(h, (uint32_t)f.countup);
            for (int k = 0; k < DUDI_NMASK; k++)
                h = mix(h, bits(f.mask[k]));
        }
        const float *w = dudi_window(x, n);
        for (int i = 0; i < x->infill; i++)
            h = mix(h, bits(w[i]));
    }
    const int fields[] = {x->attackindex, x->willattack, x->reported,
                          x->infill,      x->countdown,  x->hit};
    for (int v : fields)
        h = mix(h, (uint32_t)v);
    return mix(h, bits(x->debouncevel));
}
}
