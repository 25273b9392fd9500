// libFuzzer target: both readers on arbitrary bytes. A refusal is fine when it
// is one of the reader's two exception kinds; anything else is a crash:
// another exception kind, a sanitizer report, an allocation libFuzzer finds
// too large, or a loaded core that
//   - cannot be evaluated on rows without leaving its arrays, or
//   - writes bytes that do not load again to the same bytes.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <limits>
#include <optional>
#include <span>
#include <stdexcept>
#include <vector>

#include "core/byte_format.h"

namespace {

using pexil::PexilClassifierCore;
using pexil::PexilRegressorCore;

constexpr int32_t kRows = 4;
// Wider records cannot hold an inner node within libFuzzer's input sizes, and
// rows that wide would only slow the run down.
constexpr int32_t kMaxEvaluatedWidth = 1 << 16;
constexpr int32_t kMaxEvaluatedClasses = 1 << 12;

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "byte_format_fuzz: %s\n", what);
    std::abort();
}

// Rows that reach both children of most splits: signs, a tie at zero, NaN and
// infinities (which send a row right at every node).
std::vector<double> sample_rows(int32_t width) {
    static constexpr double kPattern[] = {0.0, -1.5, 0.5, std::numeric_limits<double>::quiet_NaN(),
                                          2.0, -0.0, std::numeric_limits<double>::infinity(), -1e300};
    std::vector<double> rows(static_cast<size_t>(kRows) * static_cast<size_t>(width));
    for (size_t i = 0; i < rows.size(); ++i) rows[i] = kPattern[i % std::size(kPattern)];
    return rows;
}

bool evaluable(int32_t width) { return width >= 0 && width <= kMaxEvaluatedWidth; }

// As prediction evaluates a fitted regressor: rows as wide as n_features_in.
void evaluate(const PexilRegressorCore& core) {
    const int32_t width = core.fitted ? core.n_features_in : core.model.n_features;
    if (!evaluable(width)) return;
    const std::vector<double> rows = sample_rows(width);
    if (core.model.raw_scores(rows.data(), kRows).size() != static_cast<size_t>(kRows)) fail("score count");
}

// As prediction evaluates a fitted classifier: the core's n_classes chooses the
// binary or the multi-class path, the record is evaluated with its own.
void evaluate(const PexilClassifierCore& core) {
    const int32_t width = core.fitted ? core.n_features_in : core.model.n_features;
    const int32_t k_classes = core.fitted ? core.n_classes : core.model.n_classes;
    if (!evaluable(width) || k_classes > kMaxEvaluatedClasses) return;
    const std::vector<double> rows = sample_rows(width);
    if (k_classes == 2) {
        if (core.model.binary_raw_scores(rows.data(), kRows).size() != static_cast<size_t>(kRows)) {
            fail("binary score count");
        }
    } else {
        const size_t expected = static_cast<size_t>(kRows) * static_cast<size_t>(std::max(core.model.n_classes, 0));
        if (core.model.multiclass_raw_scores(rows.data(), kRows).size() != expected) fail("multiclass score count");
    }
}

template <typename Core, typename ReadCore>
void check_reader(std::span<const uint8_t> input, ReadCore read_core) {
    std::optional<Core> core;
    try {
        core = read_core(input);
    } catch (const std::length_error&) {
        return;
    } catch (const std::runtime_error&) {
        return;
    }
    evaluate(*core);

    // Every field has a fixed width, so the rewrite is as long as the bytes
    // that were read, and whatever loaded once is written in canonical form.
    const std::vector<uint8_t> rewritten = pexil::to_bytes(*core);
    if (rewritten.size() > input.size()) fail("rewrite longer than the input");
    if (pexil::to_bytes(read_core(rewritten)) != rewritten) fail("rewrite does not load to the same bytes");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::span<const uint8_t> input(data, size);
    check_reader<PexilClassifierCore>(input, pexil::classifier_from_bytes);
    check_reader<PexilRegressorCore>(input, pexil::regressor_from_bytes);
    return 0;
}
