// A fitted core's trees as flat arrays, and the statistics of its nodes on
// the training rows.

#include <algorithm>
#include <stdexcept>

#include "bindings/engine/supervision.h"
#include "bindings/inspect/inspect_bindings.h"
#include "common/worker_pool.h"
#include "core/core_state.h"
#include "core/prediction.h"
#include "inspect/cover_and_gain.h"

namespace pexil::inspect {

namespace {

template <typename T>
py::array_t<T> vector_array(const std::vector<T>& values) {
    py::array_t<T> result(static_cast<py::ssize_t>(values.size()));
    std::copy(values.begin(), values.end(), result.mutable_data());
    return result;
}

// One entry per node of every tree, trees in stored order. coef has a row
// per inner node, in the same order, and coef_row gives each node its row
// (-1 on leaves): a leaf stores no coefficients, so a table of
// n_features zeros for each of them could take far more memory than the
// model itself.
py::dict node_arrays(const std::vector<Tree>& trees, int32_t n_features) {
    std::vector<int32_t> tree_index, node_index, depth, left, right, axis_feature, coef_row;
    std::vector<uint8_t> is_leaf;
    std::vector<double> value, bias;
    size_t n_inner = 0;
    for (const Tree& tree : trees) {
        for (const TreeNode& node : tree.nodes) n_inner += node.is_leaf ? 0 : 1;
    }
    const size_t width = static_cast<size_t>(std::max(n_features, 0));
    py::array_t<double> coef_table({static_cast<py::ssize_t>(n_inner), static_cast<py::ssize_t>(width)});
    double* coef = coef_table.mutable_data();
    int32_t next_coef_row = 0;
    for (size_t t = 0; t < trees.size(); ++t) {
        const Tree& tree = trees[t];
        const std::vector<int32_t> depths = node_depths(tree);
        for (size_t i = 0; i < tree.nodes.size(); ++i) {
            const TreeNode& node = tree.nodes[i];
            tree_index.push_back(static_cast<int32_t>(t));
            node_index.push_back(static_cast<int32_t>(i));
            depth.push_back(depths[i]);
            is_leaf.push_back(node.is_leaf ? 1 : 0);
            left.push_back(node.is_leaf ? -1 : node.left);
            right.push_back(node.is_leaf ? -1 : node.right);
            axis_feature.push_back(node.is_leaf ? -1 : axis_split_feature(node.coef, n_features));
            value.push_back(node.value);
            bias.push_back(node.bias);
            if (node.is_leaf) {
                coef_row.push_back(-1);
                continue;
            }
            // Validated records hold n_features coefficients on every inner node.
            double* row = coef + static_cast<size_t>(next_coef_row) * width;
            std::fill_n(row, width, 0.0);
            std::copy_n(node.coef.begin(), std::min(width, node.coef.size()), row);
            coef_row.push_back(next_coef_row++);
        }
    }
    py::dict table;
    table["tree"] = vector_array(tree_index);
    table["node"] = vector_array(node_index);
    table["depth"] = vector_array(depth);
    table["is_leaf"] = vector_array(is_leaf).attr("astype")("bool");
    table["left"] = vector_array(left);
    table["right"] = vector_array(right);
    table["value"] = vector_array(value);
    table["bias"] = vector_array(bias);
    table["axis_feature"] = vector_array(axis_feature);
    table["coef_row"] = vector_array(coef_row);
    table["coef"] = coef_table;
    return table;
}

// The trees prediction evaluates (the score plan's).
template <typename Core>
std::vector<Tree> evaluated_trees(const Core& core) {
    const std::vector<Tree>& trees = core.model.trees;
    const size_t evaluated = std::min(score_plan(core).trees, trees.size());
    return std::vector<Tree>(trees.begin(), trees.begin() + static_cast<std::ptrdiff_t>(evaluated));
}

// The record as prediction evaluates it: its score plan (the factor every
// tree output is multiplied by, the scores rows start from, the trees of a
// round) and the nodes of the trees it evaluates.
template <typename Core>
py::dict record_layout(const Core& core) {
    require_fitted(core.fitted);
    const ScorePlan plan = score_plan(core);
    py::dict layout;
    layout["n_features"] = plan.n_features;
    layout["trees_per_round"] = plan.trees_per_round();
    layout["factor"] = plan.factor;
    layout["initial_scores"] = vector_array(plan.initial_scores);
    layout["nodes"] = node_arrays(evaluated_trees(core), plan.n_features);
    return layout;
}

py::dict regressor_layout(const PexilRegressorCore& core) { return record_layout(core); }

py::dict classifier_layout(const PexilClassifierCore& core) { return record_layout(core); }

// The statistics on n_jobs threads, without the interpreter lock: the trees
// are copied first (another thread may refit the core meanwhile) and the
// rows read in place; Ctrl-C stops the pass between blocks of rows.
template <typename Core>
py::dict statistics(const Core& core, const py::object& X, const py::object& sample_weight, int32_t n_jobs) {
    require_fitted(core.fitted);
    const RowArray rows = rows_in_place(X, "X");
    const FeatureMatrix matrix = feature_matrix(rows);
    require_feature_count(matrix, core.n_features_in);
    const std::vector<double> weights = optional_vector(sample_weight, "sample_weight", matrix.n_rows);
    if (n_jobs < 1) throw std::invalid_argument("n_jobs must be at least 1");
    const std::vector<Tree> trees = evaluated_trees(core);
    const int32_t n_features = core.model.n_features;
    engine::Supervision supervision;
    const StopRequest stop_requested = [&supervision] { return supervision.stop_requested(); };
    const CoverAndGain result = supervision.run_on_threads(n_jobs, [&](const Parallelism& parallelism) {
        return cover_and_gain(trees, n_features, matrix, weights.empty() ? nullptr : weights.data(), parallelism,
                              stop_requested);
    });
    py::dict table;
    table["cover"] = vector_array(result.cover);
    table["gain"] = vector_array(result.gain);
    table["importance"] = vector_array(result.importance);
    table["oblique_means"] = vector_array(result.oblique_means);
    return table;
}

py::array_t<double> spread(const py::object& X) {
    const RowArray rows = rows_in_place(X, "X");
    return vector_array(feature_spread(feature_matrix(rows)));
}

}  // namespace

void bind_model_tables(py::module_& module) {
    const char* layout_doc =
        "The record as evaluated: n_features, trees_per_round, factor, initial_scores and "
        "nodes (one entry per node of every evaluated tree; coef holds a row per inner node, "
        "the one coef_row names).";
    module.def("model_layout", &regressor_layout, py::arg("core"), layout_doc);
    module.def("model_layout", &classifier_layout, py::arg("core"), layout_doc);
    const char* statistics_doc =
        "Per node cover and gain, and per feature the summed gain, of the training rows X, on n_jobs "
        "threads (the same bits for every n_jobs).";
    module.def("node_statistics", &statistics<PexilRegressorCore>, py::arg("core"), py::arg("X"),
               py::arg("sample_weight") = py::none(), py::arg("n_jobs") = 1, statistics_doc);
    module.def("node_statistics", &statistics<PexilClassifierCore>, py::arg("core"), py::arg("X"),
               py::arg("sample_weight") = py::none(), py::arg("n_jobs") = 1, statistics_doc);
    module.def("feature_spread", &spread, py::arg("X"),
               "Per column of X the standard deviation of its values that are not NaN: numpy.nanstd(X, "
               "axis=0), bit for bit, NaN for a column without values.");
}

}  // namespace pexil::inspect
