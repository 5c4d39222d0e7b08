// powers_groups.cpp: the one-buffer power engine of dudi~.
//
// Every application of every filter is an independent pair of sums (re, im)
// whose terms must be added in order of i.  The layout packs applications of
// equal kernel length four to a group, one per vector lane; a group is then
// run as two vector sums whose lanes each see exactly the scalar sequence of
// products and additions.  Most groups hold applications of one filter and
// broadcast that filter's kernel; filters of equal length (the long low
// filters) may share a group, whose kernels are then stored interleaved lane
// by lane.  Per-application sums land in the layout's scratch, and each
// filter's power is then summed over its applications in order, as in the
// scalar code.
#include "powers.h"

#include <cstring>

struct dudi_groups {
    size_t bytes;       // size of this block, for the release
    int nfilters;       // filters covered
    int ngroups;        // four-lane groups
    int *length;        // per group: kernel length
    int *start;         // per group: 4 buffer offsets, one per lane
    const float **own;  // per group: the filter's own (re, im) kernel when
                        // every lane is an application of one filter, else
                        // null
    size_t *koff;       // per shared group: offset of its kernels in kern
    float *kern;        // per shared group and i: 4 real parts, 4 imaginary
    int *first;         // per filter: first entry in slot (nfilters + 1)
    int *slot;          // per application: its lane, group * 4 + lane
    float *re, *im;     // scratch: per lane, the last frame's sums (every
                        // object runs on the one scheduler thread, so the
                        // objects sharing a bank share it too)
};

namespace {

size_t align16(size_t n) { return (n + 15) & ~(size_t)15; }

// Walks the applications in plan order: fn(filter, application, group,
// lane), groups numbered from 0; a group takes up to four applications of
// one kernel length.
template <typename Fn>
void walk(const dudi_filter *filters, int nfilters, Fn fn)
{
    int g = -1, cur_len = -1, cur_fill = 4;
    for (int j = 0; j < nfilters; j++) {
        const dudi_filter *f = &filters[j];
        if (!f->npoints)
            continue;
        for (int a = 0; a < f->nhops; a++) {
            if (cur_fill == 4 || f->npoints != cur_len) {
                g++;
                cur_len = f->npoints;
                cur_fill = 0;
            }
            fn(j, a, g, cur_fill++);
        }
    }
}

}  // namespace


