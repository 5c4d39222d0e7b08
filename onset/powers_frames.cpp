// powers_frames.cpp: the batched powers of one object's frames, the lanes
// of a chunk holding consecutive frames of all its inputs (lane l: frame
// l / ninputs, input l % ninputs), with the applications a frame shares
// with the frame before taken over from it.
//
// Consecutive frames start hop samples apart.  For a filter whose
// application hop divides the frame hop (d = hop / its hop), application a
// of a frame covers the samples of application a + d of the frame before,
// with the same kernel: the same sums in the same order, so the same
// re * re + im * im, bit for bit.  Only the last d applications of such a
// filter are computed; the others are taken over (the lanes of the frame
// before lie ninputs lanes down, or in the chunk before), and its power is
// then summed over all of them in order, exactly as dudi_filter_power adds
// them.  Every application's re * re + im * im is kept for the chunk after.
//
// With one frame a chunk (the inputs fill the lanes) the frames are laid
// out lane by lane along a strip longer than a window, each frame's window
// hop samples after the one before, so that only its last hop samples are
// laid out anew; the rest of the strip moves back to its start only when a
// window would pass its end.  With several frames a chunk each is laid out
// whole.
#include "powers_lanes.h"

#include <cstdint>
#include <cstring>

using namespace dudi_lanes;

namespace {

// One filter's share of the kept applications.
struct frame_filter {
    int d;       // applications per frame hop; 0: none taken over
    int nhops;   // its applications, all kept (with d)
    int slot;    // kept row of its application 0; rows for 0 .. nhops - 1
};

// A kept row: two vectors of max_lanes floats.  The second holds every
// lane's re * re + im * im of one application in the latest chunk; the
// first, while a chunk is computed, the chunk before's, placed so that its
// last lanes end where the second begins: a vector read ninputs lanes
// before the second then holds each lane's frame before.
constexpr size_t row_floats = 2 * max_lanes;

}  // namespace

