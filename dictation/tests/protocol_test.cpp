#include "fake_desktop.h"
#include "protocol.h"

#include <gtest/gtest.h>

namespace {

class Protocol : public ::testing::Test {
protected:
    void SetUp() override {
        fake::reset();
        createOutputQueue();
    }
};

TEST_F(Protocol, EmitWritesOneCompactLineThatReadsBackToTheSameStrings) {
    const std::string awkward =
        "line one\nline two \"quoted\" back\\slash tab\t caf\xC3\xA9 \xF0\x9F\x8E\x99";
    emit({{"event", "frontmost"}, {"id", awkward}, {"name", ""}, {"ok", true}});
    ASSERT_EQ(fake::state().output.size(), 1u);
    const std::string& line = fake::state().output[0];
    EXPECT_EQ(line.find('\n'), std::string::npos);
    EXPECT_EQ(line.find(' ', 0), line.find(" one")); // no blanks between tokens
    // Non-ASCII travels as UTF-8, not as \u escapes.
    EXPECT_NE(line.find("caf\xC3\xA9"), std::string::npos);
    EXPECT_EQ(line.find("\\u00e9"), std::string::npos);
    const auto parsed = nlohmann::json::parse(line);
    EXPECT_EQ(parsed, (nlohmann::json{
                          {"event", "frontmost"}, {"id", awkward}, {"name", ""}, {"ok", true}}));
}

TEST_F(Protocol, EmitKeepsBooleansBoolean) {
    emit({{"event", "tap"}, {"ok", false}});
    EXPECT_EQ(fake::events().at(0), (nlohmann::json{{"event", "tap"}, {"ok", false}}));
}

TEST_F(Protocol, IllFormedUtf8FromTheDesktopIsRepairedNotDropped) {
    emit({{"event", "frontmost"}, {"name", "bad \xFF byte"}});
    ASSERT_EQ(fake::state().output.size(), 1u);
    EXPECT_EQ(fake::state().output[0],
              "{\"event\":\"frontmost\",\"name\":\"bad \xEF\xBF\xBD byte\"}");
}

TEST_F(Protocol, TheOutputQueueIsLabelled) {
    EXPECT_EQ(fake::state().calls.back(), "createSerialQueue dictation.output");
}

struct LineCase {
    const char* name;
    std::string bytes;
    std::string line;
};

void PrintTo(const LineCase& c, std::ostream* os) {
    *os << c.name;
}

class CommandLine : public ::testing::TestWithParam<LineCase> {};

TEST_P(CommandLine, StripsTheLineEndAndRepairsUtf8) {
    EXPECT_EQ(commandLineFromBytes(GetParam().bytes), GetParam().line);
}

const std::string replacement = "\xEF\xBF\xBD";

INSTANTIATE_TEST_SUITE_P(
    Cases, CommandLine,
    ::testing::Values(LineCase{"lf", "{\"cmd\":\"x\"}\n", "{\"cmd\":\"x\"}"},
                      LineCase{"crlf", "{\"cmd\":\"x\"}\r\n", "{\"cmd\":\"x\"}"},
                      LineCase{"no_line_end", "abc", "abc"}, LineCase{"empty", "\n", ""},
                      LineCase{"only_cr_lf", "\r\n", ""},
                      LineCase{"lone_cr_kept", "abc\r", "abc\r"},
                      LineCase{"inner_cr_kept", "a\rb\n", "a\rb"},
                      LineCase{"two_byte", "caf\xC3\xA9\n", "caf\xC3\xA9"},
                      LineCase{"four_byte", "\xF0\x9F\x8E\x99\n", "\xF0\x9F\x8E\x99"},
                      LineCase{"stray_continuation", "a\x80z\n", "a" + replacement + "z"},
                      LineCase{"invalid_lead", "\xFF\xFE", replacement + replacement},
                      LineCase{"overlong_slash", "\xC0\xAF", replacement + replacement},
                      LineCase{"surrogate", "\xED\xA0\x80",
                               replacement + replacement + replacement},
                      LineCase{"above_max", "\xF4\x90\x80\x80",
                               replacement + replacement + replacement + replacement},
                      LineCase{"truncated_at_end", "ab\xE2\x82", "ab" + replacement},
                      LineCase{"truncated_before_ascii", "\xE2\x82z", replacement + "z"},
                      LineCase{"truncated_before_lf", "\xE2\x82\n", replacement}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
