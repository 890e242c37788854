// The result record's encoding, the single output line, and transcript trimming.
#include "../output.h"
#include "fake_speech.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

struct EncodingCase {
    const char* name;
    Output output;
    const char* encoded;
};

TEST(Output, EncodesPresentFieldsInOrderAndNothingElse) {
    const EncodingCase cases[] = {
        {"transcript", {"hello there", {}, {}}, R"({"text":"hello there"})"},
        {"empty transcript", {"", {}, {}}, R"({"text":""})"},
        {"error",
         {{}, "usage", "veltara-transcriber <audio-file> [locale]"},
         R"({"error":"usage","message":"veltara-transcriber <audio-file> [locale]"})"},
        {"nothing", {}, "{}"},
        {"all three", {"t", "e", "m"}, R"({"text":"t","error":"e","message":"m"})"},
        {"solidus", {{}, "failed", "a/b//c"}, R"({"error":"failed","message":"a\/b\/\/c"})"},
        {"line breaks and quotes", {"a\nb\r\"c\"\\", {}, {}}, R"({"text":"a\nb\r\"c\"\\"})"},
        {"non-ASCII stays UTF-8",
         {"caf\xC3\xA9 \xE2\x80\x94 \xF0\x9F\x8E\xA4", {}, {}},
         "{\"text\":\"caf\xC3\xA9 \xE2\x80\x94 \xF0\x9F\x8E\xA4\"}"},
        {"ill-formed UTF-8 is repaired",
         {{}, "unreadable-audio", "bad \xFF byte"},
         "{\"error\":\"unreadable-audio\",\"message\":\"bad \xEF\xBF\xBD byte\"}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto encoded = encodeOutput(c.output);
        ASSERT_TRUE(encoded);
        EXPECT_EQ(*encoded, c.encoded);
        EXPECT_EQ(encoded->find('\n'), std::string::npos);
        EXPECT_TRUE(nlohmann::json::accept(*encoded));
    }
}

TEST(Output, EmitWritesTheObjectThenOneLineFeedAndEndsWithTheCode) {
    fake::reset();
    speech::dispatchMain([] { emit(Output{"done", {}, {}}, 0); });
    fake::run();
    EXPECT_EQ(fake::state().writes, (std::vector<std::string>{R"({"text":"done"})", "\n"}));
    EXPECT_EQ(fake::state().exitStatus, 0);

    fake::reset();
    speech::dispatchMain([] { fail("failed", "went wrong"); });
    fake::run();
    EXPECT_EQ(fake::state().written, "{\"error\":\"failed\",\"message\":\"went wrong\"}\n");
    EXPECT_EQ(fake::state().exitStatus, 1);
}

TEST(Output, TrimsUnicodeWhitespaceAndNewlinesAtBothEndsOnly) {
    const std::pair<std::string, std::string> cases[] = {
        {"hello", "hello"},
        {"  hello world \n", "hello world"},
        {"\t\r\n\v\f x \t", "x"},
        {"", ""},
        {" \n\t ", ""},
        {"inner  \n space", "inner  \n space"},
        {"\xC2\x85\xC2\xA0word\xE3\x80\x80", "word"},                     // U+0085, U+00A0, U+3000
        {"\xE2\x80\xA8\xE2\x80\xA9word\xE2\x80\x8A", "word"},             // U+2028, U+2029, U+200A
        {"\xE2\x80\x8Bword\xE2\x80\x8B", "\xE2\x80\x8Bword\xE2\x80\x8B"}, // U+200B is no space
        {"caf\xC3\xA9 ", "caf\xC3\xA9"},
        {" \xFF ", "\xFF"},         // stray byte is kept
        {"word \xC2", "word \xC2"}, // truncated sequence too
    };
    for (const auto& [input, trimmed] : cases) {
        EXPECT_EQ(trimWhitespaceAndNewlines(input), trimmed) << '"' << input << '"';
    }
}

} // namespace
