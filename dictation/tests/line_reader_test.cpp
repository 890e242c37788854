#include "line_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Standard input as a series of reads: each read returns at most one of `reads`, cut further by
// the reader's buffer size, then the end of input.
struct ScriptedInput {
    std::vector<std::string> reads;
    std::size_t next = 0;
    std::size_t offset = 0;
    int readsAfterTheEnd = 0;

    std::size_t operator()(char* buffer, std::size_t capacity) {
        if (next == reads.size()) {
            ++readsAfterTheEnd;
            return 0;
        }
        const std::string& piece = reads[next];
        const std::size_t count = std::min(capacity, piece.size() - offset);
        std::memcpy(buffer, piece.data() + offset, count);
        offset += count;
        if (offset == piece.size()) {
            ++next;
            offset = 0;
        }
        return count;
    }
};

std::vector<std::string> linesOf(ScriptedInput& input, std::size_t bufferSize = 64 * 1024) {
    std::vector<std::string> lines;
    readLines(
        std::ref(input), [&](std::string_view line) { lines.emplace_back(line); }, bufferSize);
    return lines;
}

TEST(LineReader, LinesComeWholeHoweverTheReadsCutThem) {
    struct Case {
        const char* what;
        std::vector<std::string> reads;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {"no input", {}, {}},
        {"one line, one read", {"ping\n"}, {"ping\n"}},
        {"several lines in one read, an empty one among them",
         {"a\nbb\n\nccc\n"},
         {"a\n", "bb\n", "\n", "ccc\n"}},
        {"a line split across three reads", {"{\"ty", "pe\":", "\"x\"}\n"}, {"{\"type\":\"x\"}\n"}},
        {"a read that ends one line and starts the next",
         {"first\nsec", "ond\nthird\n"},
         {"first\n", "second\n", "third\n"}},
        {"the line feed alone in the next read", {"abc", "\n", "d\n"}, {"abc\n", "d\n"}},
        {"a last line without a line feed", {"a\nlast"}, {"a\n", "last"}},
        {"a last line without a line feed over two reads", {"la", "st"}, {"last"}},
        {"a line feed last and nothing after it", {"a\n", "b\n"}, {"a\n", "b\n"}},
    };
    for (const auto& c : cases) {
        ScriptedInput input{c.reads};
        EXPECT_EQ(linesOf(input), c.lines) << c.what;
        // The end of input is the end: no read after it.
        EXPECT_EQ(input.readsAfterTheEnd, 1) << c.what;
    }
}

TEST(LineReader, ALineLongerThanTheBufferComesWhole) {
    const std::string longLine = std::string(1000, 'x') + "\n";
    ScriptedInput input{{longLine + "short\n" + longLine}};
    EXPECT_EQ(linesOf(input, 64), (std::vector<std::string>{longLine, "short\n", longLine}));
}

TEST(CommandLine, TheLineEndGoesAndTheRestIsRepaired) {
    const std::string replacement = "\xEF\xBF\xBD";
    const std::pair<std::string, std::string> cases[] = {
        {"{\"cmd\":\"x\"}\n", "{\"cmd\":\"x\"}"},
        {"{\"cmd\":\"x\"}\r\n", "{\"cmd\":\"x\"}"},
        {"abc", "abc"}, // the last line, without a line feed
        {"\n", ""},     // an empty line is still a line
        {"\r\n", ""},
        {"abc\r", "abc\r"}, // a carriage return alone stays
        {"a\rb\n", "a\rb"}, // and so does one inside the line
        {"caf\xC3\xA9\n", "caf\xC3\xA9"},
        {"\xE2\x82\n", replacement}, // a sequence cut short by the line end
        {"\xE2\x82\r\n", replacement},
    };
    for (const auto& [bytes, line] : cases) {
        EXPECT_EQ(commandLineFromBytes(bytes), line) << bytes;
    }
}

} // namespace
