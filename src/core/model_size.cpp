#include "core/model_size.h"

namespace pexil {

namespace {

constexpr uint64_t kClassifierRecordBytes = 136;
constexpr uint64_t kRegressorRecordBytes = 80;
constexpr uint64_t kTreeBytes = 32;
constexpr uint64_t kNodeBytes = 56;
constexpr uint64_t kDoubleBytes = 8;

uint64_t trees_size_bytes(const std::vector<Tree>& trees) {
    uint64_t total = 0;
    for (const Tree& tree : trees) total += tree_size_bytes(tree);
    return total;
}

}  // namespace

uint64_t tree_size_bytes(const Tree& tree) {
    uint64_t total = kTreeBytes + kNodeBytes * tree.nodes.size();
    for (const TreeNode& node : tree.nodes) total += kDoubleBytes * node.coef.size();
    return total;
}

uint64_t model_size_bytes(const PexilClassifierCore& core) {
    if (!core.fitted) return 0;
    const ClassifierModel& model = core.model;
    return kClassifierRecordBytes +
           kDoubleBytes * (model.init_scores.size() + model.reserved_values.size()) +
           trees_size_bytes(model.trees);
}

uint64_t model_size_bytes(const PexilRegressorCore& core) {
    if (!core.fitted) return 0;
    return kRegressorRecordBytes + trees_size_bytes(core.model.trees);
}

}  // namespace pexil
