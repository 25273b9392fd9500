/*
 * Feeds loss sequences to a stop tracker and checks when it ends training, which round it calls
 * best and how many rounds it would keep. Stopping comes from too many rounds without a strictly
 * lower loss, or from an elapsed time limit.
 */
#include "boosting/stop_tracker.h"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <thread>
#include <vector>

namespace pexil {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Feeds losses one round at a time until the tracker says stop; returns the
// number of rounds run.
int32_t run_rounds(StopTracker& tracker, const std::vector<double>& losses) {
    // Rounds are numbered from 1, and losses after the stopping round are not recorded.
    for (size_t i = 0; i < losses.size(); ++i) {
        if (tracker.record_loss(losses[i], static_cast<int32_t>(i + 1))) return static_cast<int32_t>(i + 1);
    }
    return static_cast<int32_t>(losses.size());
}

TEST(StopTracker, EqualLossIsNoImprovement) {
    StopTracker tracker(3, 0.0);
    // Round 2 is best with loss 4; rounds 3, 4 and 5 only equal it, which uses up the patience of
    // 3.
    EXPECT_EQ(run_rounds(tracker, {5, 4, 4, 4, 4, 4, 4}), 5);
    EXPECT_EQ(tracker.best_round(), 2);
    EXPECT_EQ(tracker.losses(), (std::vector<double>{5, 4, 4, 4, 4}));
    EXPECT_EQ(tracker.rounds_to_keep(5), 2);
}

TEST(StopTracker, ZeroPatienceRecordsEverythingAndKeepsEveryRound) {
    StopTracker tracker(0, 0.0);
    EXPECT_EQ(run_rounds(tracker, {3, 1, 2, 5, 9}), 5);
    EXPECT_EQ(tracker.best_round(), 2);
    EXPECT_EQ(tracker.rounds_to_keep(5), 5);
}

TEST(StopTracker, NaNLossesNeverImproveAndCutNothing) {
    StopTracker tracker(2, 0.0);
    EXPECT_EQ(run_rounds(tracker, {kNaN, kNaN, kNaN, kNaN}), 2);
    EXPECT_EQ(tracker.best_round(), 0);
    EXPECT_EQ(tracker.rounds_to_keep(2), 2);
}

TEST(StopTracker, LossThatNeverImprovesAfterRoundOneStopsAfterPatiencePlusOne) {
    StopTracker tracker(4, 0.0);
    // Rounds 2 to 5 do not beat the first loss of 1, so the zeros that would are not reached.
    EXPECT_EQ(run_rounds(tracker, {1, 2, 2, 3, 1, 0, 0}), 5);
    EXPECT_EQ(tracker.rounds_to_keep(5), 1);
}

TEST(StopTracker, NonPositiveOrNaNTimeLimitsNeverStop) {
    for (double limit : {0.0, -1.0, kNaN}) {
        StopTracker tracker(0, limit);
        // Some time must pass, or a limit of 0.0 taken literally might not yet look exceeded.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        EXPECT_FALSE(tracker.time_exceeded()) << limit;
        EXPECT_FALSE(tracker.record_loss(1.0, 1)) << limit;
    }
}

TEST(StopTracker, ExceededTimeLimitStopsAfterTheRound) {
    // Zero patience disables stopping on losses, so a true result from record_loss comes from the
    // clock.
    StopTracker tracker(0, 1e-6);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_TRUE(tracker.time_exceeded());
    EXPECT_TRUE(tracker.record_loss(1.0, 1));
    EXPECT_FALSE(StopTracker(0, 3600.0).time_exceeded());
}

}  // namespace
}  // namespace pexil
