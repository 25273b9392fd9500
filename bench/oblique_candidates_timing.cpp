// Wall time of a node's sparse oblique candidates: for nodes of 1,000 to
// 100,000 rows of 20 Gaussian features, the median over repetitions of
// best_sparse_candidate with 16 candidates of 4 features (the default; SEFR
// weights), on 1, 2, 4 and 8 threads, beside the node's full SEFR
// candidate on one thread, and the share of one candidate's time each step
// takes on one thread (projection, stable key order, gain scan). The steps
// repeat one candidate's keys, which the processor's branch predictor
// partly learns: the 16 candidates, each of fresh keys, take somewhat more
// than 16 times one. The node's rows are in matrix order here; a fit's
// nodes read theirs scattered. A timing harness, not a test: build it in
// Release without sanitizers (-DPEXIL_BUILD_BENCH=ON) and run
// bench/pexil_oblique_candidates_timing.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <numeric>
#include <random>
#include <vector>

#include "common/random_stream.h"
#include "common/scratch_memory.h"
#include "common/worker_pool.h"
#include "learner/key_order.h"
#include "learner/oblique_search.h"
#include "learner/sefr_split.h"

namespace {

using Clock = std::chrono::steady_clock;

double elapsed_ms(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

template <typename Body>
double median_ms(int repetitions, Body body) {
    std::vector<double> times;
    for (int r = 0; r < repetitions; ++r) {
        const auto start = Clock::now();
        body();
        times.push_back(elapsed_ms(start));
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

struct Node {
    std::vector<double> x;
    std::vector<double> g;
    std::vector<int32_t> rows;
    pexil::NodeStatistics stats;
    int32_t d = 20;

    explicit Node(int32_t m) : x(static_cast<size_t>(m) * 20), g(static_cast<size_t>(m)), rows(static_cast<size_t>(m)) {
        std::mt19937 engine(3);
        std::normal_distribution<double> normal;
        for (double& v : x) v = normal(engine);
        for (int32_t i = 0; i < m; ++i) g[i] = x[i * d] - x[i * d + 1] + 0.5 * normal(engine);
        std::iota(rows.begin(), rows.end(), 0);
        const std::vector<double> ones(static_cast<size_t>(m), 1.0);
        stats = pexil::gather_node_statistics(g.data(), ones.data(), ones.data(), rows, true);
    }

    pexil::NodeView view(const pexil::Parallelism& parallelism) const {
        return pexil::NodeView{x.data(), d, rows.data(), static_cast<int32_t>(rows.size()), &stats,
                               &pexil::default_learner_kernels(), parallelism};
    }
};

}  // namespace

int main() {
    std::printf("%8s %10s %10s %10s %10s %12s   %s\n", "rows", "1 thread", "2", "4", "8", "full SEFR",
                "one candidate, 1 thread: project / sort / scan (ms)");
    for (int32_t m : {1000, 10000, 100000}) {
        const Node node(m);
        double mass = 0.0;
        for (double v : node.g) mass += std::abs(v);
        const std::vector<double> direction = *pexil::sefr_direction(node.view({}), mass, 10);
        pexil::RandomStream stream(1);
        std::vector<std::vector<double>> candidates;
        for (const auto& subset : pexil::draw_candidate_subsets(direction, 16, 4, stream)) {
            candidates.push_back(
                pexil::candidate_coefficients(node.view({}), direction, subset, pexil::SparseWeights::sefr, stream));
        }
        const std::vector<uint8_t> nonfinite = pexil::rows_with_nonfinite_values(node.x.data(), m, node.d);
        const int repetitions = m >= 100000 ? 7 : 31;
        std::printf("%8d", m);
        for (int32_t threads : {1, 2, 4, 8}) {
            std::unique_ptr<pexil::WorkerPool> pool = threads > 1 ? std::make_unique<pexil::WorkerPool>(threads) : nullptr;
            const pexil::Parallelism parallelism{pool.get()};
            const pexil::ScratchReuse reuse;
            std::printf(" %10.3f", median_ms(repetitions, [&] {
                            pexil::best_sparse_candidate(node.view(parallelism), candidates, 10, 0.0, nonfinite.data());
                        }));
        }
        // The node's full SEFR candidate (direction, projections, sort and
        // scan) on one thread, which every oblique split mode pays.
        std::printf(" %12.3f", median_ms(repetitions, [&] {
                        pexil::sefr_candidate(node.view({}), mass, 10, 0.0);
                    }));
        // One candidate's steps on one thread.
        const pexil::NodeView view = node.view({});
        std::vector<int32_t> terms;
        for (int32_t j = 0; j < node.d; ++j) {
            if (candidates[0][j] != 0.0) terms.push_back(j);
        }
        const double project = median_ms(repetitions, [&] {
            pexil::sparse_projections(view, candidates[0], terms, nonfinite.data());
        });
        const pexil::ScratchVector<double> keys = pexil::sparse_projections(view, candidates[0], terms, nonfinite.data());
        pexil::KeyOrderBuffers buffers;
        pexil::ScratchVector<int32_t> order;
        const double sort = median_ms(repetitions, [&] { pexil::stable_key_order(keys.data(), m, buffers, order); });
        const double whole = median_ms(repetitions, [&] {
            pexil::best_sparse_candidate(view, {candidates[0]}, 10, 0.0, nonfinite.data());
        });
        std::printf("   %.3f / %.3f / %.3f\n", project, sort, std::max(0.0, whole - 2 * project - sort));
    }
    return 0;
}
