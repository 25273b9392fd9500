// Per row, each input column's part in the raw score (inspect/contributions.h),
// and the leaf each row reaches in every tree.

#include <algorithm>
#include <stdexcept>
#include <string>

#include "bindings/engine/supervision.h"
#include "bindings/inspect/inspect_bindings.h"
#include "common/worker_pool.h"
#include "core/core_state.h"
#include "core/prediction.h"
#include "core/score_plan.h"
#include "inspect/contributions.h"

namespace pexil::inspect {

namespace {

using IndexArray = py::array_t<int32_t, py::array::c_style | py::array::forcecast>;
using ValueArray = py::array_t<double, py::array::c_style | py::array::forcecast>;

// The trees prediction evaluates (the score plan's), copied: another thread
// may refit the core while the work runs without the lock.
template <typename Core>
std::vector<Tree> planned_trees(const Core& core, const ScorePlan& plan) {
    const std::vector<Tree>& trees = core.model.trees;
    const size_t evaluated = std::min(plan.trees, trees.size());
    return std::vector<Tree>(trees.begin(), trees.begin() + static_cast<std::ptrdiff_t>(evaluated));
}

std::vector<double> values_of(const py::object& values, const char* name) {
    if (values.is_none()) return {};
    const ValueArray array = values.cast<ValueArray>();
    if (array.ndim() != 1) throw std::invalid_argument(std::string(name) + " must be a 1-D array");
    return std::vector<double>(array.data(), array.data() + array.shape(0));
}

void check_jobs(int32_t n_jobs) {
    if (n_jobs < 1) throw std::invalid_argument("n_jobs must be at least 1, got " + std::to_string(n_jobs));
}

template <typename Core>
py::array_t<double> row_contributions(const Core& core, const py::object& X, const std::string& method,
                                      const py::object& cover, const py::object& input_of_feature,
                                      int32_t n_inputs, const py::object& oblique_means,
                                      const py::object& spread, int32_t n_jobs) {
    require_fitted(core.fitted);
    if (method != "shapley" && method != "path") {
        throw std::invalid_argument("method must be 'shapley' or 'path', got '" + method + "'");
    }
    check_jobs(n_jobs);
    const RowArray rows = rows_in_place(X, "X");
    const FeatureMatrix matrix = feature_matrix(rows);
    require_feature_count(matrix, core.n_features_in);
    const ScorePlan plan = score_plan(core);
    const std::vector<Tree> trees = planned_trees(core, plan);
    const std::vector<double> node_cover = values_of(cover, "cover");
    const IndexArray inputs = input_of_feature.cast<IndexArray>();
    if (inputs.ndim() != 1) throw std::invalid_argument("input_of_feature must be a 1-D array");
    const std::vector<int32_t> input_columns(inputs.data(), inputs.data() + inputs.shape(0));
    const std::vector<double> means = values_of(oblique_means, "oblique_means");
    const std::vector<double> feature_spread = values_of(spread, "spread");
    ContributionModel model;
    model.trees = trees;
    model.n_features = plan.n_features;
    model.columns = plan.columns;
    model.factor = plan.factor;
    model.initial_scores = plan.initial_scores;
    model.cover = node_cover;
    model.input_of_feature = input_columns;
    model.n_inputs = n_inputs;
    model.oblique_means = means;
    model.spread = feature_spread;
    const ContributionMethod chosen = method == "shapley" ? ContributionMethod::kShapley : ContributionMethod::kPath;
    engine::Supervision supervision;
    const StopRequest stop_requested = [&supervision] { return supervision.stop_requested(); };
    const std::vector<double> values = supervision.run_on_threads(n_jobs, [&](const Parallelism& parallelism) {
        return contributions(model, chosen, matrix, parallelism, stop_requested);
    });
    py::array_t<double> result({static_cast<py::ssize_t>(matrix.n_rows), static_cast<py::ssize_t>(plan.columns),
                                static_cast<py::ssize_t>(n_inputs) + 1});
    std::copy(values.begin(), values.end(), result.mutable_data());
    return result;
}

template <typename Core>
py::array_t<int32_t> row_leaves(const Core& core, const py::object& X, int32_t n_jobs) {
    require_fitted(core.fitted);
    check_jobs(n_jobs);
    const RowArray rows = rows_in_place(X, "X");
    const FeatureMatrix matrix = feature_matrix(rows);
    require_feature_count(matrix, core.n_features_in);
    const std::vector<Tree> trees = planned_trees(core, score_plan(core));
    engine::Supervision supervision;
    const std::vector<int32_t> leaves = supervision.run_on_threads(n_jobs, [&](const Parallelism& parallelism) {
        return leaf_indices(trees, matrix, parallelism);
    });
    py::array_t<int32_t> result({static_cast<py::ssize_t>(matrix.n_rows), static_cast<py::ssize_t>(trees.size())});
    std::copy(leaves.begin(), leaves.end(), result.mutable_data());
    return result;
}

}  // namespace

void bind_contributions(py::module_& module) {
    const char* contributions_doc =
        "Per row of X (the core's features), score column and input column, its contribution to the raw "
        "score, the expected value last: method 'shapley' (the exact values) or 'path'. cover: per node of "
        "every evaluated tree; input_of_feature: per feature its input column in [0, n_inputs); "
        "oblique_means (path, optional): n_features means per oblique split, else spread per feature. "
        "On n_jobs threads, the same bits for every n_jobs.";
    module.def("contributions", &row_contributions<PexilRegressorCore>, py::arg("core"), py::arg("X"),
               py::arg("method"), py::arg("cover"), py::arg("input_of_feature"), py::arg("n_inputs"),
               py::arg("oblique_means") = py::none(), py::arg("spread") = py::none(), py::arg("n_jobs") = 1,
               contributions_doc);
    module.def("contributions", &row_contributions<PexilClassifierCore>, py::arg("core"), py::arg("X"),
               py::arg("method"), py::arg("cover"), py::arg("input_of_feature"), py::arg("n_inputs"),
               py::arg("oblique_means") = py::none(), py::arg("spread") = py::none(), py::arg("n_jobs") = 1,
               contributions_doc);
    const char* leaves_doc = "Per row of X and evaluated tree, the index of the leaf the row reaches.";
    module.def("leaf_indices", &row_leaves<PexilRegressorCore>, py::arg("core"), py::arg("X"), py::arg("n_jobs") = 1,
               leaves_doc);
    module.def("leaf_indices", &row_leaves<PexilClassifierCore>, py::arg("core"), py::arg("X"), py::arg("n_jobs") = 1,
               leaves_doc);
}

}  // namespace pexil::inspect
