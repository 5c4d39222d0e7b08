// masks.cpp: the mask update and the growth of one dudi~ frame.  Two
// paths with the same bits: plain code, filter by filter, and with AVX2
// eight filters of an input at a time, each lane doing the plain code's
// operations (the same compares, products and selections; no lane's value
// depends on another's).  The path follows the bank plan's level, as the
// power engines do.
//
// The growth adds the rises in order, each rounded to float as it is
// added; that chain stays serial, and only the rises themselves (a
// division each, in double) are computed four at a time.
#include "masks.h"
#include "powers.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#define DUDI_MASKS_AVX2 1
#endif

namespace {

uint32_t to_bits(float f)
{
    uint32_t u;
    std::memcpy(&u, &f, 4);
    return u;
}

float from_bits(uint32_t u)
{
    float f;
    std::memcpy(&f, &u, 4);
    return f;
}

// The plan, where the AVX2 path runs; else null.
const dudi_plan *wide(const dudi_object *x)
{
    const dudi_plan *plan = x->filterbank->plan;
#ifdef DUDI_MASKS_AVX2
    if (plan && plan->level >= DUDI_LEVEL_AVX2 && plan->nfilters >= x->nfilters)
        return plan;
#endif
    (void)plan;
    return nullptr;
}

int update_plain(dudi_object *x, const float *powers, dudi_ring_slots k,
                 float *rose_pw, float *rose_ref)
{
    const int nfilters = x->nfilters;
    const dudi_filter *filters = x->filterbank->filters;
    const int maskperiod = x->maskperiod;
    const bool hold = x->willattack != 0;
    const uint32_t one_bits = to_bits(1.0f), decay_bits = to_bits(x->maskdecay);
    int nrose = 0;
    for (int n = 0; n < x->ninputs; n++) {
        dudi_input *in = &x->inputs[n];
        const float *power = powers + (size_t)n * nfilters;
        for (int j = 0; j < nfilters; j++) {
            if (!filters[j].npoints) {
                in->countup[j] = 0;
                in->mask[k.cur][j] = 0.0f;
                in->power[j] = 0.0f;
                continue;
            }
            const float prev = in->mask[k.prev][j];
            const float ref = in->mask[k.ref][j];
            const int count = in->countup[j];
            const float pw = power[j];
            if (!hold)
                in->before[j] = prev;
            rose_pw[nrose] = pw;
            rose_ref[nrose] = ref;
            nrose += pw > ref;
            // The factor is chosen (by its bits, so that no branch
            // appears) rather than the product: prev * 1 is prev.
            // max(decayed, pw) is pw > decayed ? pw : decayed.
            const uint32_t pick = 0u - (uint32_t)(!hold && count >= maskperiod);
            const float decayed =
                prev * from_bits(one_bits ^ ((one_bits ^ decay_bits) & pick));
            const int up = pw > decayed;
            in->mask[k.cur][j] = std::max(decayed, pw);
            // 1 after a rise, else one more, saturating rather than
            // overflowing on a signal that never rises again.
            const int next = count + (count != INT_MAX);
            in->countup[j] = next - (next - 1) * up;
            in->power[j] = pw;
        }
    }
    return nrose;
}

// The relative rise of a listed filter, and its loudness form (on fourth
// roots of the powers).
double rise(float pw, float ref)
{
    return (double)pw / ((double)ref + 1e-15) - 1.0;
}

float loud_rise(float pw, float ref)
{
    const float q = (float)((double)pw / ((double)ref + 1e-15));
    return dudi_qrsqrt(dudi_qrsqrt(q)) - 1.0f;
}

// The serial sums over the rises.
float add_rises(const double *rises, int n)
{
    float growth = 0.0f;
    for (int k = 0; k < n; k++)
        growth = (float)((double)growth + rises[k]);
    return growth;
}

float add_loud_rises(const float *rises, int n)
{
    float growth = 0.0f;
    for (int k = 0; k < n; k++)
        growth = growth + rises[k];
    return growth;
}

float growth_plain(int useloudness, const float *pw, const float *ref, int n)
{
    if (useloudness) {
        float rises[dudi_rose_room];
        for (int k = 0; k < n; k++)
            rises[k] = loud_rise(pw[k], ref[k]);
        return add_loud_rises(rises, n);
    }
    double rises[dudi_rose_room];
    for (int k = 0; k < n; k++)
        rises[k] = rise(pw[k], ref[k]);
    return add_rises(rises, n);
}

#ifdef DUDI_MASKS_AVX2

// For each 8-bit lane mask, its set lanes in ascending order (one byte
// each) and their number: the permutation that packs those lanes first.
struct pack_table {
    uint64_t order[256];
    uint8_t count[256];
    constexpr pack_table() : order(), count()
    {
        for (int m = 0; m < 256; m++) {
            uint64_t v = 0;
            int c = 0;
            for (int l = 0; l < 8; l++)
                if (m >> l & 1)
                    v |= (uint64_t)l << (8 * c++);
            order[m] = v;
            count[m] = (uint8_t)c;
        }
    }
};
constexpr pack_table pack;

__attribute__((target("avx2"))) int update_avx2(dudi_object *x,
                                                const float *powers,
                                                dudi_ring_slots k,
                                                const int *live,
                                                float *rose_pw, float *rose_ref)
{
    const int nfilters = x->nfilters;
    const bool hold = x->willattack != 0;
    const __m256 one = _mm256_set1_ps(1.0f);
    const __m256 decay = _mm256_set1_ps(x->maskdecay);
    const __m256i period = _mm256_set1_epi32(x->maskperiod);
    const __m256i int_max = _mm256_set1_epi32(INT_MAX);
    const __m256i ones = _mm256_set1_epi32(1);
    const __m256i lane = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    int nrose = 0;
    for (int n = 0; n < x->ninputs; n++) {
        dudi_input *in = &x->inputs[n];
        const float *power = powers + (size_t)n * nfilters;
        for (int j = 0; j < nfilters; j += 8) {
            // The row's lanes only: the next input's row, or the end of
            // the powers, may follow.
            const __m256i in_row =
                _mm256_cmpgt_epi32(_mm256_set1_epi32(nfilters - j), lane);
            const __m256i on_i = _mm256_and_si256(
                in_row, _mm256_loadu_si256((const __m256i *)(live + j)));
            const __m256 on = _mm256_castsi256_ps(on_i);
            const __m256 pw = _mm256_maskload_ps(power + j, in_row);
            const __m256 prev = _mm256_loadu_ps(in->mask[k.prev] + j);
            const __m256 ref = _mm256_loadu_ps(in->mask[k.ref] + j);
            const __m256i count =
                _mm256_loadu_si256((const __m256i *)(in->countup + j));
            if (!hold)
                _mm256_storeu_ps(in->before + j,
                                 _mm256_blendv_ps(_mm256_loadu_ps(in->before + j),
                                                  prev, on));
            // The rising filters, packed onto the lists in lane order.
            const int m = _mm256_movemask_ps(
                _mm256_and_ps(_mm256_cmp_ps(pw, ref, _CMP_GT_OQ), on));
            const __m256i order =
                _mm256_cvtepu8_epi32(_mm_loadl_epi64((const __m128i *)&pack.order[m]));
            _mm256_storeu_ps(rose_pw + nrose, _mm256_permutevar8x32_ps(pw, order));
            _mm256_storeu_ps(rose_ref + nrose, _mm256_permutevar8x32_ps(ref, order));
            nrose += pack.count[m];
            // Decay where the hold has run out (count >= maskperiod) and
            // no attack is in progress; else the factor 1.
            __m256 factor = one;
            if (!hold)
                factor = _mm256_blendv_ps(
                    decay, one,
                    _mm256_castsi256_ps(_mm256_cmpgt_epi32(period, count)));
            const __m256 decayed = _mm256_mul_ps(prev, factor);
            const __m256 up = _mm256_cmp_ps(pw, decayed, _CMP_GT_OQ);
            _mm256_storeu_ps(in->mask[k.cur] + j,
                             _mm256_and_ps(_mm256_blendv_ps(decayed, pw, up), on));
            // count + 1 except at INT_MAX (the compare adds -1 back).
            const __m256i next = _mm256_add_epi32(
                _mm256_add_epi32(count, ones), _mm256_cmpeq_epi32(count, int_max));
            const __m256i counted = _mm256_castps_si256(_mm256_blendv_ps(
                _mm256_castsi256_ps(next), _mm256_castsi256_ps(ones), up));
            _mm256_storeu_si256((__m256i *)(in->countup + j),
                                _mm256_and_si256(counted, on_i));
            _mm256_storeu_ps(in->power + j, _mm256_and_ps(pw, on));
        }
    }
    return nrose;
}

__attribute__((target("avx2"))) float growth_avx2(int useloudness,
                                                  const float *pw,
                                                  const float *ref, int n)
{
    const __m256d tiny = _mm256_set1_pd(1e-15);
    const __m256d one = _mm256_set1_pd(1.0);
    int k = 0;
    if (useloudness) {
        // (float)(1 / sqrt(x)) twice, as dudi_qrsqrt, on the quotient
        // rounded to float.
        float rises[dudi_rose_room];
        for (; k + 4 <= n; k += 4) {
            const __m256d a = _mm256_cvtps_pd(_mm_loadu_ps(pw + k));
            const __m256d b = _mm256_cvtps_pd(_mm_loadu_ps(ref + k));
            __m128 q = _mm256_cvtpd_ps(_mm256_div_pd(a, _mm256_add_pd(b, tiny)));
            for (int t = 0; t < 2; t++)
                q = _mm256_cvtpd_ps(
                    _mm256_div_pd(one, _mm256_sqrt_pd(_mm256_cvtps_pd(q))));
            _mm_storeu_ps(rises + k, _mm_sub_ps(q, _mm_set1_ps(1.0f)));
        }
        for (; k < n; k++)
            rises[k] = loud_rise(pw[k], ref[k]);
        return add_loud_rises(rises, n);
    }
    double rises[dudi_rose_room];
    for (; k + 4 <= n; k += 4) {
        const __m256d a = _mm256_cvtps_pd(_mm_loadu_ps(pw + k));
        const __m256d b = _mm256_cvtps_pd(_mm_loadu_ps(ref + k));
        _mm256_storeu_pd(rises + k,
                         _mm256_sub_pd(_mm256_div_pd(a, _mm256_add_pd(b, tiny)), one));
    }
    for (; k < n; k++)
        rises[k] = rise(pw[k], ref[k]);
    return add_rises(rises, n);
}

#endif

}  // namespace

int dudi_masks_update(dudi_object *x, const float *powers,
                      dudi_ring_slots slots, float *rose_pw, float *rose_ref)
{
#ifdef DUDI_MASKS_AVX2
    if (const dudi_plan *plan = wide(x))
        return update_avx2(x, powers, slots, plan->live, rose_pw, rose_ref);
#endif
    return update_plain(x, powers, slots, rose_pw, rose_ref);
}

float dudi_masks_growth(const dudi_object *x, const float *rose_pw,
                        const float *rose_ref, int n)
{
#ifdef DUDI_MASKS_AVX2
    if (wide(x))
        return growth_avx2(x->useloudness, rose_pw, rose_ref, n);
#endif
    return growth_plain(x->useloudness, rose_pw, rose_ref, n);
}
