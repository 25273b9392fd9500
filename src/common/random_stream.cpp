#include "common/random_stream.h"

#include <cmath>
#include <numeric>
#include <utility>

namespace pexil {

namespace {

constexpr size_t kStateWords = 624;
constexpr size_t kMiddleOffset = 397;
constexpr uint32_t kTwistConstant = 0x9908b0dfU;
constexpr uint32_t kUpperBit = 0x80000000U;
constexpr uint32_t kLowerBits = 0x7fffffffU;

}  // namespace

RandomStream::RandomStream(int32_t random_state) {
    // Two's complement reinterpretation: -1 seeds as 4294967295.
    state_[0] = static_cast<uint32_t>(random_state);
    for (size_t i = 1; i < kStateWords; ++i) {
        const uint32_t previous = state_[i - 1];
        state_[i] = 1812433253U * (previous ^ (previous >> 30)) + static_cast<uint32_t>(i);
    }
    position_ = kStateWords;  // the first output follows a full regeneration
}

void RandomStream::regenerate() {
    for (size_t i = 0; i < kStateWords; ++i) {
        const uint32_t joined = (state_[i] & kUpperBit) | (state_[(i + 1) % kStateWords] & kLowerBits);
        uint32_t twisted = joined >> 1;
        if ((joined & 1U) != 0) {
            twisted ^= kTwistConstant;
        }
        state_[i] = state_[(i + kMiddleOffset) % kStateWords] ^ twisted;
    }
    position_ = 0;
}

uint32_t RandomStream::next() {
    if (position_ >= kStateWords) {
        regenerate();
    }
    uint32_t y = state_[position_++];
    y ^= y >> 11;
    y ^= (y << 7) & 0x9d2c5680U;
    y ^= (y << 15) & 0xefc60000U;
    y ^= y >> 18;
    return y;
}

uint32_t RandomStream::uniform_index(uint32_t bound) {
    uint64_t product = static_cast<uint64_t>(bound) * next();
    uint32_t low_half = static_cast<uint32_t>(product);
    // The rejection threshold needs a division, so it is only computed when
    // the first draw lands in the zone where rejection is possible at all.
    if (low_half < bound) {
        const uint32_t threshold = (0U - bound) % bound;  // (2^32 - bound) mod bound
        while (low_half < threshold) {
            product = static_cast<uint64_t>(bound) * next();
            low_half = static_cast<uint32_t>(product);
        }
    }
    return static_cast<uint32_t>(product >> 32);
}

void shuffle_indices(std::vector<int32_t>& list, RandomStream& stream) {
    for (size_t i = 1; i < list.size(); ++i) {
        const size_t j = stream.uniform_index(static_cast<uint32_t>(i + 1));
        if (j != i) {
            std::swap(list[i], list[j]);
        }
    }
}

namespace {

// trunc(n * subsample), at least 1 and at most n. Products that are not finite
// or fall below 1 (zero, negative or -inf subsample) give one row; the range
// checks come first so that no out-of-range double is ever converted to int.
int32_t sample_size(int32_t n, double subsample) {
    const double product = static_cast<double>(n) * subsample;
    if (!(product >= 1.0)) {
        return 1;
    }
    if (product >= static_cast<double>(n)) {
        return n;
    }
    return static_cast<int32_t>(product);
}

}  // namespace

bool row_sample_keeps_every_row(double subsample) { return !(subsample < 1.0); }

std::vector<int32_t> draw_row_sample(int32_t n, double subsample, RandomStream& stream) {
    std::vector<int32_t> rows(n > 0 ? static_cast<size_t>(n) : 0);
    std::iota(rows.begin(), rows.end(), 0);
    if (row_sample_keeps_every_row(subsample) || rows.empty()) {
        return rows;
    }
    shuffle_indices(rows, stream);
    rows.resize(static_cast<size_t>(sample_size(n, subsample)));
    return rows;
}

}  // namespace pexil
