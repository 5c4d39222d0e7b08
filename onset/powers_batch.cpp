// powers_batch.cpp: the batched power engine of dudi~: several buffers
// (the inputs of one frame, or the frames one block completes) analysed
// together, one buffer per vector lane (powers_lanes.h), and the lane
// engine itself.  The applications of a filter go through the tasks in
// order, so each filter's power, added lane by lane after each task, sums
// its applications in order too, as dudi_filter_power does.
#include "powers_lanes.h"

#include <cstdint>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

using namespace dudi_lanes;


int dudi_lanes::schedule_size(const dudi_filter *filters, int nfilters,
                              const int *from, int units)
{
    int n = 0;
    for (int j = 0; j < nfilters; j++)
        if (filters[j].npoints) {
            const int apps = filters[j].nhops - (from ? from[j] : 0);
            n += apps > 0 ? (apps + units - 1) / units : 0;
        }
    return n;
}

int dudi_lanes::schedule(const dudi_filter *filters, int nfilters,
                         const int *from, const int *keep, const int *row,
                         int units, task *tasks)
{
    // A filter's applications in as few tasks as hold them, split evenly
    // (a task of one or two applications waits on its sums); a filter with
    // few joins the task before when both kernels are as long.
    int t = 0;
    for (int j = 0; j < nfilters; j++) {
        const dudi_filter *f = &filters[j];
        if (!f->npoints || (from && from[j] >= f->nhops))
            continue;
        const int first = from ? from[j] : 0;
        const int groups = (f->nhops - first + units - 1) / units;
        for (int g = 0, a = first; g < groups; g++) {
            const int left = groups - g;
            const int n = (f->nhops - a + left - 1) / left;
            task *k = &tasks[t];
            if (groups == 1 && n < max_joined && t > 0) {
                task *p = &tasks[t - 1];
                if (p->length == f->npoints && p->units + n <= max_joined &&
                    p->filter[0] != j)
                    k = p;
            }
            const bool joined = k != &tasks[t];
            if (!joined) {
                k->units = 0;
                k->shares = task_kernel;
                k->length = f->npoints;
                t++;
            }
            for (int u = 0; u < n; u++) {
                k->start[k->units] = f->skip + (a + u) * f->hop;
                k->filter[k->units] = j;
                k->keep[k->units] = keep && a + u >= keep[j]
                                        ? row[j] + a + u - keep[j]
                                        : -1;
                k->kernel[k->units] = f->kernel;
                k->units++;
            }
            a += n;
            if (joined) {
                // Kernels of several filters: over the same samples (the
                // long low filters all start at the window's start), one
                // load serves them all.
                bool one_start = true;
                for (int u = 1; u < k->units; u++)
                    one_start = one_start && k->start[u] == k->start[0];
                k->shares = one_start ? task_samples : task_apart;
            }
        }
    }
    return t;
}

struct dudi_batch *dudi_batch_new(const dudi_filter *filters, int nfilters,
                                  int npoints, void *(*alloc)(size_t))
{
    if (npoints > max_points)
        return nullptr;
    const int ntasks[2] = {schedule_size(filters, nfilters, nullptr, narrow_units),
                           schedule_size(filters, nfilters, nullptr, max_units)};

    size_t bytes = align64(sizeof(dudi_batch));
    const size_t o_tasks = bytes; bytes += align64(sizeof(task) * (size_t)ntasks[0]);
    const size_t o_wide = bytes; bytes += align64(sizeof(task) * (size_t)ntasks[1]);
    const size_t o_lanes = bytes; bytes += align64(sizeof(float) * max_lanes * (size_t)npoints);
    const size_t o_sums = bytes; bytes += align64(sizeof(float) * max_lanes * (size_t)nfilters);
    const size_t o_zeros = bytes; bytes += align64(sizeof(float) * (size_t)npoints);
    // alloc promises no more than 16-byte alignment.
    char *raw = (char *)alloc(bytes + 64);
    char *block = (char *)(((uintptr_t)raw + 63) & ~(uintptr_t)63);
    dudi_batch *b = (dudi_batch *)block;
    b->raw = raw;
    b->bytes = bytes + 64;
    b->nfilters = nfilters;
    b->npoints = npoints;
    b->tasks[0] = (task *)(block + o_tasks);
    b->tasks[1] = (task *)(block + o_wide);
    b->lanes = (float *)(block + o_lanes);
    b->sums = (float *)(block + o_sums);
    b->zeros = (const float *)(block + o_zeros);  // alloc zero-fills

    for (int w = 0; w < 2; w++)
        b->ntasks[w] = schedule(filters, nfilters, nullptr, nullptr, nullptr,
                                w ? max_units : narrow_units, b->tasks[w]);
    return b;
}

