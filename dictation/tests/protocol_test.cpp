/*
 * Checks the JSON lines that emit() produces, as the fake desktop records them in its output. The
 * fixture resets the fake before it creates the queue, so the queue's creation is the last
 * recorded call when a test begins.
 */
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
    // The line feed inside the value must be escaped, since a raw one would split the message in
    // two.
    EXPECT_EQ(line.find('\n'), std::string::npos);
    // The first blank has to be the one inside "line one"; a blank after an earlier colon or comma
    // would be found sooner.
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
    // Compared as JSON values, so the string "false" or a 0 would not pass.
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

} // namespace
