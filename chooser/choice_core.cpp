// choice's normalisation and query.
#include "choice_core.h"

#include <cmath>

#if defined(__SSE__)
#include <xmmintrin.h>
#endif

void choice_normalise(float w[CHOICE_NWEIGHTS])
{
    float sum = 0.0f;
    for (int j = 0; j < CHOICE_NWEIGHTS; j++)
        sum += w[j] * w[j];
    if (!(sum > 0.0f))
        return;
    const float scale = (float)(1.0 / std::sqrt((double)sum));
    for (int j = 0; j < CHOICE_NWEIGHTS; j++)
        w[j] = w[j] * scale;
}

namespace {

// ln(age) in double, rounded to single.  Ages are whole numbers (they start
// at 2, go up by 1 and are reset to 1), so the small ones come from a table
// filled once with the very same expression.
constexpr int lntable_size = 4096;

struct LnTable {
    float v[lntable_size];
    LnTable()
    {
        v[0] = 0.0f;  // unused: ages are at least 1
        for (int k = 1; k < lntable_size; k++)
            v[k] = (float)std::log((double)k);
    }
};
const LnTable lntable;

inline float ln_age(float age)
{
    if (age >= 1.0f && age < (float)lntable_size) {
        const int k = (int)age;
        if ((float)k == age)
            return lntable.v[k];
    }
    return (float)std::log((double)age);
}

// Dot product of one entry with the query, added in order of j.
inline float dot(const float *w, const float *q)
{
    float d = 0.0f;
    for (int j = 0; j < CHOICE_NWEIGHTS; j++)
        d += w[j] * q[j];
    return d;
}

}  // namespace

int choice_best(const choice_entry *entries, int nentries,
                const float q[CHOICE_NWEIGHTS], int avoidrepeat)
{
    int best = -1;
    float bestscore = 0.0f;
    int i = 0;
#if defined(__SSE__)
    // Four entries at a time, one per lane.  Each lane forms its own dot
    // product with the same multiplications and additions in the same order
    // as the single-entry loop below, so the scores are identical; lanes are
    // then compared in index order.
    __m128 qv[CHOICE_NWEIGHTS];
    for (int j = 0; j < CHOICE_NWEIGHTS; j++)
        qv[j] = _mm_set1_ps(q[j]);
    for (; i + 4 <= nentries; i += 4) {
        const choice_entry *e = entries + i;
        __m128 d = _mm_setzero_ps();
        for (int j = 0; j < CHOICE_NWEIGHTS; j++) {
            const __m128 w = _mm_setr_ps(e[0].weights[j], e[1].weights[j],
                                         e[2].weights[j], e[3].weights[j]);
            d = _mm_add_ps(d, _mm_mul_ps(w, qv[j]));
        }
        if (avoidrepeat)
            d = _mm_mul_ps(d, _mm_setr_ps(ln_age(e[0].age), ln_age(e[1].age),
                                          ln_age(e[2].age), ln_age(e[3].age)));
        if (_mm_movemask_ps(_mm_cmpgt_ps(d, _mm_set1_ps(bestscore))) == 0)
            continue;
        float s[4];
        _mm_storeu_ps(s, d);
        for (int k = 0; k < 4; k++) {
            if (s[k] > bestscore) {
                best = i + k;
                bestscore = s[k];
            }
        }
    }
#endif
    for (; i < nentries; i++) {
        float score = dot(entries[i].weights, q);
        if (avoidrepeat)
            score = score * ln_age(entries[i].age);
        if (score > bestscore) {
            best = i;
            bestscore = score;
        }
    }
    return best;
}

void choice_age(choice_entry *entries, int nentries, int winner)
{
    for (int i = 0; i < nentries; i++)
        entries[i].age = entries[i].age + 1.0f;
    entries[winner].age = 1.0f;
}
