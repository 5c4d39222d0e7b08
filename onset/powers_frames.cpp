// powers_frames.cpp: the batched powers of one object's frames, one frame
// of all its inputs per chunk of lanes, with the applications a frame
// shares with the frame before taken over from it.
//
// Consecutive frames start hop samples apart.  For a filter whose
// application hop divides the frame hop (d = hop / its hop), application a
// of a frame covers the samples of application a + d of the frame before,
// with the same kernel: the same sums in the same order, so the same
// re * re + im * im, bit for bit.  Only the last d applications of such a
// filter are computed: its power starts as the sum, in order, of the first
// nhops - d taken over, and the computed ones are added after them in
// order, exactly as dudi_filter_power adds them.  Each input's
// applications d .. nhops - 1 are kept (one lane per input) for the next
// frame.
//
// The frames are laid out lane by lane along a strip longer than a window,
// each frame's window hop samples after the one before, so that only its
// last hop samples are laid out anew; the rest of the strip moves back to
// its start only when a window would pass its end.
#include "powers_lanes.h"

#include <cstdint>
#include <cstring>

using namespace dudi_lanes;

namespace {

// One filter's share of the kept applications.
struct frame_filter {
    int d;       // applications per frame hop; 0: none taken over
    int taken;   // applications taken over: the first nhops - d (or 0)
    int slot;    // row in kept of application d; rows for d .. nhops - 1
};

}  // namespace

struct dudi_frames {
    void *raw;            // the allocation, for the release
    size_t bytes;         // its size
    int nfilters;         // filters covered
    int ninputs;          // buffers per frame, one per lane
    int valid;            // flag: kept holds the frame before the next
    int nall, nfresh;     // entries in all and fresh
    task *all;            // tasks for every application
    task *fresh;          // tasks for the applications not taken over
    frame_filter *filters;  // nfilters records
    float *kept;          // rows of max_lanes: lane i is input i's
                          // re * re + im * im of an application in its
                          // latest frame
    int npoints;          // samples per window
    int hop;              // samples from one frame to the next
    int strip_len;        // samples the strip holds
    int at;               // where the latest frame's window begins in the
                          // strip (with valid)
    float *strip;         // strip_len x max_lanes samples, 64-byte aligned:
                          // sample p of input i at strip[p * W + i] (W the
                          // level's lanes), the latest window at `at`
};

struct dudi_frames *dudi_frames_new(const dudi_filter *filters, int nfilters,
                                    int npoints, int hop, int ninputs,
                                    void *(*alloc)(size_t))
{
    if (npoints > max_points || hop >= npoints || hop < 1 || ninputs < 1 ||
        ninputs > max_lanes)
        return nullptr;
    int from[DUDI_MAXFILTERS], keep[DUDI_MAXFILTERS], slot[DUDI_MAXFILTERS];
    int nslots = 0, taken = 0;
    for (int j = 0; j < nfilters; j++) {
        const dudi_filter *f = &filters[j];
        const int d = f->npoints && hop % f->hop == 0 ? hop / f->hop : 0;
        from[j] = d && f->nhops > d ? f->nhops - d : 0;
        keep[j] = from[j] ? d : f->nhops;
        slot[j] = nslots;
        nslots += from[j] ? f->nhops - d : 0;
        taken += from[j];
    }
    if (!taken)
        return nullptr;
    const int nall = schedule_size(filters, nfilters, nullptr);
    const int nfresh = schedule_size(filters, nfilters, from);

    size_t bytes = align64(sizeof(dudi_frames));
    const size_t o_all = bytes; bytes += align64(sizeof(task) * (size_t)nall);
    const size_t o_fresh = bytes; bytes += align64(sizeof(task) * (size_t)nfresh);
    const size_t o_filters = bytes; bytes += align64(sizeof(frame_filter) * (size_t)nfilters);
    const size_t o_kept = bytes; bytes += align64(sizeof(float) * max_lanes * (size_t)nslots);
    // Room for several frames past a window, at most three windows: the
    // strip moves back once per that many frames.
    const int room = 8 * hop < 3 * npoints ? 8 * hop : 3 * npoints;
    const int strip_len = npoints + room;
    const size_t o_strip = bytes; bytes += align64(sizeof(float) * max_lanes * (size_t)strip_len);
    char *raw = (char *)alloc(bytes + 64);  // zero-filled, 16-byte aligned
    char *block = (char *)(((uintptr_t)raw + 63) & ~(uintptr_t)63);
    dudi_frames *r = (dudi_frames *)block;
    r->raw = raw;
    r->bytes = bytes + 64;
    r->nfilters = nfilters;
    r->ninputs = ninputs;
    r->valid = 0;
    r->all = (task *)(block + o_all);
    r->fresh = (task *)(block + o_fresh);
    r->filters = (frame_filter *)(block + o_filters);
    r->kept = (float *)(block + o_kept);
    r->npoints = npoints;
    r->hop = hop;
    r->strip_len = strip_len;
    r->at = 0;
    r->strip = (float *)(block + o_strip);
    r->nall = schedule(filters, nfilters, nullptr, keep, slot, r->all);
    r->nfresh = schedule(filters, nfilters, from, keep, slot, r->fresh);
    for (int j = 0; j < nfilters; j++) {
        frame_filter *g = &r->filters[j];
        g->taken = from[j];
        g->d = from[j] ? keep[j] : 0;
        g->slot = slot[j];
    }
    return r;
}

