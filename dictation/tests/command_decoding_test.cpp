// The member rules that the dispatcher's tests (dispatcher_test.cpp) do not reach through
// `decodeCommand`: "deadline", and numbers beyond the range of a double.
#include "command_decoding.h"

#include <gtest/gtest.h>

#include <cmath>
#include <ostream>

namespace {

struct Members {
    std::optional<std::string> id;
    std::optional<std::string> text;
    std::optional<double> restoreMs;
    std::optional<double> deadline;
};

struct MemberCase {
    const char* name;
    std::string line;
    std::optional<Members> expected; // none: the line is dropped
};

void PrintTo(const MemberCase& c, std::ostream* os) {
    *os << c.name;
}

class Members_ : public ::testing::TestWithParam<MemberCase> {};

TEST_P(Members_, AreReadWithTheirTypes) {
    const auto actual = decodeCommandMembers(GetParam().line);
    const auto& expected = GetParam().expected;
    ASSERT_EQ(actual.has_value(), expected.has_value());
    if (!expected) {
        return;
    }
    EXPECT_EQ(actual->cmd, std::optional<std::string>("insert"));
    EXPECT_EQ(actual->id, expected->id);
    EXPECT_EQ(actual->text, expected->text);
    EXPECT_EQ(actual->restoreMs, expected->restoreMs);
    EXPECT_EQ(actual->deadline, expected->deadline);
}

const std::string replacement = "\xEF\xBF\xBD";
const std::string hugeInteger = "1" + std::string(400, '0');

INSTANTIATE_TEST_SUITE_P(
    Cases, Members_,
    ::testing::Values(
        MemberCase{"deadline_integer", R"({"cmd":"insert","deadline":1766100000000})",
                   Members{{}, {}, {}, 1766100000000.0}},
        MemberCase{"deadline_fraction", R"({"cmd":"insert","deadline":1766100000000.5})",
                   Members{{}, {}, {}, 1766100000000.5}},
        MemberCase{"deadline_exponent", R"({"cmd":"insert","deadline":1.7661e12})",
                   Members{{}, {}, {}, 1.7661e12}},
        MemberCase{"deadline_past_and_zero", R"({"cmd":"insert","deadline":0})",
                   Members{{}, {}, {}, 0.0}},
        MemberCase{"deadline_string_is_absent", R"({"cmd":"insert","deadline":"1766100000000"})",
                   Members{}},
        MemberCase{"deadline_null_is_absent", R"({"cmd":"insert","deadline":null})", Members{}},
        MemberCase{"deadline_boolean_is_absent", R"({"cmd":"insert","deadline":true})",
                   Members{}},
        MemberCase{"deadline_last_ill_typed", R"({"cmd":"insert","deadline":5,"deadline":[5]})",
                   Members{}},
        MemberCase{"deadline_and_restore_apart",
                   R"({"cmd":"insert","restoreMs":250,"deadline":9,"restoreMs":"x"})",
                   Members{{}, {}, {}, 9.0}},
        MemberCase{"nested_deadline_is_no_member", R"({"cmd":"insert","x":{"deadline":9}})",
                   Members{}},
        // A number beyond a double is an ill-typed member: the line still counts, so a host
        // waiting for the reply to "r" gets one.
        MemberCase{"restore_out_of_range", R"({"cmd":"insert","id":"r","restoreMs":1e400})",
                   Members{"r", {}, {}, {}}},
        MemberCase{"deadline_out_of_range_negative",
                   R"({"cmd":"insert","id":"r","deadline":-1e400,"text":"t"})",
                   Members{"r", "t", {}, {}}},
        MemberCase{"out_of_range_clears_an_earlier_member",
                   R"({"cmd":"insert","restoreMs":250,"restoreMs":1E+400})", Members{}},
        MemberCase{"huge_integer", R"({"cmd":"insert","id":"r","deadline":)" + hugeInteger + "}",
                   Members{"r", {}, {}, {}}},
        MemberCase{"out_of_range_in_another_member",
                   R"({"cmd":"insert","seq":1e400,"restoreMs":5})", Members{{}, {}, 5.0, {}}},
        MemberCase{"out_of_range_nested_twice",
                   R"({"cmd":"insert","x":[1e400, {"y":-2e999}],"id":"n"})",
                   Members{"n", {}, {}, {}}},
        MemberCase{"out_of_range_with_blanks_around",
                   "{\"cmd\":\"insert\",\"restoreMs\":\t1e400 ,\"id\":\"b\"}",
                   Members{"b", {}, {}, {}}},
        MemberCase{"out_of_range_after_a_lone_surrogate",
                   R"({"cmd":"insert","text":"\ud800","restoreMs":1e400})",
                   Members{{}, replacement, {}, {}}},
        MemberCase{"the_same_text_in_a_string_is_text",
                   R"({"cmd":"insert","text":"1e400 \"1e400\" \\","restoreMs":1e2})",
                   Members{{}, "1e400 \"1e400\" \\", 100.0, {}}},
        MemberCase{"underflow_is_in_range", R"({"cmd":"insert","restoreMs":1e-400})",
                   Members{{}, {}, 0.0, {}}},
        // What was invalid for another reason stays invalid.
        MemberCase{"out_of_range_then_trailing_comma", R"({"cmd":"insert","restoreMs":1e400,})",
                   std::nullopt},
        MemberCase{"out_of_range_then_garbage", R"({"cmd":"insert","restoreMs":1e400 x})",
                   std::nullopt},
        MemberCase{"out_of_range_glued_to_a_value", R"({"cmd":"insert","restoreMs":1e400true})",
                   std::nullopt},
        MemberCase{"out_of_range_with_a_leading_zero", R"({"cmd":"insert","restoreMs":01e400})",
                   std::nullopt},
        MemberCase{"out_of_range_as_a_key", R"({"cmd":"insert",1e400:1})", std::nullopt},
        MemberCase{"out_of_range_at_the_top", "1e400", std::nullopt},
        MemberCase{"out_of_range_in_an_unclosed_string",
                   R"({"cmd":"insert","text":"a,1e400})", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
