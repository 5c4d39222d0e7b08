// powers_batch.cpp: the batched power engine of dudi~: several buffers
// (the inputs of one frame, or the frames one block completes) analysed
// together, one buffer per vector lane.
//
// The buffers are first laid out lane by lane (sample p of buffer l at
// lanes[p * W + l]), so that every vector is one aligned load and every
// kernel value one broadcast.  A task runs up to four applications of equal
// kernel length side by side, each with its own (re, im) vector sums added
// in order of the kernel position; the applications of a filter go through
// the tasks in order, so each filter's power, added lane by lane after each
// task, sums its applications in order too.  Every lane therefore performs
// exactly the scalar sequence of dudi_filter_power.
#include "powers.h"

#include <cstdint>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace {

constexpr int max_lanes = 16;        // lanes of the widest engine
constexpr int max_points = 8192;     // longest window batched (the lane
                                     // buffer then takes 512 KiB)
constexpr int max_units = 6;         // applications per task: 12 sums
                                     // and a kernel value pair fill the
                                     // vector registers
constexpr int max_joined = 4;        // applications per task of several
                                     // kernels, each pair of values its own

// How the applications of a task share their operands.
enum {
    task_apart = 0,    // own kernels, own samples
    task_kernel = 1,   // one filter's kernel over several positions
    task_samples = 2,  // several kernels over the same samples
};

// Up to max_units applications of equal kernel length.
struct batch_task {
    int units;                       // applications, 1 to max_units
    int shares;                      // task_*
    int length;                      // kernel length, samples
    int start[max_units];            // per application: first sample
    int filter[max_units];           // per application: its filter
    const float *kernel[max_units];  // per application: (re, im) pairs
};

size_t align64(size_t n) { return (n + 63) & ~(size_t)63; }

}  // namespace

struct dudi_batch {
    void *raw;           // the allocation, for the release
    size_t bytes;        // its size
    int nfilters;        // filters covered
    int npoints;         // samples per buffer
    int ntasks;          // entries in tasks
    batch_task *tasks;   // in filter order, applications in order
    float *lanes;        // npoints x max_lanes samples, 64-byte aligned;
                         // scratch shared by the objects of the bank (all
                         // run on the scheduler thread)
    float *sums;         // nfilters x max_lanes powers being summed
    const float *zeros;  // npoints zeros, read by the lanes left without
                         // a buffer
};

