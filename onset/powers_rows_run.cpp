// powers_rows_run.cpp: the rows engine's vector code (AVX2, chosen at run
// time; the build flags stay the defaults), run over the schedule
// powers_rows.cpp compiles.
#include "powers_rows.h"

#include <cstdint>
#include <cstring>

#ifdef DUDI_ROWS_ENGINE
#include <immintrin.h>
#endif

#ifdef DUDI_ROWS_ENGINE
namespace {

#define DUDI_AVX2 __attribute__((target("avx2")))
// Keeps a loaded vector in its register: left alone, the compiler folds
// the load into both multiplications that use it, one load more per group.
#define DUDI_IN_REGISTER(v) __asm__("" : "+x"(v))

DUDI_AVX2 bool all_finite(const float *x, size_t n)
{
    const __m256i expo = _mm256_set1_epi32(0x7f800000);
    __m256i hit = _mm256_setzero_si256();
    for (size_t i = 0; i < n; i += 8) {
        __m256i v = _mm256_and_si256(_mm256_loadu_si256((const __m256i *)(x + i)), expo);
        hit = _mm256_or_si256(hit, _mm256_cmpeq_epi32(v, expo));
    }
    return _mm256_testz_si256(hit, hit);
}
DUDI_AVX2 void lay_rows(const rows_layout *l, const float *x, float *rows)
{
    const int h = l->hop, nc = l->ncols;
    for (int r0 = 0; r0 < l->nrows; r0 += 8) {
        float *out = rows + (size_t)r0 * nc;
        for (int c0 = 0; c0 < nc; c0 += 8) {
            const float *s = x + (size_t)c0 * h + r0;
            __m256 v0 = _mm256_loadu_ps(s);
            __m256 v1 = _mm256_loadu_ps(s + h);
            __m256 v2 = _mm256_loadu_ps(s + 2 * h);
            __m256 v3 = _mm256_loadu_ps(s + 3 * h);
            __m256 v4 = _mm256_loadu_ps(s + 4 * h);
            __m256 v5 = _mm256_loadu_ps(s + 5 * h);
            __m256 v6 = _mm256_loadu_ps(s + 6 * h);
            __m256 v7 = _mm256_loadu_ps(s + 7 * h);
            __m256 t0 = _mm256_unpacklo_ps(v0, v1), t1 = _mm256_unpackhi_ps(v0, v1);
            __m256 t2 = _mm256_unpacklo_ps(v2, v3), t3 = _mm256_unpackhi_ps(v2, v3);
            __m256 t4 = _mm256_unpacklo_ps(v4, v5), t5 = _mm256_unpackhi_ps(v4, v5);
            __m256 t6 = _mm256_unpacklo_ps(v6, v7), t7 = _mm256_unpackhi_ps(v6, v7);
            __m256 u0 = _mm256_shuffle_ps(t0, t2, 0x44), u1 = _mm256_shuffle_ps(t0, t2, 0xEE);
            __m256 u2 = _mm256_shuffle_ps(t1, t3, 0x44), u3 = _mm256_shuffle_ps(t1, t3, 0xEE);
            __m256 u4 = _mm256_shuffle_ps(t4, t6, 0x44), u5 = _mm256_shuffle_ps(t4, t6, 0xEE);
            __m256 u6 = _mm256_shuffle_ps(t5, t7, 0x44), u7 = _mm256_shuffle_ps(t5, t7, 0xEE);
            // Rows from the hop on are never read: not stored.
            const int m = h - r0;
            _mm256_storeu_ps(out + c0, _mm256_permute2f128_ps(u0, u4, 0x20));
            if (m > 1) _mm256_storeu_ps(out + nc + c0, _mm256_permute2f128_ps(u1, u5, 0x20));
            if (m > 2) _mm256_storeu_ps(out + 2 * nc + c0, _mm256_permute2f128_ps(u2, u6, 0x20));
            if (m > 3) _mm256_storeu_ps(out + 3 * nc + c0, _mm256_permute2f128_ps(u3, u7, 0x20));
            if (m > 4) _mm256_storeu_ps(out + 4 * nc + c0, _mm256_permute2f128_ps(u0, u4, 0x31));
            if (m > 5) _mm256_storeu_ps(out + 5 * nc + c0, _mm256_permute2f128_ps(u1, u5, 0x31));
            if (m > 6) _mm256_storeu_ps(out + 6 * nc + c0, _mm256_permute2f128_ps(u2, u6, 0x31));
            if (m > 7) _mm256_storeu_ps(out + 7 * nc + c0, _mm256_permute2f128_ps(u3, u7, 0x31));
        }
    }
}

// One stretch: NB broadcast groups and NG row groups advance together.  A
// broadcast step broadcasts the sample and reads one kernel vector per
// group, lanes (re, im) of four applications; a row tap reads one offset,
// broadcasts the kernel value and reads one vector per group.  Running
// sums start from zero at a group's or run's first step and wait in the
// scratch between stretches; at its last step each application's
// re^2 + im^2 goes to esum.
template <int NB, int NG>
DUDI_AVX2 void run_seg(const dudi_rows *r, const rows_seg *sg)
{
    constexpr int nb = NB > 0 ? NB : 1, ng = NG > 0 ? NG : 1;
    const int w = r->width;
    __m256 acc[nb];
    const bcast_pass *ps = NB ? &r->passes[sg->pass] : nullptr;
    const float *bk = r->kern + sg->kern;
    float *bacc = NB ? r->bacc + (size_t)sg->pass * bcast_chunk * 8 : nullptr;
    if (NB) {
#pragma GCC unroll 4
        for (int q = 0; q < NB; q++) {
            const int g = sg->bg[q];
            acc[q] = sg->pos == ps->first[g] ? _mm256_setzero_ps()
                                             : _mm256_loadu_ps(bacc + 8 * g);
        }
    }
    __m256 re[ng], im[ng];
    const rows_chunk *ch = NG ? &r->chunks[sg->chunk] : nullptr;
    const float *rows = nullptr, *k = nullptr;
    const int *tap = nullptr;
    if (NG) {
        rows = r->rows + r->layouts[ch->layout].off + ch->col;
        tap = r->taps + ch->taps + sg->tap;
        k = ch->kernel + 2 * sg->tap;
#pragma GCC unroll 4
        for (int q = 0; q < NG; q++) {
            re[q] = sg->tap ? _mm256_loadu_ps(r->re + ch->out + 8 * q) : _mm256_setzero_ps();
            im[q] = sg->tap ? _mm256_loadu_ps(r->im + ch->out + 8 * q) : _mm256_setzero_ps();
        }
    }
    const float *x = r->xpad + sg->pos;
    for (int s = 0; s < sg->steps; s++) {
        if (NB) {
            const __m256 v = _mm256_broadcast_ss(x + s);
#pragma GCC unroll 4
            for (int q = 0; q < NB; q++)
                acc[q] = _mm256_add_ps(acc[q], _mm256_mul_ps(v, _mm256_loadu_ps(bk + 8 * q)));
            bk += 8 * NB;
        }
        if (NG) {
            const float *p = rows + tap[s];
            const __m256 kr = _mm256_broadcast_ss(k + 2 * s);
            const __m256 ki = _mm256_broadcast_ss(k + 2 * s + 1);
#pragma GCC unroll 4
            for (int q = 0; q < NG; q++) {
                __m256 xv = _mm256_loadu_ps(p + 8 * q);
                DUDI_IN_REGISTER(xv);
                re[q] = _mm256_add_ps(re[q], _mm256_mul_ps(xv, kr));
                im[q] = _mm256_add_ps(im[q], _mm256_mul_ps(xv, ki));
            }
        }
    }
    if (NG && sg->tap + sg->steps < ch->length) {
#pragma GCC unroll 4
        for (int q = 0; q < NG; q++) {
            _mm256_storeu_ps(r->re + ch->out + 8 * q, re[q]);
            _mm256_storeu_ps(r->im + ch->out + 8 * q, im[q]);
        }
    } else if (NG) {
        alignas(32) float e[8 * ng];
#pragma GCC unroll 4
        for (int q = 0; q < NG; q++)
            _mm256_store_ps(e + 8 * q, _mm256_add_ps(_mm256_mul_ps(re[q], re[q]),
                                                     _mm256_mul_ps(im[q], im[q])));
        float *out = r->esum + (size_t)ch->col * w + ch->filter;
        const int n = ch->nhops - ch->col < 8 * NG ? ch->nhops - ch->col : 8 * NG;
        for (int a = 0; a < n; a++)
            out[(size_t)a * w] = e[a];
    }
    if (NB) {
        const int end = sg->pos + sg->steps;
#pragma GCC unroll 4
        for (int q = 0; q < NB; q++) {
            const int g = sg->bg[q];
            if (end < ps->last[g]) {
                _mm256_storeu_ps(bacc + 8 * g, acc[q]);
                continue;
            }
            alignas(32) float out[8];
            _mm256_store_ps(out, acc[q]);
            const int *jobs = r->jobs + ps->job + 4 * g;
            for (int l = 0; l < 4; l++)
                if (jobs[l] >= 0)
                    r->esum[jobs[l]] = out[2 * l] * out[2 * l] + out[2 * l + 1] * out[2 * l + 1];
        }
    }
}

template <int NB>
DUDI_AVX2 void run_seg_ng(const dudi_rows *r, const rows_seg *sg)
{
    switch (sg->chunk < 0 ? 0 : r->chunks[sg->chunk].ngroups) {
    case 0: run_seg<NB, 0>(r, sg); break;
    case 1: run_seg<NB, 1>(r, sg); break;
    case 2: run_seg<NB, 2>(r, sg); break;
    case 3: run_seg<NB, 3>(r, sg); break;
    default: run_seg<NB, 4>(r, sg); break;
    }
}


// Each filter's power, the applications' re^2 + im^2 added in order, eight
// filters to a vector (adding zeros past a filter's last application
// changes nothing: a power is never -0).
DUDI_AVX2 void sum_powers(const dudi_rows *r, int nfilters, float *power)
{
    const int w = r->width;
    for (int j0 = 0; j0 < w; j0 += 16) {
        __m256 p0 = _mm256_setzero_ps(), p1 = _mm256_setzero_ps();
        const float *e = r->esum + j0;
        const bool two = j0 + 8 < w;
        for (int a = 0; a < r->maxhops; a++, e += w) {
            p0 = _mm256_add_ps(p0, _mm256_loadu_ps(e));
            if (two)
                p1 = _mm256_add_ps(p1, _mm256_loadu_ps(e + 8));
        }
        alignas(32) float out[16];
        _mm256_store_ps(out, p0);
        _mm256_store_ps(out + 8, p1);
        for (int j = j0; j < j0 + 16 && j < nfilters; j++)
            power[j] = out[j - j0];
    }
}

DUDI_AVX2 void rows_powers(const dudi_rows *r, const float *buffer, int nfilters,
                           float *power)
{
    std::memcpy(r->xpad, buffer, sizeof(float) * (size_t)r->npoints);
    for (int k = 0; k < r->nlayouts; k++)
        lay_rows(&r->layouts[k], r->xpad, r->rows + r->layouts[k].off);
    for (int i = 0; i < r->nsegs; i++) {
        const rows_seg *sg = &r->segs[i];
        switch (sg->pass < 0 ? 0 : sg->nb) {
        case 0: run_seg_ng<0>(r, sg); break;
        case 1: run_seg_ng<1>(r, sg); break;
        case 2: run_seg_ng<2>(r, sg); break;
        case 3: run_seg_ng<3>(r, sg); break;
        default: run_seg_ng<4>(r, sg); break;
        }
    }
    sum_powers(r, nfilters, power);
}

}  // namespace
#endif

int dudi_rows_powers(const struct dudi_rows *r, int nfilters,
                     const float *buffer, float *power)
{
#ifdef DUDI_ROWS_ENGINE
    if (r->finite_only) {
        const size_t n8 = (size_t)r->npoints & ~(size_t)7;
        if (!all_finite(buffer, n8))
            return 0;
        for (size_t i = n8; i < (size_t)r->npoints; i++) {
            uint32_t b;
            std::memcpy(&b, &buffer[i], 4);
            if ((b & 0x7f800000u) == 0x7f800000u)
                return 0;
        }
    }
    rows_powers(r, buffer, nfilters, power);
    return 1;
#else
    (void)r; (void)nfilters; (void)buffer; (void)power;
    return 0;
#endif
}
