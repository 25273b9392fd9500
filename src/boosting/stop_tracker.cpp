/*
 * Decides when boosting ends, from the loss history and the time since construction, and
 * afterwards how many rounds survive.
 */
#include "boosting/stop_tracker.h"

#include <chrono>
#include <limits>

namespace pexil {

namespace {

// The steady clock never runs backwards, so system clock changes cannot distort the limit.
int64_t monotonic_now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

StopTracker::StopTracker(int32_t early_stopping_rounds, double time_limit)
    : patience_(early_stopping_rounds),
      time_limit_(time_limit),
      start_ns_(monotonic_now_ns()),
      best_loss_(std::numeric_limits<double>::infinity()) {}

bool StopTracker::record_loss(double loss, int32_t round) {
    losses_.push_back(loss);
    // A tie keeps the earlier round. If no loss ever improves, best_round_ stays 0 and patience 3
    // stops at round 3.
    if (best_loss_ > loss) {
        best_loss_ = loss;
        best_round_ = round;
    }
    // 64-bit difference: both operands are int32 and may be far apart.
    if (patience_ >= 1 && static_cast<int64_t>(round) - best_round_ >= patience_) return true;
    return time_exceeded();
}

bool StopTracker::time_exceeded() const {
    if (!(time_limit_ > 0.0)) return false;
    const double elapsed_seconds = static_cast<double>(monotonic_now_ns() - start_ns_) / 1e9;
    return elapsed_seconds >= time_limit_;
}

int32_t StopTracker::rounds_to_keep(int32_t rounds_built) const {
    // Rounds count from 1, so 0 means none improved.
    if (patience_ > 0 && best_round_ != 0) return best_round_;
    return rounds_built;
}

}  // namespace pexil