struct dudi_frames {
    void *raw;            // the allocation, for the release
    size_t bytes;         // its size
    int nfilters;         // filters covered
    int ninputs;          // buffers per frame
    int valid;            // flag: kept holds the frame before the next
    int lanes;            // with valid: the lanes of the level that filled
                          // kept
    int filled;           // with valid: lanes the latest chunk filled (its
                          // last ninputs the latest frame)
    int nall, nfresh;     // entries in all and fresh
    task *all;            // tasks for every application
    task *fresh;          // tasks for the applications not taken over
    frame_filter *filters;  // nfilters records
    float *kept;          // rows of row_floats, 64-byte aligned
    int npoints;          // samples per window
    int hop;              // samples from one frame to the next
    int strip_len;        // samples the strip holds
    int at;               // where the latest frame's window begins in the
                          // strip (one frame a chunk, with valid)
    float *strip;         // strip_len x max_lanes samples, 64-byte aligned:
                          // sample p of lane l at strip[p * W + l] (W the
                          // level's lanes); one frame a chunk: the latest
                          // window at `at`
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
        keep[j] = from[j] ? 0 : f->nhops;
        slot[j] = nslots;
        nslots += from[j] ? f->nhops : 0;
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
    const size_t o_kept = bytes; bytes += align64(sizeof(float) * row_floats * (size_t)nslots);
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
    // The tasks keep into the second vector of a row (run_task counts
    // max_lanes floats a row).
    for (int i = 0; i < r->nall + r->nfresh; i++) {
        task *t = i < r->nall ? &r->all[i] : &r->fresh[i - r->nall];
        for (int u = 0; u < t->units; u++)
            if (t->keep[u] >= 0)
                t->keep[u] = 2 * t->keep[u] + 1;
    }
    for (int j = 0; j < nfilters; j++) {
        frame_filter *g = &r->filters[j];
        g->d = from[j] ? filters[j].nhops - from[j] : 0;
        g->nhops = from[j] ? filters[j].nhops : 0;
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
    const int W = dudi_batch_lanes(level);
    return r && W && W % r->ninputs == 0;
}

namespace {

// Before a chunk: the latest chunk's rows, as far as the next takes them
// over (applications d and later), move to each row's first vector, their
// last `filled` lanes ending where the second vector begins.
template <class V>
__attribute__((always_inline)) inline void keep_before(dudi_frames *r)
{
    const int filled = r->filled;
    for (int j = 0; j < r->nfilters; j++) {
        const frame_filter *g = &r->filters[j];
        float *rows = r->kept + (size_t)g->slot * row_floats;
        for (int a = g->d; a < g->nhops; a++) {
            float *row = rows + (size_t)a * row_floats;
            const V v = *(const V *)(row + max_lanes);
            // Lanes past `filled` spill into the second vector, which the
            // chunk then writes whole.
            std::memcpy(row + max_lanes - filled, &v, sizeof v);
        }
    }
}

// After a chunk's tasks: each filter's applications not computed, from the
// last computed one down (application a of a lane is application a + d of
// the lane ninputs before, the first ninputs lanes' from the chunk
// before), and its power over all of them in order into P.
template <class V>
__attribute__((always_inline)) inline void take_over(dudi_frames *r, float *P)
{
    constexpr int W = sizeof(V) / sizeof(float);
    const int ni = r->ninputs;
    for (int j = 0; j < r->nfilters; j++) {
        const frame_filter *g = &r->filters[j];
        if (!g->d)
            continue;
        float *rows = r->kept + (size_t)g->slot * row_floats;
        for (int a = g->nhops - g->d - 1; a >= 0; a--) {
            V v;
            std::memcpy(&v, rows + (size_t)(a + g->d) * row_floats + max_lanes - ni,
                        sizeof v);
            *(V *)(rows + (size_t)a * row_floats + max_lanes) = v;
        }
        V power = V{};
        for (int a = 0; a < g->nhops; a++)
            power = power + *(const V *)(rows + (size_t)a * row_floats + max_lanes);
        *(V *)(P + (size_t)j * W) = power;
    }
}

typedef void take_fn(dudi_frames *, float *);

void keep_4(dudi_frames *r) { keep_before<v4sf>(r); }
void take_4(dudi_frames *r, float *P) { take_over<v4sf>(r, P); }
#if defined(__x86_64__) || defined(__i386__)
__attribute__((target("avx2"))) void keep_8(dudi_frames *r) { keep_before<v8sf>(r); }
__attribute__((target("avx2"))) void take_8(dudi_frames *r, float *P)
{
    take_over<v8sf>(r, P);
}
__attribute__((target("avx512f"))) void keep_16(dudi_frames *r) { keep_before<v16sf>(r); }
__attribute__((target("avx512f"))) void take_16(dudi_frames *r, float *P)
{
    take_over<v16sf>(r, P);
}
__attribute__((target("avx2"))) void keep_16on8(dudi_frames *r) { keep_before<v16sf>(r); }
__attribute__((target("avx2"))) void take_16on8(dudi_frames *r, float *P)
{
    take_over<v16sf>(r, P);
}
#else
void keep_8(dudi_frames *r) { keep_before<v8sf>(r); }
void take_8(dudi_frames *r, float *P) { take_over<v8sf>(r, P); }
void keep_16(dudi_frames *r) { keep_before<v16sf>(r); }
void take_16(dudi_frames *r, float *P) { take_over<v16sf>(r, P); }
void keep_16on8(dudi_frames *r) { keep_before<v16sf>(r); }
void take_16on8(dudi_frames *r, float *P) { take_over<v16sf>(r, P); }
#endif

}  // namespace

void dudi_frames_powers(struct dudi_frames *r, const struct dudi_batch *b,
                        int level, int nfilters, const float *const *buffers,
                        int n, float *power)
{
    const int W = dudi_batch_lanes(level);  // dudi_frames_fit: a multiple
                                            // of ninputs
    void (*keep)(dudi_frames *) = level == DUDI_LEVEL_SSE2     ? keep_4
                                  : level == DUDI_LEVEL_AVX2   ? keep_8
                                  : level == DUDI_LEVEL_AVX512 ? keep_16
                                                               : keep_16on8;
    take_fn *take = level == DUDI_LEVEL_SSE2     ? take_4
                    : level == DUDI_LEVEL_AVX2   ? take_8
                    : level == DUDI_LEVEL_AVX512 ? take_16
                                                 : take_16on8;
    const int N = r->npoints, hop = r->hop;
    if (r->valid && r->lanes != W)
        r->valid = 0;
    for (int c = 0; c < n; c += W) {
        const int m = n - c < W ? n - c : W;
        const float *X;
        if (r->valid && W == r->ninputs) {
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
            X = r->strip + (size_t)at * W;
        } else {
            fill(r->strip, N, level, buffers + c, m, b->zeros);
            r->at = 0;
            X = r->strip;
        }
        std::memset(b->sums, 0, sizeof(float) * (size_t)W * (size_t)b->nfilters);
        if (r->valid) {
            keep(r);
            run(level, r->fresh, r->nfresh, X, b->sums, r->kept);
            take(r, b->sums);
        } else {
            run(level, r->all, r->nall, X, b->sums, r->kept);
            r->valid = 1;
            r->lanes = W;
        }
        r->filled = m;
        for (int l = 0; l < m; l++)
            for (int j = 0; j < nfilters; j++)
                power[(size_t)(c + l) * nfilters + j] = b->sums[(size_t)j * W + l];
    }
}