struct dudi_groups *dudi_groups_new(const dudi_filter *filters, int nfilters,
                                void *(*alloc)(size_t))
{
    // Sizes: groups, applications, and the kernels of shared groups.
    int ngroups = 0, napps = 0, last_group = -1, group_filter = -1;
    bool shared = false;
    size_t nkern = 0;
    auto close = [&]() {
        if (last_group >= 0 && shared)
            nkern += (size_t)8 * (size_t)filters[group_filter].npoints;
    };
    walk(filters, nfilters, [&](int j, int, int g, int) {
        if (g != last_group) {
            close();
            last_group = g;
            group_filter = j;
            shared = false;
        } else if (j != group_filter) {
            shared = true;
        }
        ngroups = g + 1;
        napps++;
    });
    close();

    const size_t nslots = (size_t)ngroups * 4;
    size_t bytes = align16(sizeof(dudi_groups));
    const size_t o_length = bytes; bytes += align16(sizeof(int) * (size_t)ngroups);
    const size_t o_start = bytes; bytes += align16(sizeof(int) * nslots);
    const size_t o_own = bytes; bytes += align16(sizeof(float *) * (size_t)ngroups);
    const size_t o_koff = bytes; bytes += align16(sizeof(size_t) * (size_t)ngroups);
    const size_t o_kern = bytes; bytes += align16(sizeof(float) * nkern);
    const size_t o_first = bytes; bytes += align16(sizeof(int) * (size_t)(nfilters + 1));
    const size_t o_slot = bytes; bytes += align16(sizeof(int) * (size_t)napps);
    const size_t o_re = bytes; bytes += align16(sizeof(float) * nslots);
    const size_t o_im = bytes; bytes += align16(sizeof(float) * nslots);

    char *block = (char *)alloc(bytes);  // zero-filled
    dudi_groups *plan = (dudi_groups *)block;
    plan->bytes = bytes;
    plan->nfilters = nfilters;
    plan->ngroups = ngroups;
    plan->length = (int *)(block + o_length);
    plan->start = (int *)(block + o_start);
    plan->own = (const float **)(block + o_own);
    plan->koff = (size_t *)(block + o_koff);
    plan->kern = (float *)(block + o_kern);
    plan->first = (int *)(block + o_first);
    plan->slot = (int *)(block + o_slot);
    plan->re = (float *)(block + o_re);
    plan->im = (float *)(block + o_im);

    // Lanes; unused lanes keep offset 0 (and zero kernels when shared).
    int app = 0;
    last_group = -1;
    walk(filters, nfilters, [&](int j, int a, int g, int lane) {
        const dudi_filter *f = &filters[j];
        if (g != last_group) {
            last_group = g;
            plan->length[g] = f->npoints;
            plan->own[g] = f->kernel;
        } else if (plan->own[g] != f->kernel) {
            plan->own[g] = nullptr;
        }
        if (a == 0)
            plan->first[j] = app;
        plan->start[4 * g + lane] = f->skip + a * f->hop;
        plan->slot[app++] = 4 * g + lane;
    });
    // Filters without applications start where the next one does.
    plan->first[nfilters] = app;
    for (int j = nfilters - 1; j >= 0; j--)
        if (!filters[j].npoints)
            plan->first[j] = plan->first[j + 1];

    size_t koff = 0;
    for (int g = 0; g < ngroups; g++)
        if (!plan->own[g]) {
            plan->koff[g] = koff;
            koff += (size_t)8 * (size_t)plan->length[g];
        }
    walk(filters, nfilters, [&](int j, int, int g, int lane) {
        if (plan->own[g])
            return;
        const dudi_filter *f = &filters[j];
        float *k = plan->kern + plan->koff[g];
        for (int i = 0; i < f->npoints; i++) {
            k[8 * i + lane] = f->kernel[2 * i];
            k[8 * i + 4 + lane] = f->kernel[2 * i + 1];
        }
    });
    return plan;
}

void dudi_groups_free(struct dudi_groups *g, void (*release)(void *, size_t))
{
    if (g)
        release(g, g->bytes);
}

#if defined(__SSE2__)
#include <emmintrin.h>
#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define DUDI_HAVE_WIDE 1
#endif

