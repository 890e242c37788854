// Black-box tests of the built veltara-dictation over its standard input and output.
#include "child_process.h"
#include "helper_events.h"

#include <csignal>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

using nlohmann::json;
using namespace std::chrono_literals;

std::vector<std::string> helperCommand(std::vector<std::string> arguments = {}) {
    arguments.insert(arguments.begin(), VELTARA_DICTATION);
    return arguments;
}

TEST(HelperProcess, ReadyComesFirstAndWaitingCommandsFollowInOrder) {
    ChildProcess helper(helperCommand());
    // Written before the helper can have started its loop: they wait, they are not lost.
    ASSERT_TRUE(helper.write(R"({"cmd":"frontmost","id":"a"})"
                             "\n"
                             R"({"cmd":"frontmost","id":"b"})"
                             "\n"
                             R"({"cmd":"frontmost","id":"c"})"
                             "\n"));
    EXPECT_EQ(helper.readLine(), R"({"event":"ready"})");
    for (const char* id : {"a", "b", "c"}) {
        EXPECT_EQ(nextEvent(helper), frontmostReply(id));
    }
    helper.closeInput();
    EXPECT_EQ(helper.wait(), 0);
}

TEST(HelperProcess, LineEndsAndBrokenUtf8) {
    ChildProcess helper(helperCommand());
    ASSERT_EQ(helper.readLine(), R"({"event":"ready"})");
    helper.write("{\"cmd\":\"frontmost\",\"id\":\"crlf\"}\r\n");
    EXPECT_EQ(nextEvent(helper), frontmostReply("crlf"));
    // An invalid byte inside a JSON string: the command still runs, with U+FFFD in its place.
    helper.write("{\"cmd\":\"frontmost\",\"id\":\"a\xFF\xC3z\"}\n");
    EXPECT_EQ(nextEvent(helper), frontmostReply("a\xEF\xBF\xBD\xEF\xBF\xBDz"));
    // So does a lone surrogate escape.
    helper.write("{\"cmd\":\"frontmost\",\"id\":\"x\\ud800y\"}\n");
    EXPECT_EQ(nextEvent(helper), frontmostReply("x\xEF\xBF\xBDy"));
    // Non-ASCII comes back as UTF-8, not as escapes.
    helper.write("{\"cmd\":\"frontmost\",\"id\":\"caf\\u00e9\"}\n");
    EXPECT_EQ(helper.readLine(),
              "{\"bundleId\":\"\",\"event\":\"frontmost\",\"id\":\"caf\xC3\xA9\",\"name\":\"\"}");
    helper.closeInput();
    EXPECT_EQ(helper.wait(), 0);
}

TEST(HelperProcess, MalformedCommandsGetNoReplyAndServingGoesOn) {
    ChildProcess helper(helperCommand());
    ASSERT_EQ(helper.readLine(), R"({"event":"ready"})");
    helper.write(
        "\n   \nnot json\n[1,2]\n\"frontmost\"\n{\"cmd\":\"frontmost\"}{\"cmd\":\"frontmost\"}\n"
        "{\"cmd\":\"frontmost\",}\n{\"cmd\":\"FRONTMOST\",\"id\":\"x\"}\n{\"cmd\":\"unwatch\"}\n"
        "{\n  \"cmd\": \"frontmost\",\n  \"id\": \"pretty\"\n}\n");
    // A big integer and nesting 60,000 deep: this once overflowed the stack.
    helper.write(R"({"cmd":"frontmost","id":"x","n":100000000000000000000,"pad":)" +
                 std::string(60000, '[') + std::string(60000, ']') + "}\n");
    helper.write("{\"cmd\":\"frontmost\",\"id\":\"after\"}\n");
    // Nothing above answers, so the next line is the reply to the last command.
    EXPECT_EQ(nextEvent(helper), frontmostReply("after"));
    helper.closeInput();
    EXPECT_EQ(helper.wait(), 0);
    EXPECT_EQ(helper.readAll(), "");
}

TEST(HelperProcess, EndOfInputEndsWithStatusZero) {
    {
        ChildProcess helper(helperCommand());
        helper.closeInput(); // empty from the start: "ready" may or may not have been written
        EXPECT_EQ(helper.wait(), 0);
        const std::string rest = helper.readAll();
        EXPECT_TRUE(rest.empty() || rest == "{\"event\":\"ready\"}\n") << rest;
    }
    {
        ChildProcess helper(helperCommand());
        ASSERT_EQ(helper.readLine(), R"({"event":"ready"})");
        helper.write("{\"cmd\":\"watch\",\"key\":\"fn\"}\n{\"cmd\":\"insert\",\"text\":\"x\"}\n");
        helper.write("{\"cmd\":\"frontmost\",\"id\":\"z\"}\n");
        // "watch" and "insert" answer first; the reply to "frontmost" follows them.
        json event = nextEvent(helper);
        for (int i = 0; i < 3 && event.is_object() && event["event"] != "frontmost"; ++i) {
            event = nextEvent(helper);
        }
        EXPECT_EQ(event["id"], "z");
        helper.closeInput();
        EXPECT_EQ(helper.wait(), 0);
    }
    {
        // A last line without a line feed ends the input too.
        ChildProcess helper(helperCommand());
        ASSERT_EQ(helper.readLine(), R"({"event":"ready"})");
        helper.write("{\"cmd\":\"frontmost\"}");
        helper.closeInput();
        EXPECT_EQ(helper.wait(), 0);
    }
}

TEST(HelperProcess, ArgumentsChangeNothing) {
    ChildProcess helper(helperCommand({"-psn_0_4242", "-v", "extra", "--helpful"}));
    ASSERT_EQ(helper.readLine(), R"({"event":"ready"})");
    helper.write("{\"cmd\":\"frontmost\",\"id\":\"args\"}\n");
    EXPECT_EQ(nextEvent(helper), frontmostReply("args"));
    helper.closeInput();
    EXPECT_EQ(helper.wait(), 0);
}

TEST(HelperProcess, AClosedOutputPipeEndsTheHelper) {
    ChildProcess helper(helperCommand());
    ASSERT_EQ(helper.readLine(), R"({"event":"ready"})");
    helper.closeOutput();
    helper.write("{\"cmd\":\"frontmost\"}\n");
    // SIGPIPE keeps its default action: the next write ends the process.
    EXPECT_EQ(helper.wait(), -SIGPIPE);
}

// One huge line (a host that sends a 100 MB text) is handled, and its memory goes back once it
// has been: the helper lives as long as the host's session.
TEST(HelperProcess, AHugeLineDoesNotKeepItsMemory) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer keeps freed memory in its quarantine";
#endif
    ChildProcess helper(helperCommand());
    ASSERT_EQ(helper.readLine(), R"({"event":"ready"})");
    const long before = residentKilobytes(helper.pid());
    ASSERT_GT(before, 0);
    const std::string padding(100 * 1024 * 1024, 'x');
    ASSERT_TRUE(helper.write(R"({"cmd":"frontmost","id":"big","pad":")" + padding + "\"}\n"));
    EXPECT_EQ(nextEvent(helper), frontmostReply("big"));
    helper.write("{\"cmd\":\"frontmost\",\"id\":\"after\"}\n");
    EXPECT_EQ(nextEvent(helper), frontmostReply("after"));
    const long after = residentKilobytes(helper.pid());
    EXPECT_LT(after, before + 30 * 1024)
        << "resident " << before << " kB before, " << after << " kB after";
    helper.closeInput();
    EXPECT_EQ(helper.wait(), 0);
}

} // namespace
