#pragma once
// Per-round stopping rules shared by both drivers: validation history,
// early stopping and the wall-clock time limit.

#include <cstdint>
#include <vector>

namespace pexil {

class StopTracker {
public:
    // Reads the monotonic clock once: the time limit covers everything after.
    StopTracker(int32_t early_stopping_rounds, double time_limit);

    // Records the loss of round `round` (counted from 1); true means stop now.
    // Only a strictly lower loss is an improvement, so NaN never is.
    bool record_loss(double loss, int32_t round);

    // A limit that is not > 0 (zero, negative, NaN) never stops a fit.
    bool time_exceeded() const;

    // Rounds the model keeps after the loop: the best round when early
    // stopping is on and some round improved, else every round built.
    int32_t rounds_to_keep(int32_t rounds_built) const;

    const std::vector<double>& losses() const { return losses_; }
    int32_t best_round() const { return best_round_; }

private:
    int32_t patience_;
    double time_limit_;
    int64_t start_ns_;
    int32_t best_round_ = 0;
    double best_loss_;
    std::vector<double> losses_;
};

}  // namespace pexil
