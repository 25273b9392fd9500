#include "core/hyper_params.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace pexil {
namespace {

TEST(SplitModeText, EachNameParsesToItsCodeAndBack) {
    const struct {
        const char* name;
        SplitMode mode;
    } table[] = {{"sefr_only", SplitMode::sefr_only},
                 {"axis_fallback", SplitMode::axis_fallback},
                 {"hybrid_sampled", SplitMode::hybrid_sampled},
                 {"hybrid", SplitMode::hybrid}};
    for (const auto& row : table) {
        EXPECT_EQ(parse_split_mode(row.name), row.mode) << row.name;
        EXPECT_EQ(split_mode_name(static_cast<int32_t>(row.mode)), row.name);
    }
}

TEST(SplitModeText, UnknownCodesNameHybridSampled) {
    for (int32_t code : {7, -1, 4, 2147483647}) EXPECT_EQ(split_mode_name(code), "hybrid_sampled");
}

TEST(SplitModeText, OnlyExactTextsParse) {
    for (const char* text : {"Hybrid", "hybrid ", "sefr", "", "hybrid_", "HYBRID_SAMPLED"}) {
        try {
            parse_split_mode(text);
            ADD_FAILURE() << "accepted '" << text << "'";
        } catch (const std::invalid_argument& error) {
            EXPECT_STREQ(error.what(),
                         "split_mode must be one of sefr_only, axis_fallback, hybrid_sampled, hybrid");
        }
    }
    // An embedded NUL must not let a prefix match.
    EXPECT_THROW(parse_split_mode(std::string_view("hybrid\0x", 8)), std::invalid_argument);
}

}  // namespace
}  // namespace pexil