void dudi_batch_free(struct dudi_batch *b, void (*release)(void *, size_t))
{
    if (!b)
        return;
    release(b->raw, b->bytes);
}

// ---- the lane kernels ----------------------------------------------------

namespace {

template <class V, int UNITS = narrow_units>
__attribute__((always_inline)) inline void run_either(const task *tasks, int n,
                                                      const float *X, float *P,
                                                      float *kept)
{
    if (kept)
        run_tasks<V, true, UNITS>(tasks, n, X, P, kept);
    else
        run_tasks<V, false, UNITS>(tasks, n, X, P, nullptr);
}

typedef void run_fn(const task *, int, const float *, float *, float *);

void run_4(const task *t, int n, const float *X, float *P, float *kept)
{
    run_either<v4sf>(t, n, X, P, kept);
}
#if defined(__x86_64__) || defined(__i386__)
__attribute__((target("avx2"))) void run_8(const task *t, int n, const float *X,
                                           float *P, float *kept)
{
    run_either<v8sf>(t, n, X, P, kept);
}
// Eight lanes in the 32 registers of AVX-512 (level_wide8).
__attribute__((target("avx2,avx512f,avx512vl"))) void run_8w(const task *t, int n,
                                                             const float *X,
                                                             float *P, float *kept)
{
    run_either<v8sf, max_units>(t, n, X, P, kept);
}
__attribute__((target("avx512f"))) void run_16(const task *t, int n,
                                               const float *X, float *P,
                                               float *kept)
{
    run_either<v16sf>(t, n, X, P, kept);
}
// The 16-lane engine in 256-bit registers: its lane logic checked on
// machines without 512-bit vectors.
__attribute__((target("avx2"))) void run_16on8(const task *t, int n,
                                               const float *X, float *P,
                                               float *kept)
{
    run_either<v16sf>(t, n, X, P, kept);
}
#else
void run_8(const task *t, int n, const float *X, float *P, float *kept)
{
    run_either<v8sf>(t, n, X, P, kept);
}
void run_8w(const task *t, int n, const float *X, float *P, float *kept)
{
    run_either<v8sf, max_units>(t, n, X, P, kept);
}
void run_16(const task *t, int n, const float *X, float *P, float *kept)
{
    run_either<v16sf>(t, n, X, P, kept);
}
void run_16on8(const task *t, int n, const float *X, float *P, float *kept)
{
    run_either<v16sf>(t, n, X, P, kept);
}
#endif

// Lays out n <= W buffers lane by lane; lanes past n read zeros.
void fill_lanes_plain(float *X, int N, int W, const float *const *buffers,
                      int n)
{
    for (int l = 0; l < W; l++) {
        float *d = X + l;
        if (l < n) {
            const float *s = buffers[l];
            for (int p = 0; p < N; p++)
                d[(size_t)p * W] = s[p];
        } else {
            for (int p = 0; p < N; p++)
                d[(size_t)p * W] = 0.0f;
        }
    }
}

#if defined(__x86_64__) || defined(__i386__)
// The same for eight lanes l0 .. l0 + 7 of a W-lane layout (W a multiple
// of 8), by 8 x 8 transposes in registers; the tail past a multiple of 8
// samples goes the plain way.
__attribute__((target("avx2"))) void fill_lanes_8(float *X, int N, int W,
                                                  const float *const *src)
{
    int p = 0;
    for (; p + 8 <= N; p += 8) {
        __m256 r[8];
#pragma GCC unroll 8
        for (int l = 0; l < 8; l++)
            r[l] = _mm256_loadu_ps(src[l] + p);
        __m256 t[8];
#pragma GCC unroll 4
        for (int l = 0; l < 8; l += 2) {
            t[l] = _mm256_unpacklo_ps(r[l], r[l + 1]);
            t[l + 1] = _mm256_unpackhi_ps(r[l], r[l + 1]);
        }
        __m256 u[8];
#pragma GCC unroll 2
        for (int l = 0; l < 8; l += 4) {
            u[l] = _mm256_shuffle_ps(t[l], t[l + 2], 0x44);
            u[l + 1] = _mm256_shuffle_ps(t[l], t[l + 2], 0xEE);
            u[l + 2] = _mm256_shuffle_ps(t[l + 1], t[l + 3], 0x44);
            u[l + 3] = _mm256_shuffle_ps(t[l + 1], t[l + 3], 0xEE);
        }
        // u[0..3]: samples (0, 4), (1, 5), (2, 6), (3, 7) of lanes 0-3 in
        // their halves; u[4..7] the same for lanes 4-7.
#pragma GCC unroll 4
        for (int q = 0; q < 4; q++) {
            _mm256_store_ps(X + (size_t)(p + q) * W,
                            _mm256_permute2f128_ps(u[q], u[q + 4], 0x20));
            _mm256_store_ps(X + (size_t)(p + q + 4) * W,
                            _mm256_permute2f128_ps(u[q], u[q + 4], 0x31));
        }
    }
    for (; p < N; p++)
        for (int l = 0; l < 8; l++)
            X[(size_t)p * W + l] = src[l][p];
}
#endif

}  // namespace

