// The numeric core of choice: storing a vector normalised to unit length and
// finding the best-scoring stored vector for a query.  No host calls, so it
// can be tested and timed on its own.
#ifndef PATCHBAY_CHOICE_CORE_H
#define PATCHBAY_CHOICE_CORE_H

#include <climits>

enum { CHOICE_NWEIGHTS = 10 };  // numbers per vector

// One stored vector.
struct choice_entry {
    float age;                       // 2 when added, 1 right after this
                                     // entry wins, +1 for every query that
                                     // any entry wins
    float weights[CHOICE_NWEIGHTS];  // the vector, unit length (or all 0)
};

// Scales w to unit length: sum of squares in single precision in index
// order, scale 1/sqrt(sum) in double rounded to single.  A vector whose sum
// is not above 0 is left as it is.
void choice_normalise(float w[CHOICE_NWEIGHTS]);

// The index of the entry with the highest score above 0 for query q (lower
// index on ties), or -1.  The score is the single-precision dot product,
// times ln(age) (double, rounded to single) when avoidrepeat is set.
int choice_best(const choice_entry *entries, int nentries,
                const float q[CHOICE_NWEIGHTS], int avoidrepeat);

// After entry `winner` won: every age goes up by 1, the winner's becomes 1.
void choice_age(choice_entry *entries, int nentries, int winner);

// An age as a whole number for printing: truncated toward zero, saturating
// at the int range, NaN giving 0.
inline int choice_age_int(float age)
{
    if (!(age == age))
        return 0;
    if (age >= 2147483648.0f)
        return INT_MAX;
    if (age <= -2147483648.0f)
        return INT_MIN;
    return (int)age;
}

#endif
