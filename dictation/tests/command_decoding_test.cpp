// The member rules that the dispatcher's tests (dispatcher_test.cpp) do not reach through
// `decodeCommand`: "deadline", numbers beyond the range of a double, and the helper's own pass
// over long strings, which must read every string as the library does.
#include "command_decoding.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <ostream>

namespace {

// Feeds whole command lines to decodeCommandMembers and compares the members it returns. The
// parameterised suite pairs each line with its expected members, or with none when the line must
// be dropped. The OwnStrings tests decode the same line with a second argument of 0, of SIZE_MAX
// and with the default, and require equal results, so the library's reading serves as the
// reference for the helper's own pass. This struct leaves out "cmd", which is "insert" in every
// line the suite expects to be accepted.
struct Members {
    std::optional<std::string> id;
    std::optional<std::string> text;
    std::optional<double> restoreMs;
    std::optional<double> deadline;
};

struct MemberCase {
    // Also becomes the test's name in GoogleTest, so it must be unique and use only letters,
    // digits and underscores.
    const char* name;
    std::string line;
    // An empty Members{} is a different expectation: the line is accepted, but none of these four
    // members is present in a usable form.
    std::optional<Members> expected; // none: the line is dropped
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// MemberCase. It keeps failure messages to the case's name instead of a dump of the object.
void PrintTo(const MemberCase& c, std::ostream* os) {
    *os << c.name;
}

// Holds no state; it only ties the parameter type to the test below.
class Members_ : public ::testing::TestWithParam<MemberCase> {};

TEST_P(Members_, AreReadWithTheirTypes) {
    const auto actual = decodeCommandMembers(GetParam().line);
    const auto& expected = GetParam().expected;
    // ASSERT, because the lines below dereference the result and must not run when only one side
    // has a value.
    ASSERT_EQ(actual.has_value(), expected.has_value());
    if (!expected) {
        return;
    }
    EXPECT_EQ(actual->cmd, std::optional<std::string>("insert"));
    EXPECT_EQ(actual->id, expected->id);
    EXPECT_EQ(actual->text, expected->text);
    EXPECT_EQ(actual->restoreMs, expected->restoreMs);
    // Compared exactly, and an absent member is not equal to 0.0, so a deadline of zero stays
    // distinct from no deadline.
    EXPECT_EQ(actual->deadline, expected->deadline);
}

// U+FFFD in UTF-8, which is what a lone surrogate escape decodes to.
const std::string replacement = "\xEF\xBF\xBD";
// 1 followed by 400 zeros, far above the largest double (about 1.8e308). It has no exponent, so
// the size must be recognised from the digits alone.
const std::string hugeInteger = "1" + std::string(400, '0');

// The last of several equal keys decides, even when it is ill-typed: with "restoreMs":250 followed
// by "restoreMs":"x", restoreMs ends up absent, while the deadline of 9 between them is kept. A
// number too large for a double likewise clears its member but not the line, whereas one too
// small, 1e-400, reads as 0. Tolerating the size must not loosen the grammar: a trailing comma, a
// leading zero or a number used as a key still drops the whole line.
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
        MemberCase{"deadline_boolean_is_absent", R"({"cmd":"insert","deadline":true})", Members{}},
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
        MemberCase{"out_of_range_in_an_unclosed_string", R"({"cmd":"insert","text":"a,1e400})",
                   std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// Each line decoded three ways: every string by the helper's own pass, the library alone, and
// as the helper runs. All three agree, and give `text` where one is expected.
TEST(OwnStrings, ReadEveryStringAsTheLibraryDoes) {
    struct Case {
        const char* what;
        std::string body;                // the JSON form of "text", between its quotation marks
        std::optional<std::string> text; // none: the line is invalid
    };
    const std::string plain(300, 'p');
    std::vector<Case> cases = {
        {"empty", "", ""},
        {"every short escape", R"(\"\\\/\b\f\n\r\t)", "\"\\/\b\f\n\r\t"},
        {"unicode escapes", R"(\u0041\u00e9\u20AC\ud83c\udf99)",
         "A\xC3\xA9\xE2\x82\xAC\xF0\x9F\x8E\x99"},
        {"escaped NUL", R"(a\u0000b)", std::string("a\0b", 3)},
        {"lone surrogates", R"(\ud800 \udfff)", replacement + " " + replacement},
        {"a high surrogate then a non-surrogate", R"(\ud83c\u0041)", replacement + "A"},
        {"escaped backslashes before a quotation mark", R"(\\\\\")", "\\\\\""},
        {"DEL is no control character", "\x7F", "\x7F"},
        {"UTF-8", "caf\xC3\xA9 \xF0\x9F\x8E\x99", "caf\xC3\xA9 \xF0\x9F\x8E\x99"},
        {"unknown escape", R"(\x41)", std::nullopt},
        {"escaped apostrophe", R"(\')", std::nullopt},
        {"short unicode escape", R"(\u12)", std::nullopt},
        {"unicode escape that is not hex", R"(\u12G4)", std::nullopt},
        {"raw tab", "a\tb", std::nullopt},
        {"raw line feed", "a\nb", std::nullopt},
        {"raw unit separator", "a\x1F", std::nullopt},
        {"overlong", "\xC0\xAF", std::nullopt},
        {"encoded surrogate", "\xED\xA0\x80", std::nullopt},
        {"past U+10FFFF", "\xF4\x90\x80\x80", std::nullopt},
        {"cut short before the quotation mark", "\xE2\x82", std::nullopt},
        {"stray continuation byte", "a\x80", std::nullopt},
        {"backslash escaping the closing quotation mark", "abc\\", std::nullopt},
    };
    // Long bodies with the awkward byte at every place of an eight-byte word, and at the end.
    const std::pair<std::string, std::optional<std::string>> awkward[] = {
        {R"(\n)", "\n"},        {"\xC3\xA9", "\xC3\xA9"}, {"\x01", std::nullopt},
        {"\xFF", std::nullopt}, {R"(\")", "\""},          {R"(\u00e9)", "\xC3\xA9"}};
    // Six forms at ten places, each put last and then first, add 120 cases.
    for (const auto& [form, decoded] : awkward) {
        // The prefix runs from 291 to 300 bytes. Modulo 8 that is 3, 4, 5, 6, 7, 0, 1, 2, 3, 4, so
        // every place in a word comes up at least once.
        for (std::size_t at = 0; at <= 9; ++at) {
            const std::size_t before = plain.size() - 9 + at;
            // The valid forms expect the prefix followed by the decoded character; an invalid form
            // spoils the whole line, however much good text precedes it.
            cases.push_back({"long", plain.substr(0, before) + form,
                             decoded
                                 ? std::optional<std::string>(plain.substr(0, before) + *decoded)
                                 : std::nullopt});
            // Here the awkward form comes first and the plain run after it varies in length, so
            // the closing quotation mark moves through the places of a word instead.
            cases.push_back({"long, awkward first", form + plain.substr(0, before),
                             decoded
                                 ? std::optional<std::string>(*decoded + plain.substr(0, before))
                                 : std::nullopt});
        }
    }
    for (const auto& c : cases) {
        // Many cases share the name "long", so the body is added to tell them apart, printed with
        // its control bytes escaped.
        SCOPED_TRACE(std::string(c.what) + ": " + testing::PrintToString(c.body));
        // The body goes in unescaped, as it is already JSON. The "id" after it shows that reading
        // resumes at the right byte once the string has ended.
        const std::string line = R"({"cmd":"insert","text":")" + c.body + R"(","id":"i"})";
        const auto own = decodeCommandMembers(line, 0);
        // Compares whole results, so for an invalid body both ways must reject the line.
        EXPECT_EQ(own, decodeCommandMembers(line, SIZE_MAX));
        EXPECT_EQ(own, decodeCommandMembers(line));
        // Agreement alone would not notice all three ways being wrong together, so the result is
        // also held against the table. A mismatch here ends the whole test, not just this case.
        ASSERT_EQ(own.has_value(), c.text.has_value());
        if (own) {
            EXPECT_EQ(own->text, c.text);
            EXPECT_EQ(own->id, std::optional<std::string>("i"));
        }
    }
}

// The strings the helper decodes itself keep their places among the line's strings: keys,
// values, nested ones and duplicates.
TEST(OwnStrings, KeepTheirPlacesAmongTheLinesStrings) {
    const std::string longText(500, 't');
    const std::string longKey(400, 'k');
    // Long strings stand as a value, a key, an array element and a nested key, and before or after
    // a short duplicate of "text". A string put back in the wrong place would show up as a changed
    // member. The last two lines are picked out by index below, so a line inserted before them
    // shifts those checks.
    const std::string lines[] = {
        R"({"cmd":"insert","text":")" + longText + R"(","id":"a"})",
        R"({")" + longKey + R"(":"x","cmd":"insert","text":")" + longText + R"("})",
        R"({"cmd":"insert","x":[")" + longText + R"(",{")" + longKey + R"(":"y"}],"text":"s"})",
        R"({"cmd":"insert","text":")" + longText + R"(","text":"short"})",
        R"({"cmd":"insert","text":"short","text":")" + longText + R"("})",
        R"({"cmd":"insert","text":")" + longText + R"(","restoreMs":1e400,"id":")" + longKey +
            R"("})",
        R"({"cmd":"insert","text":")" + longText + R"("} ")" + longText + R"(")",
    };
    for (const auto& line : lines) {
        // The first 80 characters are enough to show the line's shape without printing hundreds of
        // filler letters.
        SCOPED_TRACE(line.substr(0, 80));
        // The library alone sets the expected result, which the helper's own pass and the default
        // must both match.
        const auto expected = decodeCommandMembers(line, SIZE_MAX);
        EXPECT_EQ(decodeCommandMembers(line, 0), expected);
        EXPECT_EQ(decodeCommandMembers(line), expected);
    }
    // Checks real values as well as agreement, on the line that has a long text, a number out of
    // range and then a long id: the number is dropped, and the id after it must still be read in
    // full.
    const auto members = decodeCommandMembers(lines[5]);
    ASSERT_TRUE(members);
    EXPECT_EQ(members->text, longText);
    EXPECT_EQ(members->id, longKey);
    EXPECT_FALSE(members->restoreMs);
    EXPECT_FALSE(decodeCommandMembers(lines[6])); // a second value after the object
}

} // namespace
