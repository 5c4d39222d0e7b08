#include "block_quantile.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

namespace pbpipe {

namespace {

typedef float v4f __attribute__((vector_size(16)));
typedef std::int32_t v4i __attribute__((vector_size(16)));
constexpr int lanes = BlockQuantile::lanes;

// One value of every lane into the lanes' lists of the kept largest, W
// lanes at a time.
template <class VF, class VI, int W>
inline __attribute__((always_inline)) void insert(float (*top)[lanes], int kept, std::int32_t *odd,
                                                  const float *v)
{
    for (int h = 0; h < lanes; h += W) {
        VF x;
        VI o;
        std::memcpy(&x, v + h, sizeof x);
        std::memcpy(&o, odd + h, sizeof o);
        o |= x != x;
        std::memcpy(odd + h, &o, sizeof o);
        // Most values are below the least of the largest so far, which the
        // list would pass on unchanged.
        VF least;
        std::memcpy(&least, top[kept - 1] + h, sizeof least);
        const VI above = x > least;
        std::uint64_t words[sizeof above / 8], any = 0;
        std::memcpy(words, &above, sizeof words);
        for (std::uint64_t w : words) any |= w;
        if (!any) continue;
        for (int i = 0; i < kept; i++) {
            VF t;
            std::memcpy(&t, top[i] + h, sizeof t);
            const VF hi = t > x ? t : x;
            x = t > x ? x : t;
            std::memcpy(top[i] + h, &hi, sizeof hi);
        }
    }
}

void insert_4(float (*top)[lanes], int kept, std::int32_t *odd, const float *v)
{
    insert<v4f, v4i, 4>(top, kept, odd, v);
}

#if defined(__x86_64__) || defined(__i386__)
typedef float v8f __attribute__((vector_size(32)));
typedef std::int32_t v8i __attribute__((vector_size(32)));
// Every lane in one vector.  A lane whose value is not above its least
// goes down the list with the others and leaves it as it was: a value
// below all of it is passed on at every place (equal values are the same
// bits here, the lanes' means of energies having no -0; a lane with a NaN
// is selected from whole at the block's end).
__attribute__((target("avx2"))) void insert_8(float (*top)[lanes], int kept, std::int32_t *odd,
                                              const float *v)
{
    insert<v8f, v8i, 8>(top, kept, odd, v);
}
#endif

using Insert = void (*)(float (*)[lanes], int, std::int32_t *, const float *);

Insert pick_insert(bool wide)
{
#if defined(__x86_64__) || defined(__i386__)
    if (wide && __builtin_cpu_supports("avx2")) return insert_8;
#endif
    (void)wide;
    return insert_4;
}

}  // namespace

BlockQuantile::BlockQuantile(int n, int rank, bool wide)
    : n_(n), rank_(rank), insert_(pick_insert(wide)),
      block_(std::size_t(n * lanes)), scratch_(std::size_t(n))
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
    insert_(top_, kept_, odd_, v);
}

float BlockQuantile::value(int l)
{
    if (kept_ > 0 && !odd_[l]) return top_[kept_ - 1][l];
    for (int i = 0; i < n_; i++) scratch_[std::size_t(i)] = block_[std::size_t(i * lanes + l)];
    std::nth_element(scratch_.begin(), scratch_.begin() + rank_, scratch_.end());
    return scratch_[std::size_t(rank_)];
}

}  // namespace pbpipe
