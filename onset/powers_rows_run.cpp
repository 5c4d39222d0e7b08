// powers_rows_run.cpp: the rows engine's vector code (AVX2, with 512-bit
// row groups where the level is AVX-512; chosen at run time, the build
// flags stay the defaults), run over the schedule powers_rows.cpp
// compiles.
#include "powers_rows.h"
#include "powers_lanes.h"

#include <cstdint>
#include <cstring>

#ifdef DUDI_ROWS_ENGINE
#include <immintrin.h>
#endif

#ifdef DUDI_ROWS_ENGINE
namespace {

// A frame's layouts: per layout, where its base column starts, and its
// positions from its phase on (see rows_layout); the row runs of its
// schedule, and the energy store their applications' re^2 + im^2 go to.
struct rows_frame {
    const float *rows[DUDI_MAXFILTERS];
    const int *grid[DUDI_MAXFILTERS];
    const rows_chunk *chunks;
    float *energy;
};

#define DUDI_AVX2 __attribute__((target("avx2")))

// Copies n floats from x to out; whether they are all finite (n a
// multiple of 8).
DUDI_AVX2 bool copy_finite(float *out, const float *x, size_t n)
{
    const __m256i expo = _mm256_set1_epi32(0x7f800000);
    __m256i hit = _mm256_setzero_si256();
    for (size_t i = 0; i < n; i += 8) {
        const __m256i v = _mm256_loadu_si256((const __m256i *)(x + i));
        _mm256_storeu_si256((__m256i *)(out + i), v);
        hit = _mm256_or_si256(hit, _mm256_cmpeq_epi32(_mm256_and_si256(v, expo), expo));
    }
    return _mm256_testz_si256(hit, hit);
}

// Lays out the columns of one hop's store that the samples up to the
// frame's end complete, and marks them valid: from the first column not yet
// valid (and not before lo columns from the base, which the frame and the
// ones after it never read) to the last that holds a sample of the frame,
// in blocks of eight columns by eight rows (8 x 8 transposes).  x is the
// frame, with zeros before it (a hop less one) and after it (to the last
// block's reach).
DUDI_AVX2 void lay_rows(const rows_layout *l, int w, int lo, rows_place *pl,
                        const float *x, float *rows)
{
    const int h = l->hop;
    const int c0 = pl->valid > pl->base + lo ? pl->valid : pl->base + lo;
    // The column of the frame's last sample, and the one after the last
    // whose every row is in the frame (without dividing).
    const int end = pl->base + l->last_q + (l->last_r + pl->phase >= h) + 1;
    const int valid = pl->base + l->all_q + (l->all_r + pl->phase >= h);
    // Frame position of the first sample of column c0.
    const float *first = x + (ptrdiff_t)(c0 - pl->base) * h - pl->phase;
    for (int r0 = 0; r0 < h; r0 += 8) {
        float *out = rows + (size_t)r0 * w;
        // Rows from the hop on are never read: not stored.
        const int m = h - r0;
        for (int c = c0; c < end; c += 8) {
            const float *s = first + (ptrdiff_t)(c - c0) * h + r0;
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
            _mm256_storeu_ps(out + c, _mm256_permute2f128_ps(u0, u4, 0x20));
            if (m > 1) _mm256_storeu_ps(out + w + c, _mm256_permute2f128_ps(u1, u5, 0x20));
            if (m > 2) _mm256_storeu_ps(out + 2 * w + c, _mm256_permute2f128_ps(u2, u6, 0x20));
            if (m > 3) _mm256_storeu_ps(out + 3 * w + c, _mm256_permute2f128_ps(u3, u7, 0x20));
            if (m > 4) _mm256_storeu_ps(out + 4 * w + c, _mm256_permute2f128_ps(u0, u4, 0x31));
            if (m > 5) _mm256_storeu_ps(out + 5 * w + c, _mm256_permute2f128_ps(u1, u5, 0x31));
            if (m > 6) _mm256_storeu_ps(out + 6 * w + c, _mm256_permute2f128_ps(u2, u6, 0x31));
            if (m > 7) _mm256_storeu_ps(out + 7 * w + c, _mm256_permute2f128_ps(u3, u7, 0x31));
        }
    }
    pl->valid = valid;
}

// Vectors of the stretches.  With PAIR (512-bit vectors) two neighbouring
// row groups of a run share one vector of 16 lanes, and an odd last group
// has one of 8; without, every group has its own.  Each lane's products
// and sums are the same either way.  (Broadcast groups keep a vector each:
// paired, their kernels' 64-byte loads straddle cache lines and the pairs
// are split again at every group's end, which measured slower.)
using dudi_lanes::v16sf;
using dudi_lanes::v8sf;

// Keeps a loaded vector in its register: left alone, GCC folds the load
// into both multiplications that use it, one load more per group.  (Clang
// checks the register's width outside the vector code's target, and
// refuses it: there the hint is left out, which changes no result.)
#if defined(__clang__)
__attribute__((always_inline)) inline void hold(v8sf &) {}
__attribute__((always_inline)) inline void hold(v16sf &) {}
#else
__attribute__((always_inline)) inline void hold(v8sf &v)
{
    __asm__("" : "+x"(v));
}

__attribute__((always_inline)) inline void hold(v16sf &v)
{
    __asm__("" : "+v"(v));
}
#endif

// An unoptimised build keeps the loops over no groups (of the stretches
// without them), which never run, and warns of their loads and stores.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wstringop-overflow"
#pragma GCC diagnostic ignored "-Wstringop-overread"
#endif

// Unaligned loads and stores (results through references: a vector
// returned from a function built without the vector extension would
// change its calling convention).
template <class V>
__attribute__((always_inline)) inline void vload(V &v, const float *p)
{
    std::memcpy(&v, p, sizeof v);
}

template <class V>
__attribute__((always_inline)) inline void vstore(float *p, const V &v)
{
    std::memcpy(p, &v, sizeof v);
}

// The applications of the latest row run to end, still to be added to
// its filter's power: the next stretch adds them one a step, its vector
// sums hiding the serial additions' latency.
struct pending {
    const float *e;  // their re^2 + im^2, in order
    int n;           // how many; 0: none
    int filter;      // the filter
    float p;         // its power before them
};

// Adds what is pending from step `from` on to its filter's power.
__attribute__((always_inline)) inline void settle(const dudi_rows *r, pending &pd, int from)
{
    float p = pd.p;
    for (int a = from; a < pd.n; a++)
        p = p + pd.e[a];
    if (pd.n)
        r->psum[pd.filter] = p;
    pd.n = 0;
}

// One stretch: NB broadcast groups and NG row groups advance together.  A
// broadcast step broadcasts the sample and reads one kernel vector per
// group, lanes (re, im) of four applications; a row tap reads one offset,
// broadcasts the kernel value and reads one vector per group.  Running
// sums start from zero at a group's or run's first step and wait in the
// scratch between stretches; at its last step each broadcast
// application's re^2 + im^2 goes to esum, and a row run's go to the energy
// store and are added to its filter's power.
template <bool PAIR, int NB, int NG>
__attribute__((always_inline)) inline void run_seg(const dudi_rows *r, const rows_frame *fr,
                                                   const rows_seg *sg, pending &pd)
{
    // Row groups in pairs (16 lanes) and single (8).
    constexpr int GP = PAIR ? NG / 2 : 0, GS = NG - 2 * GP;
    v8sf acc[NB > 0 ? NB : 1];
    const bcast_pass *ps = NB ? &r->passes[sg->pass] : nullptr;
    const float *bk = r->kern + sg->kern;
    float *bacc = NB ? r->bacc + (size_t)sg->pass * bcast_chunk * 8 : nullptr;
#pragma GCC unroll 4
    for (int q = 0; q < NB; q++) {
        const int g = sg->bg[q];
        acc[q] = v8sf{};
        if (sg->pos != ps->first[g])
            vload(acc[q], bacc + 8 * g);
    }

    v16sf rep[GP > 0 ? GP : 1], imp[GP > 0 ? GP : 1];
    v8sf res[GS > 0 ? GS : 1], ims[GS > 0 ? GS : 1];
    const rows_chunk *ch = NG ? &fr->chunks[sg->chunk] : nullptr;
    const float *rows = nullptr, *k = nullptr;
    const int *tap = nullptr;
    if constexpr (NG > 0) {
        rows = fr->rows[ch->layout] + ch->col;
        tap = fr->grid[ch->layout] + ch->skip + sg->tap;
        k = ch->kernel + 2 * sg->tap;
        const float *sre = r->re + ch->out, *sim = r->im + ch->out;
#pragma GCC unroll 4
        for (int u = 0; u < GP; u++) {
            rep[u] = v16sf{};
            imp[u] = v16sf{};
            if (sg->tap) {
                vload(rep[u], sre + 16 * u);
                vload(imp[u], sim + 16 * u);
            }
        }
#pragma GCC unroll 4
        for (int u = 0; u < GS; u++) {
            res[u] = v8sf{};
            ims[u] = v8sf{};
            if (sg->tap) {
                vload(res[u], sre + 16 * GP + 8 * u);
                vload(ims[u], sim + 16 * GP + 8 * u);
            }
        }
    }
    const float *x = r->xpad + r->front + sg->pos;
    auto step = [&](int s) __attribute__((always_inline)) {
        if constexpr (NB > 0) {
            const float v = x[s];
#pragma GCC unroll 4
            for (int q = 0; q < NB; q++) {
                v8sf kv;
                vload(kv, bk + 8 * q);
                acc[q] = acc[q] + v * kv;
            }
            bk += 8 * NB;
        }
        if constexpr (NG > 0) {
            const float *p = rows + tap[s];
            const float kr = k[2 * s], ki = k[2 * s + 1];
#pragma GCC unroll 4
            for (int u = 0; u < GP; u++) {
                v16sf xv;
                vload(xv, p + 16 * u);
                // (Only in the 512-bit code: unoptimised builds keep the
                // loop without pairs too, where no register holds it.)
                if constexpr (PAIR)
                    hold(xv);
                rep[u] = rep[u] + xv * kr;
                imp[u] = imp[u] + xv * ki;
            }
#pragma GCC unroll 4
            for (int u = 0; u < GS; u++) {
                v8sf xv;
                vload(xv, p + 16 * GP + 8 * u);
                hold(xv);
                res[u] = res[u] + xv * kr;
                ims[u] = ims[u] + xv * ki;
            }
        }
    };
    // The steps, the first of them each adding one pending application.
    const int m = pd.n < sg->steps ? pd.n : sg->steps;
    float pp = pd.p;
    int s = 0;
    for (; s < m; s++) {
        step(s);
        pp = pp + pd.e[s];
    }
    for (; s < sg->steps; s++)
        step(s);
    pd.p = pp;
    settle(r, pd, m);
    if constexpr (NG > 0) {
        if (sg->tap + sg->steps < ch->length) {
            float *sre = r->re + ch->out, *sim = r->im + ch->out;
#pragma GCC unroll 4
            for (int u = 0; u < GP; u++) {
                vstore(sre + 16 * u, rep[u]);
                vstore(sim + 16 * u, imp[u]);
            }
#pragma GCC unroll 4
            for (int u = 0; u < GS; u++) {
                vstore(sre + 16 * GP + 8 * u, res[u]);
                vstore(sim + 16 * GP + 8 * u, ims[u]);
            }
        } else {
            float *e = fr->energy + ch->keep;
#pragma GCC unroll 4
            for (int u = 0; u < GP; u++)
                vstore(e + 16 * u, rep[u] * rep[u] + imp[u] * imp[u]);
#pragma GCC unroll 4
            for (int u = 0; u < GS; u++)
                vstore(e + 16 * GP + 8 * u, res[u] * res[u] + ims[u] * ims[u]);
            // The run's applications to be added to its filter's power in
            // order, after those of the runs before, or those taken over from
            // the frame before (a run's first column is 0 only for the
            // filter's first).
            pd.e = e;
            pd.n = ch->nhops - ch->col < 8 * NG ? ch->nhops - ch->col : 8 * NG;
            pd.filter = ch->filter;
            pd.p = ch->col ? r->psum[ch->filter] : 0.0f;
        }
    }
    if constexpr (NB > 0) {
        const int end = sg->pos + sg->steps;
#pragma GCC unroll 4
        for (int q = 0; q < NB; q++) {
            const int g = sg->bg[q];
            if (end < ps->last[g]) {
                vstore(bacc + 8 * g, acc[q]);
                continue;
            }
            alignas(32) float out[8];
            vstore(out, acc[q]);
            const int *jobs = r->jobs + ps->job + 4 * g;
            for (int l = 0; l < 4; l++)
                if (jobs[l] >= 0)
                    r->esum[jobs[l]] = out[2 * l] * out[2 * l] + out[2 * l + 1] * out[2 * l + 1];
        }
    }
}

// The stretch's row groups, by their number.
template <bool PAIR, int NB>
__attribute__((always_inline)) inline void run_seg_ng(const dudi_rows *r, const rows_frame *fr,
                                                      const rows_seg *sg, pending &pd)
{
    switch (sg->chunk < 0 ? 0 : fr->chunks[sg->chunk].ngroups) {
    case 0: run_seg<PAIR, NB, 0>(r, fr, sg, pd); break;
    case 1: run_seg<PAIR, NB, 1>(r, fr, sg, pd); break;
    case 2: run_seg<PAIR, NB, 2>(r, fr, sg, pd); break;
    case 3: run_seg<PAIR, NB, 3>(r, fr, sg, pd); break;
    default: run_seg<PAIR, NB, 4>(r, fr, sg, pd); break;
    }
}

// A schedule's stretches in order.
template <bool PAIR>
__attribute__((always_inline)) inline void run_segs(const dudi_rows *r, const rows_frame *fr,
                                                    const rows_sched *sc)
{
    pending pd = {nullptr, 0, 0, 0.0f};
    for (int i = 0; i < sc->nsegs; i++) {
        const rows_seg *sg = &sc->segs[i];
        switch (sg->pass < 0 ? 0 : sg->nb) {
        case 0: run_seg_ng<PAIR, 0>(r, fr, sg, pd); break;
        case 1: run_seg_ng<PAIR, 1>(r, fr, sg, pd); break;
        case 2: run_seg_ng<PAIR, 2>(r, fr, sg, pd); break;
        case 3: run_seg_ng<PAIR, 3>(r, fr, sg, pd); break;
        default: run_seg_ng<PAIR, 4>(r, fr, sg, pd); break;
        }
    }
    settle(r, pd, 0);
}

DUDI_AVX2 void run_segs_avx2(const dudi_rows *r, const rows_frame *fr, const rows_sched *sc)
{
    run_segs<false>(r, fr, sc);
}

__attribute__((target("avx512f"))) void run_segs_avx512(const dudi_rows *r,
                                                        const rows_frame *fr,
                                                        const rows_sched *sc)
{
    run_segs<true>(r, fr, sc);
}

// Each broadcast filter's power, the applications' re^2 + im^2 added in
// order, eight filters to a vector (adding zeros past a filter's last
// application changes nothing: a power is never -0); then the row filters'
// powers their runs summed.
DUDI_AVX2 void sum_powers(const dudi_rows *r, const rows_sched *sc, int nfilters,
                          float *power)
{
    const int w = r->width;
    for (int j0 = 0; j0 < w; j0 += 16) {
        __m256 p0 = _mm256_setzero_ps(), p1 = _mm256_setzero_ps();
        const float *e = r->esum + j0;
        const bool two = j0 + 8 < w;
        for (int a = 0; a < r->bhops; a++, e += w) {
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
    for (int c = 0; c < sc->nchunks; c++)
        if (sc->chunks[c].filter < nfilters)
            power[sc->chunks[c].filter] = r->psum[sc->chunks[c].filter];
}

// The powers of the frame take() copied, by schedule sc, the row filters'
// re^2 + im^2 going to energy: laid out whole in the scratch store (kept
// null), or its layouts taken on from the places and kept store where the
// frame before left them.
DUDI_AVX2 void rows_powers(const dudi_rows *r, const rows_sched *sc, rows_place *places,
                           float *kept, float *energy, int wide, int nfilters, float *power)
{
    const float *x = r->xpad + r->front;
    rows_frame fr;
    fr.chunks = sc->chunks;
    fr.energy = energy;
    for (int k = 0; k < r->nlayouts; k++) {
        const rows_layout *l = &r->layouts[k];
        float *rows = kept ? kept + l->off : r->rows + l->whole;
        lay_rows(l, kept ? l->width : l->ncols, sc->lo[k], &places[k], x, rows);
        fr.rows[k] = rows + places[k].base;
        fr.grid[k] = r->grid + (kept ? l->grid : l->grid_whole) + places[k].phase;
    }
    if (wide)
        run_segs_avx512(r, &fr, sc);
    else
        run_segs_avx2(r, &fr, sc);
    sum_powers(r, sc, nfilters, power);
}

// The applications a frame takes over from the frame before, in the
// input's energy store: filter j's application a is the frame before's
// a + d, moved down to a, and its power starts as their sum in order.
DUDI_AVX2 void take_over(const dudi_rows *r, const dudi_rows_frames *f, float *energy)
{
    for (int t = 0; t < f->ntakes; t++) {
        const rows_take *tk = &f->takes[t];
        float *e = energy + tk->ebase;
        float p = 0.0f;
        for (int a = 0; a < tk->taken; a++) {
            const float v = e[a + tk->d];
            e[a] = v;
            p = p + v;
        }
        r->psum[tk->filter] = p;
    }
}

// Copies the frame into the scratch (xpad, after its front zeros), and
// says whether it runs here: with a broadcast lane that starts or ends
// inside its group's span, only a frame without infinities or NaNs.
DUDI_AVX2 bool take(const dudi_rows *r, const float *buffer)
{
    float *x = r->xpad + r->front;
    const size_t n8 = (size_t)r->npoints & ~(size_t)7;
    bool finite = copy_finite(x, buffer, n8);
    for (size_t i = n8; i < (size_t)r->npoints; i++) {
        uint32_t b;
        std::memcpy(&b, &buffer[i], 4);
        finite = finite && (b & 0x7f800000u) != 0x7f800000u;
        x[i] = buffer[i];
    }
    return finite || !r->finite_only;
}

// Moves input places on by a hop: each frame's base column and phase, the
// held columns going back to the start of the store when the frame's
// columns would pass its end.  The same number of columns is moved every
// time (a frame's worth, the rest of no use but harmless: the store has room
// past its end for the reads), so that no branch depends on the phase.
DUDI_AVX2 void advance(const dudi_rows *r, const dudi_rows_frames *f,
                       rows_place *places, float *stores)
{
    for (int k = 0; k < r->nlayouts; k++) {
        const rows_layout *l = &r->layouts[k];
        rows_place *pl = &places[k];
        pl->phase += f->steps[k].phase;
        const int wrap = pl->phase >= l->hop;
        pl->phase -= wrap ? l->hop : 0;
        const int base = pl->base + f->steps[k].cols + wrap;
        if (base + l->ncols <= l->width) {
            pl->base = base;
            continue;
        }
        float *rows = stores + l->off;
        const int n = (l->ncols + 7) & ~7;
        for (int q = 0; q < l->hop; q++) {
            float *row = rows + (size_t)q * l->width;
            for (int c = 0; c < n; c += 8)
                _mm256_storeu_ps(row + c, _mm256_loadu_ps(row + base + c));
        }
        pl->valid = pl->valid > base ? pl->valid - base : 0;
        pl->base = 0;
    }
}

}  // namespace
#endif

int dudi_rows_powers(const struct dudi_rows *r, int level, int nfilters,
                     const float *buffer, float *power)
{
#ifdef DUDI_ROWS_ENGINE
    if (!take(r, buffer))
        return 0;
    // Laid out whole in the scratch store, from column 0.
    rows_place places[DUDI_MAXFILTERS];
    for (int k = 0; k < r->nlayouts; k++)
        places[k] = rows_place{};
    rows_powers(r, &r->whole, places, nullptr, r->energy, level == DUDI_LEVEL_AVX512,
                nfilters, power);
    return 1;
#else
    (void)r; (void)level; (void)nfilters; (void)buffer; (void)power;
    return 0;
#endif
}

void dudi_rows_frames_free(struct dudi_rows_frames *f, void (*release)(void *, size_t))
{
    if (f)
        release(f, f->bytes);
}

void dudi_rows_frames_forget(struct dudi_rows_frames *f)
{
    if (f)
        for (int i = 0; i < f->ninputs; i++)
            f->live[i] = 0;
}

int dudi_rows_frames_powers(const struct dudi_rows *r, struct dudi_rows_frames *f,
                            int level, int input, int nfilters, const float *buffer,
                            float *power)
{
#ifdef DUDI_ROWS_ENGINE
    rows_place *places = f->places + (size_t)input * (size_t)f->nlayouts;
    float *stores = f->keep_rows ? f->stores + (size_t)input * r->nrowfloats : nullptr;
    float *energy = f->energies + (size_t)input * r->nenergy;
    if (!take(r, buffer)) {
        f->live[input] = 0;
        return 0;
    }
    const int live = f->live[input];
    if (live && stores) {
        advance(r, f, places, stores);
    } else {
        for (int k = 0; k < f->nlayouts; k++)
            places[k] = rows_place{};
    }
    f->live[input] = 1;
    const int wide = level == DUDI_LEVEL_AVX512;
    if (live && f->ntakes) {
        take_over(r, f, energy);
        rows_powers(r, &f->fresh, places, stores, energy, wide, nfilters, power);
    } else {
        rows_powers(r, &r->whole, places, stores, energy, wide, nfilters, power);
    }
    return 1;
#else
    (void)r; (void)f; (void)level; (void)input; (void)nfilters; (void)buffer; (void)power;
    return 0;
#endif
}
