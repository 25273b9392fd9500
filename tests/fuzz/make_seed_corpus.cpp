// Writes the fuzzer's seed corpus: real model bytes of both cores, fitted and
// unfitted, two-class and multi-class, one file each, into the directory
// given as the only argument.

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "core/byte_format.h"

#include "tree_builders.h"

namespace {

using namespace pexil;

// Root on feature 0 at 0.5 into leaves -1 and 1, over two features.
Tree stump() { return axis_stump(0, 2, 0.5, -1.0, 1.0); }

// Depth two with an oblique root, over two features.
Tree oblique_tree() {
    return Tree{{split({0.7, -0.3}, 0.1, 1, 4), split({0.0, 1.0}, 2.0, 2, 3), leaf(-0.4), leaf(0.2),
                 leaf(0.9)},
                0};
}

// The 191-byte fitted regressor: base score 0.25 and one stump.
PexilRegressorCore stump_regressor() {
    PexilRegressorCore core;
    core.params = make_hyper_params(1, 0.1, 1, 1, 2, 1.0, "axis_fallback", 0.0, 7);
    core.fitted = true;
    core.n_features_in = 2;
    core.model.n_features = 2;
    core.model.base_score = 0.25;
    core.model.trees = {stump()};
    return core;
}

PexilRegressorCore deeper_regressor() {
    PexilRegressorCore core = stump_regressor();
    core.params = make_hyper_params(3, 0.05, 2, 1, 2, 0.7, "hybrid", 0.0, 3);
    core.model.learning_rate = 0.05;
    core.model.trees = {oblique_tree(), stump(), Tree{{leaf(0.5)}, 0}};
    return core;
}

PexilClassifierCore two_class_classifier() {
    PexilClassifierCore core;
    core.params = make_hyper_params(2, 0.2, 2, 1, 2, 1.0, "hybrid_sampled", 0.0, 1);
    core.fitted = true;
    core.n_features_in = 2;
    core.n_classes = 2;
    core.model.n_features = 2;
    core.model.learning_rate = 0.2;
    core.model.init_scores = {-0.3};
    core.model.trees = {stump(), oblique_tree()};
    return core;
}

// Three classes: one complete round and a stray tree the evaluation skips.
PexilClassifierCore multiclass_classifier() {
    PexilClassifierCore core;
    core.params = make_hyper_params(2, 0.3, 2, 1, 2, 0.8, "sefr_only", 0.0, 11);
    core.fitted = true;
    core.n_features_in = 2;
    core.n_classes = 3;
    core.model.n_features = 2;
    core.model.n_classes = 3;
    core.model.learning_rate = 0.3;
    core.model.class_scale = 2.0 / 3.0;
    core.model.multiclass = true;
    core.model.trees_per_round = 3;
    core.model.init_scores = {0.1, -0.2, 0.05};
    core.model.reserved_values = {1.0};
    core.model.trees = {stump(), oblique_tree(), Tree{{leaf(0.25)}, 0}, stump()};
    return core;
}

bool write_file(const std::string& path, const std::vector<uint8_t>& data) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUTPUT_DIRECTORY\n", argv[0]);
        return 2;
    }
    const std::string directory = argv[1];
    const std::pair<const char*, std::vector<uint8_t>> seeds[] = {
        {"regressor_stump", to_bytes(stump_regressor())},
        {"regressor_deeper", to_bytes(deeper_regressor())},
        {"regressor_unfitted", to_bytes(PexilRegressorCore{})},
        {"classifier_unfitted", to_bytes(PexilClassifierCore{})},
        {"classifier_two_class", to_bytes(two_class_classifier())},
        {"classifier_multiclass", to_bytes(multiclass_classifier())},
    };
    for (const auto& [name, data] : seeds) {
        const std::string path = directory + "/" + name;
        if (!write_file(path, data)) {
            std::fprintf(stderr, "could not write %s\n", path.c_str());
            return 1;
        }
        std::printf("%s: %zu bytes\n", name, data.size());
    }
    return 0;
}
