/*
 * Checks line decoding and command handling apart from each other. The decoding half is a table:
 * each row pairs one input line with the command it must yield, or with nothing when the line is
 * to be dropped, and one parameterised test compares the two kind by kind. The handling half sends
 * lines through the dispatcher on top of the fake desktop, then reads the replies back from the
 * fake's recorded output. That half relies on process-wide trigger state and on the fake's shared
 * world, so both are set up afresh before each test.
 */
#include "command_decoding.h"
#include "dispatcher.h"
#include "fake_desktop.h"
#include "protocol.h"
#include "trigger.h"

#include <gtest/gtest.h>

namespace {

struct DecodeCase {
    // Becomes the suffix of the generated test's name, so it must be unique in the table and hold
    // just letters, digits and underscores, as GoogleTest requires.
    const char* name;
    std::string line;
    // Without a value the line must be dropped; an insert with a bad text is not such a case, as
    // it decodes to InvalidInsert.
    std::optional<Command> expected;
};

// The default id is an empty string, which is also what the table expects when a line's id is
// missing or not a string.
Command frontmost(std::string id = "") {
    return FrontmostCommand{std::move(id)};
}
Command watchKey(std::string key) {
    return WatchCommand{std::move(key)};
}
// Built for an insert whose text is missing or ill-typed. The id is kept, so rows can check that
// it survives the rejection of the text.
Command invalidInsert(std::string id = "") {
    return InvalidInsert{std::move(id)};
}
Command insertWith(double restoreAfter, std::string text = "", std::string id = "",
                   std::optional<std::string> expect = std::nullopt,
                   std::optional<double> deadline = std::nullopt) {
    return InsertRequest{std::move(id), std::move(text), restoreAfter, std::move(expect), deadline};
}

// The UTF-8 form of U+FFFD. It is a std::string and not a literal so that rows can join it with +
// to literals on either side, as in "x" + replacement + "y".
const std::string replacement = "\xEF\xBF\xBD";

// A frontmost command with `arrays` arrays nested inside it; the object is one level more.
std::string nestedLine(int arrays) {
    // With arrays = 2 the line ends in "pad":[[]]} and is three levels deep, counting the object.
    // That is why the deepest accepted row passes maxCommandDepth - 1 and the first rejected one
    // passes maxCommandDepth.
    return R"({"cmd":"frontmost","id":"x","pad":)" + std::string(arrays, '[') +
           std::string(arrays, ']') + "}";
}

// The integer is too large for 64 bits (the unsigned maximum is about 1.8e19) and stands before
// the nesting, so a parser meets the number first and the 60000 open brackets after it. Swapping
// the two members would no longer test that order.
std::string crashLine() {
    return R"({"cmd":"frontmost","id":"x","n":100000000000000000000,"pad":)" +
           std::string(60000, '[') + std::string(60000, ']') + "}";
}

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// DecodeCase. Failure messages then show the row's name where they would otherwise dump the bytes
// of the struct.
void PrintTo(const DecodeCase& c, std::ostream* os) {
    *os << c.name;
}

class Decode : public ::testing::TestWithParam<DecodeCase> {};

// Compares in three stages: whether there is a command, which kind it is, and then the fields of
// that kind. The first two use ASSERT because the later stages read through the optional and the
// variant and would make no sense after a mismatch.
TEST_P(Decode, TakesArgumentsWithTheirDefaults) {
    const auto actual = decodeCommand(GetParam().line);
    const auto& expected = GetParam().expected;
    ASSERT_EQ(actual.has_value(), expected.has_value());
    // Both sides are known to be empty here, so the row has passed and there is nothing to
    // dereference.
    if (!expected) {
        return;
    }
    // The std::get calls below throw when the variant holds another alternative, so the kinds must
    // agree before a field is read.
    ASSERT_EQ(actual->index(), expected->index()) << "another command";
    // The branch is chosen by the expected command. UnwatchCommand has no branch, since the equal
    // index above is all there is to compare; a new command with fields needs a branch here, or
    // its fields go unchecked.
    if (const auto* want = std::get_if<InsertRequest>(&*expected)) {
        const auto& request = std::get<InsertRequest>(*actual);
        EXPECT_EQ(request.id, want->id);
        EXPECT_EQ(request.text, want->text);
        // Compares with a tolerance of a few units in the last place, as the value comes from a
        // division or multiplication: 12.5 ms need not give exactly the literal 0.0125.
        EXPECT_DOUBLE_EQ(request.restoreAfter, want->restoreAfter);
        // Comparing the optionals themselves keeps absent and empty apart: nullopt does not equal
        // an optional holding "". The rows expect_empty_is_present and expect_number_is_absent
        // depend on this.
        EXPECT_EQ(request.expectBundleId, want->expectBundleId);
        EXPECT_EQ(request.deadline, want->deadline);
    } else if (const auto* want = std::get_if<WatchCommand>(&*expected)) {
        EXPECT_EQ(std::get<WatchCommand>(*actual).key, want->key);
    } else if (const auto* want = std::get_if<InvalidInsert>(&*expected)) {
        EXPECT_EQ(std::get<InvalidInsert>(*actual).id, want->id);
    } else if (const auto* want = std::get_if<FrontmostCommand>(&*expected)) {
        EXPECT_EQ(std::get<FrontmostCommand>(*actual).id, want->id);
    }
}

// Each row becomes a test named after its first member by the lambda at the end. Rows with an
// ill-typed member differ in outcome by member: a bad cmd drops the line, a bad text gives
// InvalidInsert, and a bad id, key or restoreMs falls back to its default while the command goes
// ahead.
INSTANTIATE_TEST_SUITE_P(
    Lines, Decode,
    ::testing::Values(
        // Not one JSON object with a string "cmd": dropped.
        DecodeCase{"empty", "", std::nullopt}, DecodeCase{"blanks", "   \t ", std::nullopt},
        DecodeCase{"bare_string", R"("watch")", std::nullopt},
        DecodeCase{"number", "5", std::nullopt}, DecodeCase{"null", "null", std::nullopt},
        DecodeCase{"array", R"([{"cmd":"frontmost"}])", std::nullopt},
        DecodeCase{"cmd_number", R"({"cmd":5})", std::nullopt},
        DecodeCase{"no_cmd", R"({"id":""})", std::nullopt},
        DecodeCase{"cmd_null", R"({"cmd":null})", std::nullopt},
        DecodeCase{"unknown_cmd", R"({"cmd":"paste"})", std::nullopt},
        DecodeCase{"upper_case_cmd_name", R"({"cmd":"WATCH"})", std::nullopt},
        DecodeCase{"capitalised_cmd_name", R"({"cmd":"Frontmost"})", std::nullopt},
        DecodeCase{"upper_case_cmd_key", R"({"CMD":"frontmost"})", std::nullopt},
        DecodeCase{"two_objects", R"({"cmd":"frontmost"}{"cmd":"frontmost"})", std::nullopt},
        DecodeCase{"trailing_comma", R"({"cmd":"frontmost",})", std::nullopt},
        DecodeCase{"trailing_garbage", R"({"cmd":"frontmost"} x)", std::nullopt},
        DecodeCase{"comment", R"({"cmd":"frontmost"} // now)", std::nullopt},
        DecodeCase{"first_line_of_pretty_print", "{", std::nullopt},
        DecodeCase{"middle_line_of_pretty_print", R"(  "cmd": "frontmost")", std::nullopt},
        // Commands and their defaults.
        DecodeCase{"blanks_around", " \t{\"cmd\":\"frontmost\"}  ", frontmost()},
        DecodeCase{"frontmost_id", R"({"cmd":"frontmost","id":"r1"})", frontmost("r1")},
        DecodeCase{"frontmost_numeric_id", R"({"cmd":"frontmost","id":12})", frontmost()},
        DecodeCase{"unwatch", R"({"cmd":"unwatch","id":"u"})", UnwatchCommand{}},
        DecodeCase{"watch_default", R"({"cmd":"watch"})", watchKey("rightOption")},
        DecodeCase{"watch_number_key", R"({"cmd":"watch","key":7})", watchKey("rightOption")},
        DecodeCase{"watch_null_key", R"({"cmd":"watch","key":null})", watchKey("rightOption")},
        DecodeCase{"watch_fn", R"({"cmd":"watch","key":"fn"})", watchKey("fn")},
        DecodeCase{"watch_empty_key", R"({"cmd":"watch","key":""})", watchKey("")},
        DecodeCase{"watch_ignores_text", R"({"cmd":"watch","key":"fn","text":"x"})",
                   watchKey("fn")},
        DecodeCase{"insert_defaults", R"({"cmd":"insert","text":""})", insertWith(0.4)},
        DecodeCase{
            "insert_all",
            R"({"cmd":"insert","id":"r1","text":"hi","restoreMs":250,"expectBundleId":"com.x",)"
            R"("deadline":1766100000000})",
            insertWith(0.25, "hi", "r1", "com.x", 1766100000000)},
        DecodeCase{"restore_zero", R"({"cmd":"insert","text":"","restoreMs":0})", insertWith(0)},
        DecodeCase{"restore_fraction", R"({"cmd":"insert","text":"","restoreMs":12.5})",
                   insertWith(0.0125)},
        DecodeCase{"restore_negative", R"({"cmd":"insert","text":"","restoreMs":-30})",
                   insertWith(-0.03)},
        DecodeCase{"restore_exponent", R"({"cmd":"insert","text":"","restoreMs":1e3})",
                   insertWith(1)},
        DecodeCase{"restore_beyond_64_bits",
                   R"({"cmd":"insert","text":"","restoreMs":100000000000000000000000})",
                   insertWith(1e20)},
        // Beyond a double, like any ill-typed member: the command still gets its reply.
        DecodeCase{"number_out_of_range", R"({"cmd":"frontmost","id":"f","seq":1e400})",
                   frontmost("f")},
        DecodeCase{"restore_out_of_range",
                   R"({"cmd":"insert","id":"r","text":"","restoreMs":1e400})",
                   insertWith(0.4, "", "r")},
        DecodeCase{"big_integer_elsewhere",
                   R"({"cmd":"frontmost","id":"n","seq":123456789012345678901234567890})",
                   frontmost("n")},
        DecodeCase{"restore_digit_string", R"({"cmd":"insert","text":"","restoreMs":"250"})",
                   insertWith(0.4)},
        DecodeCase{"restore_boolean", R"({"cmd":"insert","text":"","restoreMs":true})",
                   insertWith(0.4)},
        DecodeCase{"restore_array", R"({"cmd":"insert","text":"","restoreMs":[250]})",
                   insertWith(0.4)},
        // An insert without a string "text" is no insertion, whatever else it has.
        DecodeCase{"text_missing", R"({"cmd":"insert","id":"a"})", invalidInsert("a")},
        DecodeCase{"text_number", R"({"cmd":"insert","text":5})", invalidInsert()},
        DecodeCase{"text_null", R"({"cmd":"insert","id":"n","text":null,"restoreMs":0})",
                   invalidInsert("n")},
        DecodeCase{"text_object", R"({"cmd":"insert","text":{"text":"a"}})", invalidInsert()},
        DecodeCase{"text_array", R"({"cmd":"insert","text":["a"]})", invalidInsert()},
        DecodeCase{"expect_empty_is_present", R"({"cmd":"insert","text":"","expectBundleId":""})",
                   insertWith(0.4, "", "", "")},
        DecodeCase{"expect_number_is_absent", R"({"cmd":"insert","text":"","expectBundleId":3})",
                   insertWith(0.4)},
        DecodeCase{"replacement_char_in_text",
                   "{\"cmd\":\"insert\",\"text\":\"a\xEF\xBF\xBD"
                   "b\"}",
                   insertWith(0.4, "a\xEF\xBF\xBD"
                                   "b")},
        DecodeCase{"escaped_unicode", R"({"cmd":"insert","text":"caf\u00e9 \ud83c\udf99"})",
                   insertWith(0.4, "caf\xC3\xA9 \xF0\x9F\x8E\x99")},
        DecodeCase{"nul_in_text", R"({"cmd":"insert","text":"a\u0000b"})",
                   insertWith(0.4, std::string("a\0b", 3))},
        DecodeCase{"escaped_line_feed", R"({"cmd":"insert","text":"a\nb"})",
                   insertWith(0.4, "a\nb")},
        // A surrogate escape without its other half reads as U+FFFD; the command goes ahead.
        DecodeCase{"lone_high_surrogate", R"({"cmd":"insert","id":"t","text":"x\ud800y"})",
                   insertWith(0.4, "x" + replacement + "y", "t")},
        DecodeCase{"lone_low_surrogate", R"({"cmd":"insert","text":"\uDC00"})",
                   insertWith(0.4, replacement)},
        DecodeCase{"high_surrogate_ends_the_string", R"({"cmd":"insert","text":"a\ud83c"})",
                   insertWith(0.4, "a" + replacement)},
        DecodeCase{"high_surrogate_then_other_escape", R"({"cmd":"insert","text":"\ud83c\u0041"})",
                   insertWith(0.4, replacement + "A")},
        DecodeCase{"pair_in_wrong_order", R"({"cmd":"insert","text":"\udf99\ud83c"})",
                   insertWith(0.4, replacement + replacement)},
        DecodeCase{"two_highs_then_low", R"({"cmd":"insert","text":"\ud83c\ud83c\udf99"})",
                   insertWith(0.4, replacement + "\xF0\x9F\x8E\x99")},
        DecodeCase{"escaped_backslash_before_u", R"({"cmd":"insert","text":"\\ud800"})",
                   insertWith(0.4, "\\ud800")},
        DecodeCase{"lone_surrogate_in_cmd", R"({"cmd":"frontmost\ud800"})", std::nullopt},
        // With a name given twice the later member counts, whatever its type.
        DecodeCase{"duplicate_cmd_last_wins", R"({"cmd":"unwatch","cmd":"frobnicate"})",
                   std::nullopt},
        DecodeCase{"duplicate_cmd_last_known", R"({"cmd":"frobnicate","cmd":"unwatch"})",
                   UnwatchCommand{}},
        DecodeCase{"duplicate_text_last_ill_typed", R"({"cmd":"insert","text":"a","text":5})",
                   invalidInsert()},
        DecodeCase{"duplicate_restore_last_ill_typed",
                   R"({"cmd":"insert","text":"","restoreMs":250,"restoreMs":[1]})",
                   insertWith(0.4)},
        DecodeCase{"duplicate_id_last_wins", R"({"cmd":"frontmost","id":"a","id":"b"})",
                   frontmost("b")},
        DecodeCase{"nested_member_is_not_a_command_member",
                   R"({"cmd":"insert","text":"a","x":{"text":"b","cmd":"watch"}})",
                   insertWith(0.4, "a")},
        // Nothing on the line can take the helper down: a big integer once sent the line through
        // a second parser that had no depth limit and re-serialised recursively.
        DecodeCase{"big_integer_then_deep_nesting", crashLine(), std::nullopt},
        DecodeCase{"deepest_nesting_accepted", nestedLine(maxCommandDepth - 1), frontmost("x")},
        DecodeCase{"one_level_too_deep", nestedLine(maxCommandDepth), std::nullopt},
        DecodeCase{"byte_order_mark", "\xEF\xBB\xBF{\"cmd\":\"frontmost\"}", std::nullopt},
        DecodeCase{"raw_nul_after_the_object", std::string("{\"cmd\":\"frontmost\"}\0x", 21),
                   std::nullopt},
        DecodeCase{"ill_formed_utf8_in_text", "{\"cmd\":\"insert\",\"text\":\"\xC0\xAF\"}",
                   std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// Runs the real dispatcher against the fake desktop. The tests look at the output straight after a
// call without running the fake main loop, so they also require that a reply is written before
// handle returns.
class Handle : public ::testing::Test {
protected:
    // The reset goes first because it replaces the fake's whole world; whatever the next two calls
    // leave in it would otherwise be thrown away. The trigger state lives outside the fixture, so
    // a value left by an earlier test would reach this one if it were not initialised again.
    void SetUp() override {
        fake::reset();
        createOutputQueue();
        initializeTriggerState();
    }

    // Hides the free function of the same name, hence the :: in the call; without it the name
    // would resolve to this one-argument member.
    void handle(const std::string& line) { ::handle(line, insertions); }

    // GoogleTest builds a new fixture object for each test, so no insertion carries over from one
    // test to the next.
    Insertions insertions;
};

TEST_F(Handle, FrontmostRepliesWithNameAndBundleIdentifier) {
    fake::state().frontmost = desktop::RunningApplication{"Notes", "com.example.notes"};
    handle(R"({"cmd":"frontmost","id":"r1"})");
    // Comparing the complete list proves that there is exactly one reply and that it has no
    // further members. The nested braces of name and value pairs are read by nlohmann::json as an
    // object.
    EXPECT_EQ(fake::takeEvents(),
              (std::vector<nlohmann::json>{{{"event", "frontmost"},
                                            {"id", "r1"},
                                            {"name", "Notes"},
                                            {"bundleId", "com.example.notes"}}}));
}

TEST_F(Handle, FrontmostFillsMissingValuesWithEmptyStrings) {
    // In turn: no frontmost application at all, one without a name, and one without a bundle
    // identifier.
    const std::optional<desktop::RunningApplication> cases[] = {
        std::nullopt,
        desktop::RunningApplication{std::nullopt, "com.example.x"},
        desktop::RunningApplication{"X", std::nullopt},
    };
    for (const auto& application : cases) {
        fake::state().frontmost = application;
        handle(R"({"cmd":"frontmost"})");
        // takeEvents empties the recorded output, so index 0 is the reply of this round and not
        // the first round's again. If no reply was sent, at throws and the test fails.
        const auto reply = fake::takeEvents().at(0);
        // The request carries no id, and the reply still has the member, as an empty string.
        EXPECT_EQ(reply["id"], "");
        EXPECT_EQ(reply["name"], application ? application->localizedName.value_or("") : "");
        EXPECT_EQ(reply["bundleId"], application ? application->bundleIdentifier.value_or("") : "");
    }
}

TEST_F(Handle, MalformedLinesChangeNothingAndSendNothing) {
    // The lines fail at different stages: "" and "{" are not complete JSON, "[]" is JSON but no
    // object, and the last kinds are objects whose cmd is misspelt or not a string.
    for (const char* line : {"", " ", "{", R"({"cmd":"Frontmost"})", R"({"cmd":5})", "[]"}) {
        handle(line);
    }
    // Looks at the raw lines and not at events(), which would throw on output that is not JSON
    // before the check could report it.
    EXPECT_TRUE(fake::state().output.empty());
    EXPECT_FALSE(trigger.has_value());
}

TEST_F(Handle, UnwatchWithNothingArmedIsSilent) {
    handle(R"({"cmd":"unwatch"})");
    EXPECT_TRUE(fake::state().output.empty());
    EXPECT_FALSE(trigger.has_value());
    // Beyond sending nothing, the command must not record a tap report either, as no tap was ever
    // created in this test.
    EXPECT_FALSE(lastTapReport.has_value());
}

} // namespace
