#pragma once
// The single source of randomness of a fit: a 32-bit Mersenne Twister
// (MT19937) written out here so that every draw is ours to guarantee, plus the
// integer draw, shuffle and row sample built on it.

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace pexil {

class RandomStream {
public:
    // The seed is random_state taken as an unsigned 32-bit value (-1 seeds as
    // 4294967295), with the generator's standard single-word seeding.
    explicit RandomStream(int32_t random_state);

    // The next tempered 32-bit output.
    uint32_t next();

    // A value in [0, bound) for 1 <= bound <= 2^31, by multiply-and-shift with
    // rejection: one output per attempt.
    uint32_t uniform_index(uint32_t bound);

private:
    void regenerate();

    std::array<uint32_t, 624> state_{};
    size_t position_ = 624;
};

// For i = 1 .. size-1: swap list[i] with list[uniform_index(i + 1)]. Lists of
// length 0 or 1 draw nothing.
void shuffle_indices(std::vector<int32_t>& list, RandomStream& stream);

// The rows of one boosting round. subsample < 1 (NaN is not): the first
// max(1, trunc(n * subsample)) entries of a shuffled 0..n-1, in shuffled
// order; n = 0 gives an empty sample. Otherwise 0..n-1 ascending, no draws.
std::vector<int32_t> draw_row_sample(int32_t n, double subsample, RandomStream& stream);

// Whether draw_row_sample returns every row ascending, the same rows each round.
bool row_sample_keeps_every_row(double subsample);

}  // namespace pexil
