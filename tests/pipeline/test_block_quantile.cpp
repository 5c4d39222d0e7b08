// The noise floor's block quantile, taken in value by value, against
// std::nth_element over the whole block: the same value for every rank,
// block length and lane, over ties, infinities and NaNs, block after block,
// with the lanes taken 8 and 4 at a time.
#include "pipeline/block_quantile.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

namespace {

using pbpipe::BlockQuantile;
constexpr int lanes = BlockQuantile::lanes;

TEST(BlockQuantile, SameValueAsSelectingFromTheWholeBlock)
{
    const float inf = std::numeric_limits<float>::infinity(), nan = std::nanf("");
    std::mt19937 rng(3);
    // Lane 0: continuous values; 1: few distinct values (ties); 2: zeros
    // with rare values; 3: with infinities; 4: a NaN now and then; 5-7:
    // continuous.
    auto draw = [&](int lane) {
        const float u = std::uniform_real_distribution<float>(0, 1)(rng);
        switch (lane) {
        case 1: return float(int(u * 4));
        case 2: return u < 0.9f ? 0.0f : u;
        case 3: return u < 0.1f ? inf : u < 0.2f ? -inf : u;
        case 4: return u < 0.02f ? nan : u;
        default: return u * 1e-6f;
        }
    };
    for (bool wide : {true, false})
    for (int n : {1, 2, 8, 9, 71, 72})
        for (int rank = 0; rank < n; rank++) {
            if (rank < n - 10 && rank % 7) continue;  // a few of the ranks the kept largest do not reach
            BlockQuantile q(n, rank, wide);
            for (int block = 0; block < 4; block++) {
                std::vector<float> values(std::size_t(n * lanes));
                for (int i = 0; i < n; i++) {
                    for (int l = 0; l < lanes; l++) values[std::size_t(i * lanes + l)] = draw(l);
                    q.add(&values[std::size_t(i * lanes)]);
                }
                for (int l = 0; l < lanes; l++) {
                    std::vector<float> one(static_cast<std::size_t>(n));
                    for (int i = 0; i < n; i++) one[std::size_t(i)] = values[std::size_t(i * lanes + l)];
                    std::nth_element(one.begin(), one.begin() + rank, one.end());
                    const float got = q.value(l), want = one[std::size_t(rank)];
                    EXPECT_EQ(std::memcmp(&got, &want, sizeof got), 0)
                        << (wide ? "wide, " : "") << "n " << n << ", rank " << rank << ", block " << block << ", lane " << l << ": " << got
                        << " vs " << want;
                }
                q.start();
            }
        }
}

}  // namespace
