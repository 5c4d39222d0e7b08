// The value of one rank in a block of values, for several lanes side by
// side (the second stage's noise floor: per band, a high quantile of each
// block of frames), taken in as the values come.
//
// When the rank is among the 8 largest, the block's largest values are
// kept sorted as they come (a value goes down their list, each place
// keeping the larger of the two and passing the smaller on), and the value
// of the rank is the last of them.  Otherwise, or in a lane whose block
// holds a NaN (whose order is not defined), the block's values are selected
// from with std::nth_element at the block's end.  The value is the same
// either way.
#ifndef PIPELINE_BLOCK_QUANTILE_HPP
#define PIPELINE_BLOCK_QUANTILE_HPP

#include <cstdint>
#include <vector>

namespace pbpipe {

class BlockQuantile {
  public:
    static constexpr int lanes = 8;

    // Blocks of n values per lane (n >= 1); the value of rank `rank` from
    // the smallest (0 <= rank < n).  The kept largest of all the lanes are
    // updated at once where the processor has 8-lane vectors, unless not
    // `wide` (4 lanes at a time, as on processors without them).
    BlockQuantile(int n, int rank, bool wide = true);

    // Starts a block (the first starts at construction).
    void start();
    // The next value of every lane: v[0] ... v[lanes - 1].  At most n per block.
    void add(const float *v);
    // Lane l's value of the rank, once the block's n values are in.
    float value(int l);

  private:
    static constexpr int most = 8;  // largest values kept
    int n_, rank_, kept_ = 0;       // kept_: the rank's place among the largest, 0: not kept
    int filled_ = 0;                // values of the block so far
    // The update of the kept largest, for the vectors at hand.
    void (*insert_)(float (*top)[lanes], int kept, std::int32_t *odd, const float *v);
    alignas(32) float top_[most][lanes];  // the block's kept_ largest so far, largest first
    alignas(32) std::int32_t odd_[lanes];  // not 0: the lane's block holds a NaN
    std::vector<float> block_;      // the block's values, lanes side by side
    std::vector<float> scratch_;    // one lane's values, to select from
};

}  // namespace pbpipe

#endif
