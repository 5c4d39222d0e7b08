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
#include <utility>

using namespace dudi_lanes;

namespace {

// One filter's share of the kept applications.
struct frame_filter {
    int d;       // applications per frame hop; 0: none taken over
    int nhops;   // its applications, all kept (with d)
    int slot;    // kept row of its application 0; rows for 0 .. nhops - 1
};

}  // namespace

struct dudi_frames {
    void *raw;            // the allocation, for the release
    size_t bytes;         // its size
    int nfilters;         // filters covered
    int ninputs;          // buffers per frame
    int valid;            // flag: the bank before holds the frame before
                          // the next
    int lanes;            // with valid: the lanes of the level that filled
                          // it
    int filled;           // with valid: lanes the latest chunk filled (its
                          // last ninputs the latest frame)
    int nall[2], nfresh[2];  // entries in all and fresh
    task *all[2];         // tasks for every application, [0] narrow_units
                          // a task, [1] max_units (level_units)
    task *fresh[2];       // the same for the applications not taken over
    frame_filter *filters;  // nfilters records
    int nslots;           // rows of a bank
    int bank;             // the bank the next chunk fills, 0 or 1
    float *kept;          // two banks of nslots rows of W floats (W the
                          // level's lanes), 64-byte aligned: lane l of a
                          // row is lane l's re * re + im * im of one
                          // application; chunks of several frames fill the
                          // banks in turn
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
    // from: the first application computed in a frame after another.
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
    size_t bytes = align64(sizeof(dudi_frames));
    size_t o_all[2], o_fresh[2];
    for (int w = 0; w < 2; w++) {
        const int units = w ? max_units : narrow_units;
        o_all[w] = bytes;
        bytes += align64(sizeof(task) * (size_t)schedule_size(filters, nfilters, nullptr, units));
        o_fresh[w] = bytes;
        bytes += align64(sizeof(task) * (size_t)schedule_size(filters, nfilters, from, units));
    }
    const size_t o_filters = bytes; bytes += align64(sizeof(frame_filter) * (size_t)nfilters);
    const size_t o_kept = bytes; bytes += align64(sizeof(float) * max_lanes * 2 * (size_t)nslots);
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
    for (int w = 0; w < 2; w++) {
        const int units = w ? max_units : narrow_units;
        r->all[w] = (task *)(block + o_all[w]);
        r->fresh[w] = (task *)(block + o_fresh[w]);
        r->nall[w] = schedule(filters, nfilters, nullptr, keep, slot, units, r->all[w]);
        r->nfresh[w] = schedule(filters, nfilters, from, keep, slot, units, r->fresh[w]);
    }
    r->filters = (frame_filter *)(block + o_filters);
    r->nslots = nslots;
    r->bank = 0;
    r->kept = (float *)(block + o_kept);
    r->npoints = npoints;
    r->hop = hop;
    r->strip_len = strip_len;
    r->at = 0;
    r->strip = (float *)(block + o_strip);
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

// Lane l of out: lane l - NI of v, the first NI lanes the last NI of p.
// (References, not values: a vector passed by value outside its target's
// functions would change the calling convention.)
template <class V, int NI, size_t... L>
__attribute__((always_inline)) inline void shift_in(V &out, const V &v, const V &p,
                                                    std::index_sequence<L...>)
{
    constexpr int W = sizeof(V) / sizeof(float);
    out = __builtin_shufflevector(v, p, ((int)L < NI ? W + W - NI + (int)L : (int)L - NI)...);
}

// Each filter's applications not computed in a chunk: application a of a
// lane is application a + d of the lane NI before, the first NI lanes'
// from the chunk before.  With one frame a chunk (NI == W) they come from
// the chunk before alone: then, before the chunk's tasks, P gets the power
// over them in order (0 for the other filters), and the tasks add theirs
// after.  Otherwise, after the tasks, from the last computed one down, and
// P gets the power over all the filter's applications in order.
template <class V, int NI>
__attribute__((always_inline)) inline void take_over(const dudi_frames *r,
                                                     float *cur, const float *before,
                                                     float *P)
{
    constexpr int W = sizeof(V) / sizeof(float);
    for (int j = 0; j < r->nfilters; j++) {
        const frame_filter *g = &r->filters[j];
        if (!g->d) {
            if constexpr (NI == W)
                *(V *)(P + (size_t)j * W) = V{};  // the tasks' to sum
            continue;
        }
        V *rows = (V *)cur + g->slot;
        const V *old = (const V *)before + g->slot;
        const int d = g->d, taken = g->nhops - d;
        V power = V{};
        if constexpr (NI == W) {
            // Rows below d are not taken over again: only summed.
            const int below = d < taken ? d : taken;
            for (int a = 0; a < below; a++)
                power = power + old[a + d];
            for (int a = below; a < taken; a++) {
                rows[a] = old[a + d];
                power = power + rows[a];
            }
        } else {
#pragma GCC unroll 4
            for (int a = taken - 1; a >= 0; a--)
                shift_in<V, NI>(rows[a], rows[a + d], old[a + d],
                                std::make_index_sequence<W>());
#pragma GCC unroll 8
            for (int a = 0; a < g->nhops; a++)
                power = power + rows[a];
        }
        *(V *)(P + (size_t)j * W) = power;
    }
}

template <class V>
__attribute__((always_inline)) inline void take_any(const dudi_frames *r, float *cur,
                                                    const float *before, float *P)
{
    constexpr int W = sizeof(V) / sizeof(float);
    switch (r->ninputs) {
    case 1: take_over<V, 1>(r, cur, before, P); break;
    case 2: take_over<V, 2>(r, cur, before, P); break;
    case 4: take_over<V, 4>(r, cur, before, P); break;
    case 8:
        if constexpr (W >= 8)
            take_over<V, 8>(r, cur, before, P);
        break;
    default:
        if constexpr (W >= 16)
            take_over<V, 16>(r, cur, before, P);
        break;
    }
}

typedef void take_fn(const dudi_frames *, float *, const float *, float *);

void take_4(const dudi_frames *r, float *c, const float *b, float *P)
{
    take_any<v4sf>(r, c, b, P);
}
#if defined(__x86_64__) || defined(__i386__)
__attribute__((target("avx2"))) void take_8(const dudi_frames *r, float *c,
                                            const float *b, float *P)
{
    take_any<v8sf>(r, c, b, P);
}
__attribute__((target("avx512f"))) void take_16(const dudi_frames *r, float *c,
                                                const float *b, float *P)
{
    take_any<v16sf>(r, c, b, P);
}
__attribute__((target("avx2"))) void take_16on8(const dudi_frames *r, float *c,
                                                const float *b, float *P)
{
    take_any<v16sf>(r, c, b, P);
}
#else
void take_8(const dudi_frames *r, float *c, const float *b, float *P)
{
    take_any<v8sf>(r, c, b, P);
}
void take_16(const dudi_frames *r, float *c, const float *b, float *P)
{
    take_any<v16sf>(r, c, b, P);
}
void take_16on8(const dudi_frames *r, float *c, const float *b, float *P)
{
    take_any<v16sf>(r, c, b, P);
}
#endif

// A chunk before that filled only its first `filled` lanes: its latest
// frame's lanes move to the last ninputs, where the chunk after takes
// them from.
void latest_last(const dudi_frames *r, float *before, int W)
{
    const int ni = r->ninputs;
    for (int j = 0; j < r->nfilters; j++) {
        const frame_filter *g = &r->filters[j];
        for (int a = g->d; a < g->nhops; a++) {
            float *row = before + (size_t)(g->slot + a) * W;
            for (int l = 0; l < ni; l++)
                row[W - ni + l] = row[r->filled - ni + l];
        }
    }
}

}  // namespace

