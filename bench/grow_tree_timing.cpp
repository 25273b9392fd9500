// Time to grow one depth-3 regression tree on 100,000 rows x 20 features in
// each split mode (or the one named as the argument), the fastest of 15
// trees grown by one grower as a fit grows them: on a shared machine the
// minimum is the steadiest figure, and two builds run in turn compare
// best. A timing harness, not a test: build it in Release without
// sanitizers (-DPEXIL_BUILD_BENCH=ON) and run bench/pexil_grow_tree_timing.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "common/random_stream.h"
#include "common/scratch_memory.h"
#include "core/hyper_params.h"
#include "learner/grow_tree.h"

namespace {

struct RegressionRound {
    int32_t n = 100000;
    int32_t d = 20;
    std::vector<double> features;
    std::vector<double> residuals;
    std::vector<int32_t> rows;
};

// Residuals of a mean-only first round on a target with a few informative
// features, an interaction and noise.
RegressionRound make_round() {
    RegressionRound round;
    std::mt19937 engine(2024);
    std::normal_distribution<double> normal;
    round.features.resize(static_cast<size_t>(round.n) * round.d);
    for (double& value : round.features) value = normal(engine);
    std::vector<double> target(static_cast<size_t>(round.n));
    double target_sum = 0.0;
    for (int32_t i = 0; i < round.n; ++i) {
        const double* x = round.features.data() + static_cast<int64_t>(i) * round.d;
        target[i] = 2.0 * x[0] - x[1] + 0.5 * x[2] * x[3] + (x[4] > 0.3 ? 1.0 : 0.0) + 0.3 * normal(engine);
        target_sum += target[i];
    }
    const double mean = target_sum / round.n;
    round.residuals.resize(target.size());
    for (size_t i = 0; i < target.size(); ++i) round.residuals[i] = target[i] - mean;
    round.rows.resize(target.size());
    for (int32_t i = 0; i < round.n; ++i) round.rows[i] = i;
    return round;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string only = argc > 1 ? argv[1] : "";
    const RegressionRound round = make_round();
    const pexil::SplitMode modes[] = {pexil::SplitMode::sefr_only, pexil::SplitMode::axis_fallback,
                                      pexil::SplitMode::hybrid_sampled, pexil::SplitMode::hybrid};
    const int repetitions = 15;
    std::printf("grow_tree: %d rows x %d features, max_depth 3, min_samples_leaf 10\n", round.n, round.d);
    const pexil::SortedColumns columns(round.features.data(), round.n, round.d);
    for (pexil::SplitMode mode : modes) {
        if (!only.empty() && pexil::split_mode_name(static_cast<int32_t>(mode)) != only) continue;
        pexil::RandomStream stream(0);
        pexil::GrowthInputs inputs;
        inputs.features = round.features.data();
        inputs.n_features = round.d;
        inputs.residuals = round.residuals.data();
        inputs.weights = nullptr;  // as a fit without sample weights
        inputs.regression = true;
        inputs.settings = pexil::TreeSettings{3, 10, 2, mode, 0.0};
        // As a fit does: the columns are sorted once, outside the timed trees.
        inputs.sorted_columns = &columns;
        // As a fit does: working arrays reused from tree to tree.
        const pexil::ScratchReuse reuse;
        pexil::TreeGrower grower(inputs);
        size_t nodes = 0;
        double best = 1e9;
        for (int r = 0; r < repetitions; ++r) {
            const auto start = std::chrono::steady_clock::now();
            const pexil::Tree tree = grower.grow(round.rows, stream);
            nodes = tree.nodes.size();
            best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        }
        std::printf("  %-15s %8.2f ms per tree (min)  (%zu nodes)\n",
                    pexil::split_mode_name(static_cast<int32_t>(mode)).c_str(), 1000.0 * best, nodes);
    }
    return 0;
}
