// choice's normalisation and query core, without the host.
#include "chooser/choice_core.h"

#include <gtest/gtest.h>

#include <cmath>
#include <initializer_list>
#include <vector>

namespace {

choice_entry entry(std::initializer_list<float> w)
{
    choice_entry e{};
    e.age = 2.0f;
    int j = 0;
    for (float v : w)
        e.weights[j++] = v;
    choice_normalise(e.weights);
    return e;
}

struct Query {
    float q[CHOICE_NWEIGHTS] = {};
    Query(std::initializer_list<float> v)
    {
        int j = 0;
        for (float x : v)
            q[j++] = x;
    }
};

// Runs a query the way choice_list does and returns the index sent.
int ask(std::vector<choice_entry> &es, const Query &q, int avoidrepeat)
{
    const int best = choice_best(es.data(), (int)es.size(), q.q, avoidrepeat);
    if (best >= 0)
        choice_age(es.data(), (int)es.size(), best);
    return best;
}

TEST(ChoiceCore, NormalisesWithTheScaleRoundedFromDouble)
{
    choice_entry e = entry({3, 4});
    EXPECT_EQ(e.weights[0], 0.6f);
    EXPECT_EQ(e.weights[1], 0.8f);
    for (int j = 2; j < CHOICE_NWEIGHTS; j++)
        EXPECT_EQ(e.weights[j], 0.0f);

    // For (3, 14) the scale taken in single precision, or the division done
    // in double without rounding the scale, gives a different first weight.
    e = entry({3, 14});
    const float scale = (float)(1.0 / std::sqrt(205.0));
    EXPECT_EQ(e.weights[0], 3.0f * scale);
    EXPECT_EQ(e.weights[1], 14.0f * scale);
    EXPECT_NE(e.weights[0], 3.0f * (1.0f / std::sqrt(205.0f)));
    EXPECT_NE(e.weights[0], (float)(3.0 / std::sqrt(205.0)));

    e = entry({});
    for (float w : e.weights)
        EXPECT_EQ(w, 0.0f);
}

TEST(ChoiceCore, NoPositiveScoreAnswersMinusOneAndKeepsAges)
{
    std::vector<choice_entry> none;
    EXPECT_EQ(ask(none, Query{1, 2, 3}, 0), -1);

    std::vector<choice_entry> es = {entry({1, 0}), entry({0, 1}), entry({})};
    for (int avoid : {0, 1}) {
        for (const Query &q : {Query{}, Query{-1, -1}, Query{0, 0, 5},
                               Query{-2, 0, 3}}) {
            EXPECT_EQ(ask(es, q, avoid), -1);
            for (const choice_entry &e : es)
                EXPECT_EQ(e.age, 2.0f);
        }
    }
}

TEST(ChoiceCore, EqualScoresGoToTheLowerIndex)
{
    std::vector<choice_entry> es = {entry({0, 0, 1}), entry({1, 0}),
                                    entry({1, 0}), entry({0, 1})};
    EXPECT_EQ(ask(es, Query{1, 0}, 0), 1);
    // Plain matching still updates the ages.
    EXPECT_EQ(es[1].age, 1.0f);
    EXPECT_EQ(es[0].age, 3.0f);
    EXPECT_EQ(es[2].age, 3.0f);
    EXPECT_EQ(ask(es, Query{1, 0}, 0), 1);
    EXPECT_EQ(es[0].age, 4.0f);
}

TEST(ChoiceCore, ZeroVectorNeverWins)
{
    std::vector<choice_entry> es = {entry({}), entry({0, -1})};
    EXPECT_EQ(ask(es, Query{1, 1, 1, 1, 1, 1, 1, 1, 1, 1}, 0), -1);
    EXPECT_EQ(ask(es, Query{0, -1}, 0), 1);
}

TEST(ChoiceCore, AgeWeightingAlternatesBetweenTwoMatches)
{
    // A matches the query better, but with the weighting on it cannot win
    // twice in a row.
    std::vector<choice_entry> es = {entry({1, 0}), entry({0.8f, 0.6f})};
    std::vector<int> got;
    for (int k = 0; k < 8; k++)
        got.push_back(ask(es, Query{1, 0}, 1));
    EXPECT_EQ(got, (std::vector<int>{0, 1, 0, 1, 0, 1, 0, 1}));

    es = {entry({1, 0}), entry({0.8f, 0.6f})};
    got.clear();
    for (int k = 0; k < 4; k++)
        got.push_back(ask(es, Query{1, 0}, 0));
    EXPECT_EQ(got, (std::vector<int>{0, 0, 0, 0}));
}

TEST(ChoiceCore, LongUnchosenEntriesAreFavoured)
{
    // Scores 1, 0.9, 0.8 against the query, weighted by ln(age):
    // ages 2 2 2 -> A;  1 3 3 -> B (0.9 ln 3);  2 1 4 -> C (0.8 ln 4 beats
    // ln 2);  3 2 1 -> A (ln 3 beats 0.9 ln 2).
    std::vector<choice_entry> es = {entry({1, 0}),
                                    entry({0.9f, std::sqrt(0.19f)}),
                                    entry({0.8f, 0.6f})};
    std::vector<int> got;
    for (int k = 0; k < 4; k++)
        got.push_back(ask(es, Query{1, 0}, 1));
    EXPECT_EQ(got, (std::vector<int>{0, 1, 2, 0}));
    EXPECT_EQ(es[0].age, 1.0f);
    EXPECT_EQ(es[1].age, 3.0f);
    EXPECT_EQ(es[2].age, 2.0f);
}

TEST(ChoiceCore, SingleEntryWithWeightingWinsOnce)
{
    std::vector<choice_entry> es = {entry({2, 1})};
    EXPECT_EQ(ask(es, Query{1, 1}, 1), 0);
    for (int k = 0; k < 5; k++)
        EXPECT_EQ(ask(es, Query{1, 1}, 1), -1);
    EXPECT_EQ(es[0].age, 1.0f);
}

// The query works on several entries at once; it must pick exactly what a
// one-entry-at-a-time scan with the stated arithmetic picks, including ties
// between entries that share a group and ages beyond any small-age shortcut.
TEST(ChoiceCore, QueryAgreesWithAPlainScan)
{
    unsigned r = 7;
    auto next = [&r](float lo, float hi) {
        r = r * 1664525u + 1013904223u;
        return lo + (hi - lo) * (float)(r >> 8) / 16777216.0f;
    };
    for (int n : {1, 3, 4, 5, 8, 37}) {
        std::vector<choice_entry> es(n);
        for (int i = 0; i < n; i++) {
            for (float &w : es[i].weights)
                w = next(-1, 1);
            choice_normalise(es[i].weights);
            // Some whole-number ages past 4096 and one past 2^24.
            es[i].age = (float)(int)next(1, i % 3 ? 50 : 100000);
            if (i % 4 == 2)
                es[i] = es[i - 1];  // equal scores within a group
        }
        if (n > 5)
            es[5].age = 3e7f;
        for (int k = 0; k < 200; k++) {
            float q[CHOICE_NWEIGHTS];
            for (float &x : q)
                x = next(-1, 1);
            for (int avoid : {0, 1}) {
                int want = -1;
                float best = 0.0f;
                for (int i = 0; i < n; i++) {
                    float dot = 0.0f;
                    for (int j = 0; j < CHOICE_NWEIGHTS; j++)
                        dot += es[i].weights[j] * q[j];
                    const float score =
                        avoid ? dot * (float)std::log((double)es[i].age) : dot;
                    if (score > best) {
                        best = score;
                        want = i;
                    }
                }
                ASSERT_EQ(choice_best(es.data(), n, q, avoid), want)
                    << "n " << n << " query " << k << " avoid " << avoid;
            }
        }
    }
}

TEST(ChoiceCore, AgeForPrintingSaturates)
{
    EXPECT_EQ(choice_age_int(2.0f), 2);
    EXPECT_EQ(choice_age_int(16777216.0f), 16777216);
    EXPECT_EQ(choice_age_int(3e9f), INT_MAX);
    EXPECT_EQ(choice_age_int(-3e9f), INT_MIN);
    EXPECT_EQ(choice_age_int(std::nanf("")), 0);
}

}  // namespace
