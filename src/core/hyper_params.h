#pragma once
// The nine hyperparameters shared by both cores and the split-mode enumeration.

#include <cstdint>
#include <string>
#include <string_view>

namespace pexil {

// Values are stored in the byte format as 32-bit codes; keep them fixed.
enum class SplitMode : int32_t {
    sefr_only = 0,
    axis_fallback = 1,
    hybrid_sampled = 2,
    hybrid = 3,
};

// Exact, case-sensitive match against the four names; anything else throws
// std::invalid_argument.
SplitMode parse_split_mode(std::string_view text);

// Any code outside 0..3 maps to "hybrid_sampled", so stored models with an
// unknown code still load.
std::string split_mode_name(int32_t code);

struct HyperParams {
    int32_t n_estimators = 100;
    double learning_rate = 0.1;
    int32_t max_depth = 3;
    int32_t min_samples_leaf = 10;
    int32_t min_samples_split = 2;
    double subsample = 1.0;
    SplitMode split_mode = SplitMode::hybrid_sampled;
    double reg_lambda = 0.0;
    int32_t random_state = 0;
};

// The constructor of both cores: every number stored unchanged, the split
// mode parsed from its text.
HyperParams make_hyper_params(int32_t n_estimators, double learning_rate, int32_t max_depth,
                              int32_t min_samples_leaf, int32_t min_samples_split,
                              double subsample, std::string_view split_mode,
                              double reg_lambda, int32_t random_state);

}  // namespace pexil
