#include "core/hyper_params.h"

#include <stdexcept>

namespace pexil {

namespace {

struct SplitModeName {
    SplitMode mode;
    std::string_view name;
};

constexpr SplitModeName kSplitModeNames[] = {
    {SplitMode::sefr_only, "sefr_only"},
    {SplitMode::axis_fallback, "axis_fallback"},
    {SplitMode::hybrid_sampled, "hybrid_sampled"},
    {SplitMode::hybrid, "hybrid"},
};

}  // namespace

SplitMode parse_split_mode(std::string_view text) {
    for (const SplitModeName& entry : kSplitModeNames) {
        if (entry.name == text) return entry.mode;
    }
    throw std::invalid_argument(
        "split_mode must be one of sefr_only, axis_fallback, hybrid_sampled, hybrid");
}

std::string split_mode_name(int32_t code) {
    for (const SplitModeName& entry : kSplitModeNames) {
        if (static_cast<int32_t>(entry.mode) == code) return std::string(entry.name);
    }
    return "hybrid_sampled";
}

HyperParams make_hyper_params(int32_t n_estimators, double learning_rate, int32_t max_depth,
                              int32_t min_samples_leaf, int32_t min_samples_split,
                              double subsample, std::string_view split_mode,
                              double reg_lambda, int32_t random_state) {
    HyperParams params;
    params.n_estimators = n_estimators;
    params.learning_rate = learning_rate;
    params.max_depth = max_depth;
    params.min_samples_leaf = min_samples_leaf;
    params.min_samples_split = min_samples_split;
    params.subsample = subsample;
    params.split_mode = parse_split_mode(split_mode);
    params.reg_lambda = reg_lambda;
    params.random_state = random_state;
    return params;
}

}  // namespace pexil
