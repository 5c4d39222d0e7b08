#include "block_quantile.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

namespace pbpipe {

namespace {

typedef float v4f __attribute__((vector_size(16)));
typedef std::int32_t v4i __attribute__((vector_size(16)));

}  // namespace

BlockQuantile::BlockQuantile(int n, int rank)
    : n_(n), rank_(rank), block_(std::size_t(n * lanes)), scratch_(std::size_t(n))
{
    if (n - rank <= most) kept_ = n - rank;
    start();
}

void BlockQuantile::start()
{
    filled_ = 0;
    for (auto &t : top_) std::fill_n(t, lanes, -std::numeric_limits<float>::infinity());
    std::fill_n(odd_, lanes, 0);
}

void BlockQuantile::add(const float *v)
{
    std::memcpy(&block_[std::size_t(filled_ * lanes)], v, lanes * sizeof(float));
    filled_++;
    if (kept_ == 0) return;
    for (int h = 0; h < lanes; h += 4) {  // four lanes at a time
        v4f x;
        v4i odd;
        std::memcpy(&x, v + h, sizeof x);
        std::memcpy(&odd, odd_ + h, sizeof odd);
        odd |= x != x;
        std::memcpy(odd_ + h, &odd, sizeof odd);
        // Most values are below the least of the largest so far, which the
        // list would pass on unchanged.
        v4f least;
        std::memcpy(&least, top_[kept_ - 1] + h, sizeof least);
        const v4i above = x > least;
        std::uint64_t any[2];
        std::memcpy(any, &above, sizeof any);
        if (!(any[0] | any[1])) continue;
        for (int i = 0; i < kept_; i++) {
            v4f t;
            std::memcpy(&t, top_[i] + h, sizeof t);
            const v4f hi = t > x ? t : x;
            x = t > x ? x : t;
            std::memcpy(top_[i] + h, &hi, sizeof hi);
        }
    }
}

float BlockQuantile::value(int l)
{
    if (kept_ > 0 && !odd_[l]) return top_[kept_ - 1][l];
    for (int i = 0; i < n_; i++) scratch_[std::size_t(i)] = block_[std::size_t(i * lanes + l)];
    std::nth_element(scratch_.begin(), scratch_.begin() + rank_, scratch_.end());
    return scratch_[std::size_t(rank_)];
}

}  // namespace pbpipe