namespace {

// Advances the sums of NG groups over kernel positions i0 .. i1 - 1; the
// running sums live in the plan's scratch between calls, so a long group
// can be paired with a shorter one and then finish alone.  OWN: every group
// broadcasts its filter's kernel; else every group is a shared one.
template <int NG, bool OWN>
void run_groups(const dudi_groups *plan, const int *gs, int i0, int i1,
                const float *buffer)
{
    const float *p[NG][4];
    const float *k[NG];
    __m128 re[NG], im[NG];
#pragma GCC unroll 4
    for (int q = 0; q < NG; q++) {
        const int g = gs[q];
#pragma GCC unroll 4
        for (int l = 0; l < 4; l++)
            p[q][l] = buffer + plan->start[4 * g + l];
        k[q] = OWN ? plan->own[g] : plan->kern + plan->koff[g];
        re[q] = _mm_loadu_ps(plan->re + 4 * g);
        im[q] = _mm_loadu_ps(plan->im + 4 * g);
    }
    // Kernel value pair for group q at position i.
    auto kr = [&](int q, int i) {
        return OWN ? _mm_set1_ps(k[q][2 * i]) : _mm_loadu_ps(k[q] + 8 * i);
    };
    auto ki = [&](int q, int i) {
        return OWN ? _mm_set1_ps(k[q][2 * i + 1]) : _mm_loadu_ps(k[q] + 8 * i + 4);
    };
    int i = i0;
    for (; i + 4 <= i1; i += 4) {
#pragma GCC unroll 4
        for (int q = 0; q < NG; q++) {
            __m128 x0 = _mm_loadu_ps(p[q][0] + i);
            __m128 x1 = _mm_loadu_ps(p[q][1] + i);
            __m128 x2 = _mm_loadu_ps(p[q][2] + i);
            __m128 x3 = _mm_loadu_ps(p[q][3] + i);
            _MM_TRANSPOSE4_PS(x0, x1, x2, x3);
            re[q] = _mm_add_ps(re[q], _mm_mul_ps(x0, kr(q, i)));
            im[q] = _mm_add_ps(im[q], _mm_mul_ps(x0, ki(q, i)));
            re[q] = _mm_add_ps(re[q], _mm_mul_ps(x1, kr(q, i + 1)));
            im[q] = _mm_add_ps(im[q], _mm_mul_ps(x1, ki(q, i + 1)));
            re[q] = _mm_add_ps(re[q], _mm_mul_ps(x2, kr(q, i + 2)));
            im[q] = _mm_add_ps(im[q], _mm_mul_ps(x2, ki(q, i + 2)));
            re[q] = _mm_add_ps(re[q], _mm_mul_ps(x3, kr(q, i + 3)));
            im[q] = _mm_add_ps(im[q], _mm_mul_ps(x3, ki(q, i + 3)));
        }
    }
    for (; i < i1; i++) {
#pragma GCC unroll 4
        for (int q = 0; q < NG; q++) {
            __m128 x = _mm_setr_ps(p[q][0][i], p[q][1][i], p[q][2][i],
                                   p[q][3][i]);
            re[q] = _mm_add_ps(re[q], _mm_mul_ps(x, kr(q, i)));
            im[q] = _mm_add_ps(im[q], _mm_mul_ps(x, ki(q, i)));
        }
    }
#pragma GCC unroll 4
    for (int q = 0; q < NG; q++) {
        _mm_storeu_ps(plan->re + 4 * gs[q], re[q]);
        _mm_storeu_ps(plan->im + 4 * gs[q], im[q]);
    }
}

#ifdef DUDI_HAVE_WIDE

// How a pair of groups gets its kernels: both shared (interleaved), both
// broadcast from one filter, broadcast from two filters, or one of each.
enum { PAIR_SHARED, PAIR_SAME, PAIR_OWN2, PAIR_SHARED_OWN, PAIR_OWN_SHARED };

// The kernel vector of a pair at position i: real (c 0) or imaginary (1)
// parts, low half for the first group.
template <int KIND>
__attribute__((target("avx"), always_inline)) inline __m256
wide_kernel(const float *ka, const float *kb, int i, int c)
{
    if (KIND == PAIR_SHARED)
        return _mm256_loadu2_m128(kb + 8 * i + 4 * c, ka + 8 * i + 4 * c);
    if (KIND == PAIR_SAME)
        return _mm256_broadcast_ss(ka + 2 * i + c);
    __m128 lo = KIND == PAIR_SHARED_OWN ? _mm_loadu_ps(ka + 8 * i + 4 * c)
                                        : _mm_broadcast_ss(ka + 2 * i + c);
    __m128 hi = KIND == PAIR_OWN_SHARED ? _mm_loadu_ps(kb + 8 * i + 4 * c)
                                        : _mm_broadcast_ss(kb + 2 * i + c);
    return _mm256_insertf128_ps(_mm256_castps128_ps256(lo), hi, 1);
}

// Pairs of groups side by side in 256-bit vectors (the first of a pair in
// the low half): the same per-lane products and sums as run_groups, with
// half the instructions.  NP pairs run together so that enough independent
// sums are in flight; every pair gets its kernels the KIND way.  Only
// called when the processor has AVX.
template <int NP, int KIND>
__attribute__((target("avx"))) void run_pairs_wide(const dudi_groups *plan,
                                                   const int *gs, int i0,
                                                   int i1, const float *buffer)
{
    const float *pa[NP][4], *pb[NP][4], *ka[NP], *kb[NP];
    __m256 re[NP], im[NP];
#pragma GCC unroll 2
    for (int q = 0; q < NP; q++) {
        const int ga = gs[2 * q], gb = gs[2 * q + 1];
#pragma GCC unroll 4
        for (int l = 0; l < 4; l++) {
            pa[q][l] = buffer + plan->start[4 * ga + l];
            pb[q][l] = buffer + plan->start[4 * gb + l];
        }
        ka[q] = plan->own[ga] ? plan->own[ga] : plan->kern + plan->koff[ga];
        kb[q] = plan->own[gb] ? plan->own[gb] : plan->kern + plan->koff[gb];
        re[q] = _mm256_loadu2_m128(plan->re + 4 * gb, plan->re + 4 * ga);
        im[q] = _mm256_loadu2_m128(plan->im + 4 * gb, plan->im + 4 * ga);
    }
    int i = i0;
    for (; i + 4 <= i1; i += 4) {
#pragma GCC unroll 2
        for (int q = 0; q < NP; q++) {
            __m256 r0 = _mm256_loadu2_m128(pb[q][0] + i, pa[q][0] + i);
            __m256 r1 = _mm256_loadu2_m128(pb[q][1] + i, pa[q][1] + i);
            __m256 r2 = _mm256_loadu2_m128(pb[q][2] + i, pa[q][2] + i);
            __m256 r3 = _mm256_loadu2_m128(pb[q][3] + i, pa[q][3] + i);
            __m256 t0 = _mm256_unpacklo_ps(r0, r1);
            __m256 t1 = _mm256_unpackhi_ps(r0, r1);
            __m256 t2 = _mm256_unpacklo_ps(r2, r3);
            __m256 t3 = _mm256_unpackhi_ps(r2, r3);
            __m256 x[4] = {_mm256_shuffle_ps(t0, t2, 0x44),
                           _mm256_shuffle_ps(t0, t2, 0xEE),
                           _mm256_shuffle_ps(t1, t3, 0x44),
                           _mm256_shuffle_ps(t1, t3, 0xEE)};
#pragma GCC unroll 4
            for (int m = 0; m < 4; m++) {
                re[q] = _mm256_add_ps(re[q], _mm256_mul_ps(x[m], wide_kernel<KIND>(ka[q], kb[q], i + m, 0)));
                im[q] = _mm256_add_ps(im[q], _mm256_mul_ps(x[m], wide_kernel<KIND>(ka[q], kb[q], i + m, 1)));
            }
        }
    }
    for (; i < i1; i++) {
#pragma GCC unroll 2
        for (int q = 0; q < NP; q++) {
            __m256 xv = _mm256_setr_ps(pa[q][0][i], pa[q][1][i], pa[q][2][i],
                                       pa[q][3][i], pb[q][0][i], pb[q][1][i],
                                       pb[q][2][i], pb[q][3][i]);
            re[q] = _mm256_add_ps(re[q], _mm256_mul_ps(xv, wide_kernel<KIND>(ka[q], kb[q], i, 0)));
            im[q] = _mm256_add_ps(im[q], _mm256_mul_ps(xv, wide_kernel<KIND>(ka[q], kb[q], i, 1)));
        }
    }
#pragma GCC unroll 2
    for (int q = 0; q < NP; q++) {
        const int ga = gs[2 * q], gb = gs[2 * q + 1];
        _mm256_storeu2_m128(plan->re + 4 * gb, plan->re + 4 * ga, re[q]);
        _mm256_storeu2_m128(plan->im + 4 * gb, plan->im + 4 * ga, im[q]);
    }
}
#endif

#ifdef DUDI_HAVE_WIDE
int pair_kind(const dudi_groups *plan, int ga, int gb)
{
    const float *a = plan->own[ga], *b = plan->own[gb];
    if (!a && !b)
        return PAIR_SHARED;
    if (a && b)
        return a == b ? PAIR_SAME : PAIR_OWN2;
    return a ? PAIR_OWN_SHARED : PAIR_SHARED_OWN;
}

template <int NP>
void run_pairs_kind(const dudi_groups *plan, const int *gs, int kind, int i0,
                    int i1, const float *buffer)
{
    switch (kind) {
    case PAIR_SHARED: run_pairs_wide<NP, PAIR_SHARED>(plan, gs, i0, i1, buffer); break;
    case PAIR_SAME: run_pairs_wide<NP, PAIR_SAME>(plan, gs, i0, i1, buffer); break;
    case PAIR_OWN2: run_pairs_wide<NP, PAIR_OWN2>(plan, gs, i0, i1, buffer); break;
    case PAIR_SHARED_OWN: run_pairs_wide<NP, PAIR_SHARED_OWN>(plan, gs, i0, i1, buffer); break;
    default: run_pairs_wide<NP, PAIR_OWN_SHARED>(plan, gs, i0, i1, buffer); break;
    }
}
#endif

// Runs n (1, 2 or 4) groups over [i0, i1) with the best routine for their
// kernel kinds.
void run_set(const dudi_groups *plan, bool wide, const int *gs, int n,
             int i0, int i1, const float *buffer)
{
    (void)wide;
    if (i0 >= i1)
        return;
#ifdef DUDI_HAVE_WIDE
    if (wide && n >= 2) {
        const int k0 = pair_kind(plan, gs[0], gs[1]);
        if (n == 2) {
            run_pairs_kind<1>(plan, gs, k0, i0, i1, buffer);
            return;
        }
        const int k1 = pair_kind(plan, gs[2], gs[3]);
        if (k0 == k1) {
            run_pairs_kind<2>(plan, gs, k0, i0, i1, buffer);
        } else {
            run_pairs_kind<1>(plan, gs, k0, i0, i1, buffer);
            run_pairs_kind<1>(plan, gs + 2, k1, i0, i1, buffer);
        }
        return;
    }
#endif
    int nown = 0;
    for (int q = 0; q < n; q++)
        nown += plan->own[gs[q]] != nullptr;
    if (n > 1 && nown != 0 && nown != n) {
        for (int q = 0; q < n; q += n / 2)
            run_set(plan, wide, gs + q, n / 2, i0, i1, buffer);
        return;
    }
    const bool own = nown == n;
    if (n == 4) {
        run_set(plan, wide, gs, 2, i0, i1, buffer);
        run_set(plan, wide, gs + 2, 2, i0, i1, buffer);
    } else if (n == 2) {
        if (own)
            run_groups<2, true>(plan, gs, i0, i1, buffer);
        else
            run_groups<2, false>(plan, gs, i0, i1, buffer);
    } else {
        if (own)
            run_groups<1, true>(plan, gs, i0, i1, buffer);
        else
            run_groups<1, false>(plan, gs, i0, i1, buffer);
    }
}

}  // namespace
#endif