void dudi_lanes::fill(float *X, int N, int level, const float *const *buffers,
                      int n, const float *zeros)
{
    const int W = dudi_batch_lanes(level);
#if defined(__x86_64__) || defined(__i386__)
    if (level != DUDI_LEVEL_SSE2) {
        for (int l0 = 0; l0 < W; l0 += 8) {
            const float *src[8];
            for (int l = 0; l < 8; l++)
                src[l] = l0 + l < n ? buffers[l0 + l] : zeros;
            fill_lanes_8(X + l0, N, W, src);
        }
        return;
    }
#endif
    (void)zeros;
    fill_lanes_plain(X, N, W, buffers, n);
}

void dudi_lanes::run(int level, const task *tasks, int ntasks, const float *X,
                     float *P, float *kept)
{
    run_fn *f = level == DUDI_LEVEL_SSE2     ? run_4
                : level == DUDI_LEVEL_AVX2   ? run_8
                : level == level_wide8       ? run_8w
                : level == DUDI_LEVEL_AVX512 ? run_16
                                             : run_16on8;
    f(tasks, ntasks, X, P, kept);
}

int dudi_batch_lanes(int level)
{
    switch (level) {
    case DUDI_LEVEL_SSE2: return 4;
    case DUDI_LEVEL_AVX2:
    case level_wide8: return 8;
    case DUDI_LEVEL_AVX512:
    case DUDI_LEVEL_16ON8: return 16;
    default: return 0;
    }
}

void dudi_batch_powers(const struct dudi_batch *b, int level, int nfilters,
                       const float *const *buffers, int n, float *power)
{
    for (int c = 0; c < n;) {
        const int lv = chunk_level(level, n - c);
        const int W = dudi_batch_lanes(lv);
        const int m = n - c < W ? n - c : W;
        fill(b->lanes, b->npoints, lv, buffers + c, m, b->zeros);
        std::memset(b->sums, 0, sizeof(float) * (size_t)W * (size_t)b->nfilters);
        const int w = level_units(lv) == max_units;
        run(lv, b->tasks[w], b->ntasks[w], b->lanes, b->sums, nullptr);
        for (int l = 0; l < m; l++)
            for (int j = 0; j < nfilters; j++)
                power[(size_t)(c + l) * nfilters + j] = b->sums[(size_t)j * W + l];
        c += m;
    }
}