struct dudi_batch *dudi_batch_new(const dudi_filter *filters, int nfilters,
                                  int npoints, void *(*alloc)(size_t))
{
    if (npoints > max_points)
        return nullptr;
    int ntasks = 0;
    for (int j = 0; j < nfilters; j++)
        if (filters[j].npoints)
            ntasks += (filters[j].nhops + max_units - 1) / max_units;

    size_t bytes = align64(sizeof(dudi_batch));
    const size_t o_tasks = bytes; bytes += align64(sizeof(batch_task) * (size_t)ntasks);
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
    b->tasks = (batch_task *)(block + o_tasks);
    b->lanes = (float *)(block + o_lanes);
    b->sums = (float *)(block + o_sums);
    b->zeros = (const float *)(block + o_zeros);  // alloc zero-fills

    // A filter's applications in as few tasks as hold them, split evenly
    // (a task of one or two applications waits on its sums); a filter with
    // few joins the task before when both kernels are as long.
    int t = 0;
    for (int j = 0; j < nfilters; j++) {
        const dudi_filter *f = &filters[j];
        if (!f->npoints)
            continue;
        const int groups = (f->nhops + max_units - 1) / max_units;
        for (int g = 0, a = 0; g < groups; g++) {
            const int left = groups - g;
            const int n = (f->nhops - a + left - 1) / left;
            batch_task *k = &b->tasks[t];
            if (groups == 1 && n < max_joined && t > 0) {
                batch_task *p = &b->tasks[t - 1];
                if (p->length == f->npoints && p->units + n <= max_joined &&
                    p->filter[0] != j)
                    k = p;
            }
            const bool joined = k != &b->tasks[t];
            if (!joined) {
                k->units = 0;
                k->shares = task_kernel;
                k->length = f->npoints;
                t++;
            }
            for (int u = 0; u < n; u++) {
                k->start[k->units] = f->skip + (a + u) * f->hop;
                k->filter[k->units] = j;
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
    b->ntasks = t;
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

typedef float v4sf __attribute__((vector_size(16)));
typedef float v8sf __attribute__((vector_size(32)));
typedef float v16sf __attribute__((vector_size(64)));

// Keeps a loaded vector in a register.  Folded into both of its
// multiplies it would be loaded twice, and the loads, not the arithmetic,
// would then bound the loop.  (The 16-lane vectors in 256-bit registers
// are a pair of registers, for which there is no constraint.)
template <class V>
__attribute__((always_inline)) inline void hold(V &v)
{
#if defined(__x86_64__) || defined(__i386__)
    // clang sizes the constraint by the file's flags, not the function's
    // target, and refuses a 256-bit "x" operand in a file built without
    // AVX: there the vector is left to the compiler.
#if defined(__clang__) && !defined(__AVX__)
    if constexpr (sizeof(V) <= 16)
#else
    if constexpr (sizeof(V) <= 32)
#endif
        asm("" : "+x"(v));
#if defined(__AVX512F__)
    else
        asm("" : "+v"(v));
#endif
#else
    (void)v;
#endif
}

// One task over the lane buffer X: K applications, each summing
// x * k[2i] and x * k[2i + 1] in order of i; then each filter's lane
// powers gain re * re + im * im.  SHARES: what the applications have in
// common (task_*).
template <class V, int K, int SHARES>
__attribute__((always_inline)) inline void run_task(const batch_task *t,
                                                    const float *X, float *P)
{
    constexpr int W = sizeof(V) / sizeof(float);
    V re[K], im[K];
    const float *x[K], *k[K];
#pragma GCC unroll 6
    for (int u = 0; u < K; u++) {
        re[u] = V{};
        im[u] = V{};
        x[u] = X + (size_t)t->start[SHARES == task_samples ? 0 : u] * W;
        k[u] = t->kernel[SHARES == task_kernel ? 0 : u];
    }
    const int L = t->length;
    for (int i = 0; i < L; i++) {
        V v0 = *(const V *)(x[0] + (size_t)i * W);
        hold(v0);
#pragma GCC unroll 6
        for (int u = 0; u < K; u++) {
            V v = v0;
            if (SHARES != task_samples && u > 0) {
                v = *(const V *)(x[u] + (size_t)i * W);
                hold(v);
            }
            re[u] = re[u] + v * k[u][2 * i];
            im[u] = im[u] + v * k[u][2 * i + 1];
        }
    }
    if (SHARES == task_kernel) {
        // One filter: its power gains the applications in order, in a
        // register (through memory each add would wait on a store).
        V *p = (V *)(P + (size_t)t->filter[0] * W);
        V sum = *p;
#pragma GCC unroll 6
        for (int u = 0; u < K; u++)
            sum = sum + (re[u] * re[u] + im[u] * im[u]);
        *p = sum;
    } else {
#pragma GCC unroll 6
        for (int u = 0; u < K; u++) {
            V *p = (V *)(P + (size_t)t->filter[u] * W);
            *p = *p + (re[u] * re[u] + im[u] * im[u]);
        }
    }
}

template <class V, int K>
__attribute__((always_inline)) inline void run_task_k(const batch_task *t,
                                                      const float *X, float *P)
{
    switch (t->shares) {
    case task_apart: run_task<V, K, task_apart>(t, X, P); break;
    case task_kernel: run_task<V, K, task_kernel>(t, X, P); break;
    default: run_task<V, K, task_samples>(t, X, P); break;
    }
}

template <class V>
__attribute__((always_inline)) inline void run_tasks(const dudi_batch *b)
{
    const float *X = b->lanes;
    float *P = b->sums;
    for (int i = 0; i < b->ntasks; i++) {
        const batch_task *t = &b->tasks[i];
        switch (t->units) {
        case 1: run_task<V, 1, task_kernel>(t, X, P); break;
        case 2: run_task_k<V, 2>(t, X, P); break;
        case 3: run_task_k<V, 3>(t, X, P); break;
        case 4: run_task_k<V, 4>(t, X, P); break;
        case 5: run_task<V, 5, task_kernel>(t, X, P); break;
        default: run_task<V, 6, task_kernel>(t, X, P); break;
        }
    }
}

void run_tasks_4(const dudi_batch *b) { run_tasks<v4sf>(b); }
#if defined(__x86_64__) || defined(__i386__)
__attribute__((target("avx2"))) void run_tasks_8(const dudi_batch *b)
{
    run_tasks<v8sf>(b);
}
__attribute__((target("avx512f"))) void run_tasks_16(const dudi_batch *b)
{
    run_tasks<v16sf>(b);
}
// The 16-lane engine in 256-bit registers: its lane logic checked on
// machines without 512-bit vectors.
__attribute__((target("avx2"))) void run_tasks_16on8(const dudi_batch *b)
{
    run_tasks<v16sf>(b);
}
#else
void run_tasks_8(const dudi_batch *b) { run_tasks<v8sf>(b); }
void run_tasks_16(const dudi_batch *b) { run_tasks<v16sf>(b); }
void run_tasks_16on8(const dudi_batch *b) { run_tasks<v16sf>(b); }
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

void fill_lanes(const dudi_batch *b, int level, int W,
                const float *const *buffers, int n)
{
#if defined(__x86_64__) || defined(__i386__)
    if (level != DUDI_LEVEL_SSE2) {
        for (int l0 = 0; l0 < W; l0 += 8) {
            const float *src[8];
            for (int l = 0; l < 8; l++)
                src[l] = l0 + l < n ? buffers[l0 + l] : b->zeros;
            fill_lanes_8(b->lanes + l0, b->npoints, W, src);
        }
        return;
    }
#endif
    (void)level;
    fill_lanes_plain(b->lanes, b->npoints, W, buffers, n);
}

}  // namespace

int dudi_batch_lanes(int level)
{
    switch (level) {
    case DUDI_LEVEL_SSE2: return 4;
    case DUDI_LEVEL_AVX2: return 8;
    case DUDI_LEVEL_AVX512:
    case DUDI_LEVEL_16ON8: return 16;
    default: return 0;
    }
}

void dudi_batch_powers(const struct dudi_batch *b, int level, int nfilters,
                       const float *const *buffers, int n, float *power)
{
    const int W = dudi_batch_lanes(level);
    void (*run)(const dudi_batch *) =
        level == DUDI_LEVEL_SSE2     ? run_tasks_4
        : level == DUDI_LEVEL_AVX2   ? run_tasks_8
        : level == DUDI_LEVEL_AVX512 ? run_tasks_16
                                     : run_tasks_16on8;
    for (int c = 0; c < n; c += W) {
        const int m = n - c < W ? n - c : W;
        fill_lanes(b, level, W, buffers + c, m);
        std::memset(b->sums, 0, sizeof(float) * (size_t)W * (size_t)b->nfilters);
        run(b);
        for (int l = 0; l < m; l++)
            for (int j = 0; j < nfilters; j++)
                power[(size_t)(c + l) * nfilters + j] = b->sums[(size_t)j * W + l];
    }
}