void dudi_frames_powers(struct dudi_frames *r, const struct dudi_batch *b,
                        int level, int nfilters, const float *const *buffers,
                        int n, float *power)
{
    // Eight lanes for eight buffers or fewer (chunk_level), and for more
    // too while the latest frame is kept in eight: a block size that
    // brings eight frames and nine in turn keeps taking over.
    level = chunk_level(level, r->valid && r->lanes == 8 ? 1 : n);
    const int w = level_units(level) == max_units;
    const int W = dudi_batch_lanes(level);  // dudi_frames_fit: a multiple
                                            // of ninputs
    take_fn *take = level == DUDI_LEVEL_SSE2     ? take_4
                    : level == DUDI_LEVEL_AVX2   ? take_8
                    : level == level_wide8       ? take_8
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
        float *cur = r->kept + (size_t)r->bank * r->nslots * W;
        float *before = W == r->ninputs
                            ? cur
                            : r->kept + (size_t)(r->bank ^ 1) * r->nslots * W;
        if (r->valid && W == r->ninputs) {
            take(r, cur, before, b->sums);
            run(level, r->fresh[w], r->nfresh[w], X, b->sums, cur);
        } else if (r->valid) {
            if (r->filled != W)
                latest_last(r, before, W);
            std::memset(b->sums, 0, sizeof(float) * (size_t)W * (size_t)b->nfilters);
            run(level, r->fresh[w], r->nfresh[w], X, b->sums, cur);
            take(r, cur, before, b->sums);
        } else {
            std::memset(b->sums, 0, sizeof(float) * (size_t)W * (size_t)b->nfilters);
            run(level, r->all[w], r->nall[w], X, b->sums, cur);
            r->valid = 1;
            r->lanes = W;
        }
        r->filled = m;
        // One frame a chunk takes its rows over in place (each row from a
        // later one, in order); otherwise the banks take turns.
        if (W != r->ninputs)
            r->bank ^= 1;
        for (int l = 0; l < m; l++)
            for (int j = 0; j < nfilters; j++)
                power[(size_t)(c + l) * nfilters + j] = b->sums[(size_t)j * W + l];
    }
}
