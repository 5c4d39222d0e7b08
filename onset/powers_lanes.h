// powers_lanes.h: the lane engine shared by the batched power engines of
// dudi~ (powers_batch.cpp: several buffers at once; powers_frames.cpp: the
// frames of one object, with applications taken over from the frame
// before).  No host calls.
//
// The buffers are laid out lane by lane (sample p of buffer l at
// lanes[p * W + l]), so that every vector is one aligned load and every
// kernel value one broadcast.  A task runs up to max_units applications of
// equal kernel length side by side, each with its own (re, im) vector sums
// added in order of the kernel position, so every lane performs exactly
// the scalar sequence of dudi_filter_power for each application.
#ifndef PATCHBAY_ONSET_POWERS_LANES_H
#define PATCHBAY_ONSET_POWERS_LANES_H

#include "powers.h"

#include <cstddef>

namespace dudi_lanes {

constexpr int max_lanes = 16;        // lanes of the widest engine
constexpr int max_points = 8192;     // longest window batched (the lane
                                     // buffer then takes 512 KiB)
constexpr int max_units = 12;        // applications per task: 24 sums
                                     // and a kernel value pair fill the
                                     // 32 vector registers of AVX-512
constexpr int narrow_units = 6;      // the same for 16 registers
constexpr int max_joined = 4;        // applications per task of several
                                     // kernels, each pair of values its own

// How the applications of a task share their operands.
enum {
    task_apart = 0,    // own kernels, own samples
    task_kernel = 1,   // one filter's kernel over several positions
    task_samples = 2,  // several kernels over the same samples
};

// Up to max_units applications of equal kernel length.
struct task {
    int units;                       // applications, 1 to max_units
    int shares;                      // task_*
    int length;                      // kernel length, samples
    int start[max_units];            // per application: first sample
    int filter[max_units];           // per application: its filter
    int keep[max_units];             // per application: the row its
                                     // re * re + im * im is kept in (see
                                     // run); -1: none
    const float *kernel[max_units];  // per application: (re, im) pairs
};

inline size_t align64(size_t n) { return (n + 63) & ~(size_t)63; }

// The level n buffers run at: 512-bit vectors only for more than eight.
// Sixteen lanes half empty cost what sixteen full ones do, and on
// processors that run 512-bit vectors as two 256-bit halves that is more
// than eight full lanes, so eight buffers or fewer take eight lanes, with
// the AVX-512 instructions on 256-bit vectors (level_wide8): 32
// registers, so up to max_units applications a task, where the other
// engines take narrow_units (sixteen lanes in 512-bit registers ran no
// faster with more).
constexpr int level_wide8 = 100;
inline int chunk_level(int level, int n)
{
    return level == DUDI_LEVEL_AVX512 && n <= 8 ? level_wide8 : level;
}
// Applications per task at a level.
inline int level_units(int level)
{
    return level == level_wide8 ? max_units : narrow_units;
}

// The tasks for applications from[j] .. nhops - 1 of every designed filter
// j (from null: all), in filter order and applications in order.  With
// keep, application a >= keep[j] of filter j is kept in row
// row[j] + a - keep[j].  Up to units applications a task (at most
// max_units).  schedule_size bounds the number; schedule writes them and
// returns it.
int schedule_size(const dudi_filter *filters, int nfilters, const int *from,
                  int units);
int schedule(const dudi_filter *filters, int nfilters, const int *from,
             const int *keep, const int *row, int units, task *tasks);

// Lays out n <= W buffers of N samples lane by lane in X (W lanes, the
// level's); lanes past n read zeros (N of them).
void fill(float *X, int N, int level, const float *const *buffers, int n,
          const float *zeros);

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
// powers in P gain re * re + im * im of its applications in order, and
// with KEEP the applications with a row keep theirs in kept
// (a row of W floats, the vector's).  SHARES: what the applications have in common
// (task_*).
template <class V, int K, int SHARES, bool KEEP>
__attribute__((always_inline)) inline void run_task(const task *t,
                                                    const float *X, float *P,
                                                    float *kept)
{
    constexpr int W = sizeof(V) / sizeof(float);
    V re[K], im[K];
    const float *x[K], *k[K];
#pragma GCC unroll 12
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
#pragma GCC unroll 12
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
    V e[K];
#pragma GCC unroll 12
    for (int u = 0; u < K; u++) {
        e[u] = re[u] * re[u] + im[u] * im[u];
        if (KEEP && t->keep[u] >= 0)
            *(V *)(kept + (size_t)t->keep[u] * W) = e[u];
    }
    if (SHARES == task_kernel) {
        // One filter: its power gains the applications in order, in a
        // register (through memory each add would wait on a store).
        V *p = (V *)(P + (size_t)t->filter[0] * W);
        V sum = *p;
#pragma GCC unroll 12
        for (int u = 0; u < K; u++)
            sum = sum + e[u];
        *p = sum;
    } else {
#pragma GCC unroll 12
        for (int u = 0; u < K; u++) {
            V *p = (V *)(P + (size_t)t->filter[u] * W);
            *p = *p + e[u];
        }
    }
}

template <class V, int K, bool KEEP>
__attribute__((always_inline)) inline void run_task_k(const task *t,
                                                      const float *X, float *P,
                                                      float *kept)
{
    switch (t->shares) {
    case task_apart: run_task<V, K, task_apart, KEEP>(t, X, P, kept); break;
    case task_kernel: run_task<V, K, task_kernel, KEEP>(t, X, P, kept); break;
    default: run_task<V, K, task_samples, KEEP>(t, X, P, kept); break;
    }
}

// Tasks of up to UNITS applications (narrow_units or max_units).
template <class V, bool KEEP, int UNITS>
__attribute__((always_inline)) inline void run_tasks(const task *tasks, int n,
                                                     const float *X, float *P,
                                                     float *kept)
{
    for (int i = 0; i < n; i++) {
        const task *t = &tasks[i];
        switch (t->units) {
        case 1: run_task<V, 1, task_kernel, KEEP>(t, X, P, kept); break;
        case 2: run_task_k<V, 2, KEEP>(t, X, P, kept); break;
        case 3: run_task_k<V, 3, KEEP>(t, X, P, kept); break;
        case 4: run_task_k<V, 4, KEEP>(t, X, P, kept); break;
        case 5: run_task<V, 5, task_kernel, KEEP>(t, X, P, kept); break;
        case 6: run_task<V, 6, task_kernel, KEEP>(t, X, P, kept); break;
        default:
            if constexpr (UNITS > narrow_units) {
                switch (t->units) {
                case 7: run_task<V, 7, task_kernel, KEEP>(t, X, P, kept); break;
                case 8: run_task<V, 8, task_kernel, KEEP>(t, X, P, kept); break;
                case 9: run_task<V, 9, task_kernel, KEEP>(t, X, P, kept); break;
                case 10: run_task<V, 10, task_kernel, KEEP>(t, X, P, kept); break;
                case 11: run_task<V, 11, task_kernel, KEEP>(t, X, P, kept); break;
                default: run_task<V, 12, task_kernel, KEEP>(t, X, P, kept); break;
                }
            }
            break;
        }
    }
}

// Runs the tasks over X (scheduled with level_units(level) applications
// a task): each filter's lane powers in P[filter * W] gain each
// application's re * re + im * im in order; with kept (not null), the
// applications with a row keep theirs there too (run_task).
void run(int level, const task *tasks, int ntasks, const float *X, float *P,
         float *kept);

}  // namespace dudi_lanes

// The batched engine's plan of a bank (powers_batch.cpp), whose lane
// buffer and sums the frames of any object of the bank use too.
struct dudi_batch {
    void *raw;           // the allocation, for the release
    size_t bytes;        // its size
    int nfilters;        // filters covered
    int npoints;         // samples per buffer
    int ntasks[2];       // entries in tasks
    dudi_lanes::task *tasks[2];  // in filter order, applications in
                                 // order: [0] narrow_units a task, [1]
                                 // max_units (level_wide8)
    float *lanes;        // npoints x max_lanes samples, 64-byte aligned;
                         // scratch shared by the objects of the bank (all
                         // run on the scheduler thread)
    float *sums;         // nfilters x max_lanes powers being summed
    const float *zeros;  // npoints zeros, read by the lanes left without
                         // a buffer
};

#endif
