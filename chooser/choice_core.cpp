// choice's normalisation and query.
#include "choice_core.h"

#include <cmath>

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

// Dot product of one entry with the query, added in order of j.
static inline float choice_dot(const float *w, const float *q)
{
    float dot = 0.0f;
    for (int j = 0; j < CHOICE_NWEIGHTS; j++)
        dot += w[j] * q[j];
    return dot;
}

int choice_best(const choice_entry *entries, int nentries,
                const float q[CHOICE_NWEIGHTS], int avoidrepeat)
{
    int best = -1;
    float bestscore = 0.0f;
    for (int i = 0; i < nentries; i++) {
        float score = choice_dot(entries[i].weights, q);
        if (avoidrepeat)
            score = score * (float)std::log((double)entries[i].age);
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