void dudi_groups_powers(const dudi_groups *plan, int wide, int nfilters,
                        const float *buffer, float *power)
{
#if defined(__SSE2__)
    {
        const int ngroups = plan->ngroups;
        const int *len = plan->length;
        std::memset(plan->re, 0, sizeof(float) * 4 * (size_t)ngroups);
        std::memset(plan->im, 0, sizeof(float) * 4 * (size_t)ngroups);
        // Several groups at a time keep enough independent vector sums in
        // flight: four with 256-bit vectors, else two; they run together
        // over their common length and the longer ones finish alone.
        int g = 0;
        if (wide) {
            for (; g + 3 < ngroups; g += 4) {
                const int gs[4] = {g, g + 1, g + 2, g + 3};
                int c = len[g];
                for (int q = 1; q < 4; q++)
                    c = len[g + q] < c ? len[g + q] : c;
                run_set(plan, wide, gs, 4, 0, c, buffer);
                for (int q = 0; q < 4; q += 2) {
                    const int a = gs[q], b = gs[q + 1];
                    const int c2 = len[a] < len[b] ? len[a] : len[b];
                    run_set(plan, wide, gs + q, 2, c, c2, buffer);
                    run_set(plan, wide, &a, 1, c2, len[a], buffer);
                    run_set(plan, wide, &b, 1, c2, len[b], buffer);
                }
            }
        }
        for (; g + 1 < ngroups; g += 2) {
            const int gs[2] = {g, g + 1};
            const int c = len[g] < len[g + 1] ? len[g] : len[g + 1];
            run_set(plan, wide, gs, 2, 0, c, buffer);
            run_set(plan, wide, gs, 1, c, len[g], buffer);
            run_set(plan, wide, gs + 1, 1, c, len[g + 1], buffer);
        }
        if (g < ngroups)
            run_set(plan, wide, &g, 1, 0, len[g], buffer);
        for (int j = 0; j < nfilters; j++) {
            float pw = 0.0f;
            for (int a = plan->first[j]; a < plan->first[j + 1]; a++) {
                const int sl = plan->slot[a];
                const float re = plan->re[sl], im = plan->im[sl];
                pw += re * re + im * im;
            }
            power[j] = pw;
        }
    }
#else
    (void)plan;
    (void)wide;
    (void)nfilters;
    (void)buffer;
    (void)power;
#endif
}
