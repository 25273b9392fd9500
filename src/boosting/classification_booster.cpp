/*
 * Fits a classifier by repeatedly turning class labels into residuals, growing trees on them and
 * adding the trees' output back into running scores. The entry point at the bottom checks the
 * validation labels, bundles data, random stream and stop rules into one context, and hands it to
 * the two-class or the many-class loop. Both loops keep training and validation scores up to date
 * tree by tree, so no round replays earlier trees. The row sample and the trees draw from the same
 * stream, so the order of those calls affects the fitted model.
 */
#include "boosting/classification_booster.h"

#include <cmath>
#include <stdexcept>

#include "boosting/random_stream.h"
#include "boosting/round_history.h"
#include "boosting/stop_tracker.h"
#include "core/probability.h"
#include "learner/grow_tree.h"

namespace pexil {

namespace {

// Guards two later uses of the labels: the softmax loss indexes a K-long buffer with them, and the
// mean loss divides by the number of rows whose class was seen.
void check_validation_labels(const ValidationSet<int64_t>& validation, int32_t n_classes) {
    bool any_seen_class = false;
    for (int32_t j = 0; j < validation.features.n_rows; ++j) {
        const int64_t label = validation.targets[j];
        // Only the upper bound is an error here. With three classes, labels {-1, 2} pass, {3}
        // throws at once, and {-1, -1} gets through the loop but is refused after it.
        if (label >= n_classes) {
            throw std::invalid_argument("validation labels must be less than the number of classes");
        }
        if (label >= 0) any_seen_class = true;
    }
    if (!any_seen_class) {
        throw std::invalid_argument("validation set has no rows with a class seen in training");
    }
}

// What every round shares: the data, the stream and the stop rules.
struct BoostingContext {
    // The reference members and the label pointer refer to objects owned by boost_classifier or
    // its caller, so a context must not outlive that call.
    const FeatureMatrix& X;
    const int64_t* y_idx;
    const std::vector<double>& weights;
    const std::optional<ValidationSet<int64_t>>& validation;
    // True only for a present, non-empty validation set; the loops test it before they dereference
    // the optional.
    bool validating;
    const HyperParams& params;
    // The stream and the tracker stay mutable through a const context, because constness of the
    // struct does not reach what its references refer to.
    RandomStream& stream;
    StopTracker& tracker;
    const FitHooks& hooks;
};

// Residuals and probabilities hold one entry per training row, not per sampled row; the sample
// lists which rows the tree is grown from.
Tree grow_class_tree(const BoostingContext& context, const std::vector<double>& residuals,
                     const std::vector<double>& probabilities, const std::vector<int32_t>& sample) {
    const HyperParams& params = context.params;
    return grow_tree(context.X.data, context.X.n_rows, context.X.n_features, residuals.data(),
                     probabilities.data(), context.weights.data(), sample, params.max_depth,
                     params.min_samples_leaf, params.min_samples_split, /*regression=*/false,
                     params.split_mode, params.reg_lambda, context.stream);
}

// Mean over validation rows with a seen class of -log p(true class); rows
// with a negative index are skipped and not counted.
template <typename LossOfRow>
double mean_validation_loss(const ValidationSet<int64_t>& validation, LossOfRow loss_of_row) {
    double total = 0.0;
    int64_t counted = 0;
    for (int32_t j = 0; j < validation.features.n_rows; ++j) {
        if (validation.targets[j] < 0) continue;
        total = total + loss_of_row(j, validation.targets[j]);
        ++counted;
    }
    // The count is above zero because check_validation_labels required a seen class. Targets {1,
    // -1, 0} with losses 0.2 and 0.4 on the counted rows give 0.6 / 2 = 0.3.
    return total / static_cast<double>(counted);
}

// Keeps one score per row, the log-odds of class 1, and uses the labels 0 and 1 directly as
// numeric targets. A single-class fit also comes through here, with every label 0.
void boost_two_classes(ClassifierModel& model, const BoostingContext& context) {
    const FeatureMatrix& X = context.X;
    const size_t n = static_cast<size_t>(X.n_rows);
    const double learning_rate = context.params.learning_rate;

    double positive_weight = 0.0;
    double weight_sum = 0.0;
    for (size_t i = 0; i < n; ++i) {
        positive_weight = positive_weight + context.weights[i] * static_cast<double>(context.y_idx[i]);
    }
    for (size_t i = 0; i < n; ++i) weight_sum = weight_sum + context.weights[i];
    // The small addend avoids 0 / 0 when all weights are zero, and the clip keeps the log-odds
    // finite when one class holds all the weight. Unit weights with labels {1, 0, 0, 0} give p0 =
    // 0.25 and a starting score of log(1/3), about -1.10.
    const double p0 = clip_probability(positive_weight / (weight_sum + 1e-15));
    model.init_scores = {std::log(p0 / (1.0 - p0))};
    reserve_trees(model.trees, context.params.n_estimators, 1);

    std::vector<double> scores(n, model.init_scores[0]);
    std::vector<double> validation_scores(
        context.validating ? static_cast<size_t>(context.validation->features.n_rows) : 0,
        model.init_scores[0]);
    std::vector<double> probabilities(n);
    std::vector<double> residuals(n);

    for (int32_t round = 1; round <= context.params.n_estimators; ++round) {
        // Asked before the round does any work. A stop leaves by exception, so the caller receives
        // no partial model.
        stop_if_requested(context.hooks);
        // Probabilities are rebuilt from the current scores, so each tree fits what the earlier
        // ones left over. A row of class 1 at score 0 has probability 0.5 and residual 0.5.
        for (size_t i = 0; i < n; ++i) {
            probabilities[i] = sigmoid_clipped(scores[i]);
            residuals[i] = static_cast<double>(context.y_idx[i]) - probabilities[i];
        }
        // Drawn before the tree is grown, since both advance the stream; swapping them would
        // change the results for a given seed.
        const std::vector<int32_t> sample = draw_row_sample(X.n_rows, context.params.subsample, context.stream);
        model.trees.push_back(grow_class_tree(context, residuals, probabilities, sample));
        // This reference is taken after the push and used only within this round, before another
        // push could move the vector's elements.
        const Tree& tree = model.trees.back();
        // Every training row's score is updated, including rows left out of the sample, because
        // the next residuals are computed for all of them.
        tree.accumulate(X.data, X.n_rows, X.n_features, learning_rate, scores.data(), 1);

        bool stop = false;
        RoundReport report{round, false, 0.0};
        if (context.validating) {
            const ValidationSet<int64_t>& validation = *context.validation;
            tree.accumulate(validation.features.data, validation.features.n_rows, X.n_features,
                            learning_rate, validation_scores.data(), 1);
            report.has_validation_loss = true;
            report.validation_loss = mean_validation_loss(validation, [&](int32_t j, int64_t label) {
                const double q = sigmoid_clipped(validation_scores[static_cast<size_t>(j)]);
                // Testing for 1 is enough: skipped rows never reach this lambda, and the label
                // check leaves only 0 and 1 in a two-class fit.
                return label == 1 ? -std::log(q) : -std::log(1.0 - q);
            });
            stop = context.tracker.record_loss(report.validation_loss, round);
        } else {
            stop = context.tracker.time_exceeded();
        }
        // Reported before the break, so the caller also hears about the round that ends the fit.
        report_round(context.hooks, report);
        if (stop) break;
    }
    finish_rounds(model, context.tracker, 1);
}

// Grows K trees per round, pushed in class order, so the tree for class c of zero-based round r
// sits at index r * K + c while the loop runs.
void boost_many_classes(ClassifierModel& model, const BoostingContext& context) {
    const FeatureMatrix& X = context.X;
    const size_t n = static_cast<size_t>(X.n_rows);
    const int32_t k_classes = model.n_classes;
    const size_t k = static_cast<size_t>(k_classes);

    std::vector<double> class_weight(k, 0.0);
    double weight_sum = 0.0;
    for (size_t i = 0; i < n; ++i) {
        const size_t label = static_cast<size_t>(context.y_idx[i]);
        class_weight[label] = class_weight[label] + context.weights[i];
    }
    for (size_t i = 0; i < n; ++i) weight_sum = weight_sum + context.weights[i];
    model.init_scores.resize(k);
    for (size_t c = 0; c < k; ++c) {
        // Clipping gives a class without any weight a finite score instead of log(0). Class
        // weights {2, 1, 1} start at log 0.5, log 0.25 and log 0.25.
        model.init_scores[c] = std::log(clip_probability(class_weight[c] / (weight_sum + 1e-15)));
    }
    // Both operands are cast first, since integer division would give 0. For K = 3 the scale is
    // 2/3, so a learning rate of 0.3 becomes a factor of 0.2.
    model.class_scale = static_cast<double>(k_classes - 1) / static_cast<double>(k_classes);
    reserve_trees(model.trees, context.params.n_estimators, k_classes);
    // The two factors are multiplied once, as prediction does.
    const double factor = context.params.learning_rate * model.class_scale;

    // Scores and probabilities are row-major, K per row.
    std::vector<double> scores(n * k);
    for (size_t i = 0; i < n; ++i) std::copy(model.init_scores.begin(), model.init_scores.end(), scores.begin() + i * k);
    const size_t n_validation = context.validating ? static_cast<size_t>(context.validation->features.n_rows) : 0;
    std::vector<double> validation_scores(n_validation * k);
    for (size_t j = 0; j < n_validation; ++j) {
        std::copy(model.init_scores.begin(), model.init_scores.end(), validation_scores.begin() + j * k);
    }
    std::vector<double> probabilities(n * k);
    std::vector<double> class_probability(n);
    std::vector<double> residuals(n);
    std::vector<double> validation_probabilities(k);

    for (int32_t round = 1; round <= context.params.n_estimators; ++round) {
        // Every class of the round works from the probabilities at its start.
        for (size_t i = 0; i < n; ++i) softmax_clipped(scores.data() + i * k, k_classes, probabilities.data() + i * k);
        // One sample serves all K trees of the round, so the classes are fitted to the same rows.
        const std::vector<int32_t> sample = draw_row_sample(X.n_rows, context.params.subsample, context.stream);
        for (size_t c = 0; c < k; ++c) {
            stop_if_requested(context.hooks);
            for (size_t i = 0; i < n; ++i) {
                // Gathers class c from the row-major table into a contiguous column, the
                // one-value-per-row layout grow_class_tree passes on.
                class_probability[i] = probabilities[i * k + c];
                const double target = static_cast<size_t>(context.y_idx[i]) == c ? 1.0 : 0.0;
                residuals[i] = target - class_probability[i];
            }
            model.trees.push_back(grow_class_tree(context, residuals, class_probability, sample));
            const Tree& tree = model.trees.back();
            // Starting at c with stride k touches only this class's scores. The change does not
            // leak into the round's remaining classes, because the probabilities are not refilled
            // until the next round.
            tree.accumulate(X.data, X.n_rows, X.n_features, factor, scores.data() + c, k);
            if (context.validating) {
                const FeatureMatrix& X_val = context.validation->features;
                tree.accumulate(X_val.data, X_val.n_rows, X.n_features, factor,
                                validation_scores.data() + c, k);
            }
        }

        bool stop = false;
        RoundReport report{round, false, 0.0};
        if (context.validating) {
            // The clipped probabilities are renormalised for the loss only.
            report.has_validation_loss = true;
            report.validation_loss = mean_validation_loss(*context.validation, [&](int32_t j, int64_t label) {
                // The K-long buffer is overwritten for each validation row, so its values hold
                // only until the next call.
                softmax_clipped(validation_scores.data() + static_cast<size_t>(j) * k, k_classes,
                                validation_probabilities.data());
                double total = 0.0;
                for (size_t c = 0; c < k; ++c) total = total + validation_probabilities[c];
                return -std::log(validation_probabilities[static_cast<size_t>(label)] / total);
            });
            stop = context.tracker.record_loss(report.validation_loss, round);
        } else {
            stop = context.tracker.time_exceeded();
        }
        report_round(context.hooks, report);
        // Leaving only here, after the class loop, keeps the tree count a whole multiple of K.
        if (stop) break;
    }
    finish_rounds(model, context.tracker, k_classes);
}

}  // namespace

ClassifierModel boost_classifier(const FeatureMatrix& X, const int64_t* y_idx,
                                 const std::vector<double>& weights, int32_t n_classes,
                                 const std::optional<ValidationSet<int64_t>>& validation,
                                 const FitControls& controls, const HyperParams& params) {
    // An empty validation set is treated like an absent one, so its labels are not checked and no
    // loss is reported.
    const bool validating = validation.has_value() && validation->active();
    if (validating) check_validation_labels(*validation, n_classes);
    StopTracker tracker(controls.early_stopping_rounds, controls.time_limit);

    ClassifierModel model;
    model.n_features = X.n_features;
    model.n_classes = n_classes;
    model.learning_rate = params.learning_rate;
    // Two classes need only one tree per round, as one log-odds score determines both
    // probabilities; three classes take three.
    model.multiclass = n_classes > 2;
    model.trees_per_round = model.multiclass ? n_classes : 1;

    // Seeded once per fit, so later rounds continue the sequence instead of repeating the first
    // round's draws.
    RandomStream stream(params.random_state);
    const BoostingContext context{X,      y_idx,  weights, validation,     validating,
                                  params, stream, tracker, controls.hooks};
    if (model.multiclass) {
        boost_many_classes(model, context);
    } else {
        boost_two_classes(model, context);
    }
    return model;
}

}  // namespace pexil