void dudi_frames_free(struct dudi_frames *r, void (*release)(void *, size_t))
{
    if (r)
        release(r->raw, r->bytes);
}

void dudi_frames_forget(struct dudi_frames *r)
{
    if (r)
        r->valid = 0;
}

int dudi_frames_fit(const struct dudi_frames *r, int level)
{
    return r && dudi_batch_lanes(level) == r->ninputs;
}

namespace {

// The power sums of one frame in P before its tasks run: each filter's
// applications taken over, in order (row a of a filter holds application
// a + d of the frame before, that is application a of this one); then the
// kept rows move on to this frame where it takes them over too (row a
// becomes row a + d while that is itself taken over; the tasks write the
// rest).
template <class V>
__attribute__((always_inline)) inline void take_over(dudi_frames *r, float *P)
{
    constexpr int W = sizeof(V) / sizeof(float);
    for (int j = 0; j < r->nfilters; j++) {
        const frame_filter *g = &r->filters[j];
        float *rows = r->kept + (size_t)g->slot * max_lanes;
        V power = V{};
        for (int a = 0; a < g->taken; a++)
            power = power + *(const V *)(rows + (size_t)a * max_lanes);
        *(V *)(P + (size_t)j * W) = power;
        for (int a = 0; a + g->d < g->taken; a++)
            *(V *)(rows + (size_t)a * max_lanes) =
                *(const V *)(rows + (size_t)(a + g->d) * max_lanes);
    }
}

typedef void take_fn(dudi_frames *, float *);

void take_4(dudi_frames *r, float *P) { take_over<v4sf>(r, P); }
#if defined(__x86_64__) || defined(__i386__)
__attribute__((target("avx2"))) void take_8(dudi_frames *r, float *P)
{
    take_over<v8sf>(r, P);
}
__attribute__((target("avx512f"))) void take_16(dudi_frames *r, float *P)
{
    take_over<v16sf>(r, P);
}
__attribute__((target("avx2"))) void take_16on8(dudi_frames *r, float *P)
{
    take_over<v16sf>(r, P);
}
#else
void take_8(dudi_frames *r, float *P) { take_over<v8sf>(r, P); }
void take_16(dudi_frames *r, float *P) { take_over<v16sf>(r, P); }
void take_16on8(dudi_frames *r, float *P) { take_over<v16sf>(r, P); }
#endif

}  // namespace

void dudi_frames_powers(struct dudi_frames *r, const struct dudi_batch *b,
                        int level, int nfilters, const float *const *buffers,
                        int n, float *power)
{
    const int W = r->ninputs;  // dudi_frames_fit: the level's lanes
    take_fn *take = level == DUDI_LEVEL_SSE2     ? take_4
                    : level == DUDI_LEVEL_AVX2   ? take_8
                    : level == DUDI_LEVEL_AVX512 ? take_16
                                                 : take_16on8;
    const int N = r->npoints, hop = r->hop;
    for (int c = 0; c < n; c += W) {
        if (r->valid) {
            // The window hop samples on: its first N - hop samples are laid
            // out already (the latest window's last ones).
            int at = r->at + hop;
            if (at + N > r->strip_len) {
                std::memmove(r->strip, r->strip + (size_t)at * W,
                             sizeof(float) * (size_t)W * (size_t)(N - hop));
                at = 0;
            }
            const float *fresh[max_lanes];
            for (int l = 0; l < W; l++)
                fresh[l] = buffers[c + l] + (N - hop);
            fill(r->strip + (size_t)(at + N - hop) * W, hop, level, fresh, W,
                 b->zeros);
            r->at = at;
            const float *X = r->strip + (size_t)at * W;
            take(r, b->sums);
            run(level, r->fresh, r->nfresh, X, b->sums, r->kept);
        } else {
            fill(r->strip, N, level, buffers + c, W, b->zeros);
            r->at = 0;
            std::memset(b->sums, 0, sizeof(float) * (size_t)W * (size_t)b->nfilters);
            run(level, r->all, r->nall, r->strip, b->sums, r->kept);
            r->valid = 1;
        }
        for (int l = 0; l < W; l++)
            for (int j = 0; j < nfilters; j++)
                power[(size_t)(c + l) * nfilters + j] = b->sums[(size_t)j * W + l];
    }
}
