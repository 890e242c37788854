// The result record's encoding, the single output line, and transcript trimming.
#include "../output.h"
#include "fake_speech.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

// Checks how a result becomes the line that is written. encodeOutput turns the fields that are
// present into JSON, emit writes that with a line feed and ends with the given status, and fail
// does the same for an error with status 1. trimWhitespaceAndNewlines is tested on its own and
// then against the encoder, since both must agree on which bytes are well-formed UTF-8.
struct EncodingCase {
    const char* name;
    Output output;
    const char* encoded;
};

TEST(Output, EncodesPresentFieldsInOrderAndNothingElse) {
    // An absent field and an empty one differ: {} leaves the key out, while "" is written as
    // "text":"". The byte FF can't occur in UTF-8 and comes out as EF BF BD, which is U+FFFD.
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
        // A line feed inside the text must be written as the two characters \n, because a raw one
        // would split the record into two lines.
        EXPECT_EQ(encoded->find('\n'), std::string::npos);
        EXPECT_TRUE(nlohmann::json::accept(*encoded));
    }
}

TEST(Output, EmitWritesTheObjectAndItsLineFeedInOneWriteAndEndsWithTheCode) {
    fake::reset();
    // Queued as a main-loop item, with fake::run() then working through the loop, so the output is
    // complete when it is checked.
    speech::dispatchMain([] { emit(Output{"done", {}, {}}, 0); });
    fake::run();
    // One write: two would let another process's line come between the object and its end.
    EXPECT_EQ(fake::state().writes, (std::vector<std::string>{"{\"text\":\"done\"}\n"}));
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
        // The quotes in the failure message make blanks at either end visible.
        EXPECT_EQ(trimWhitespaceAndNewlines(input), trimmed) << '"' << input << '"';
    }
}

// An overlong form spends more bytes than the character needs: C0 A0 carries the bits 00000 and
// 100000, which make 20 hex, a space. A trim that decoded without checking the length would drop
// it. The last two rows decode to D800 and 110000, which are no valid characters either.
TEST(Output, WhatTheEncoderRepairsIsNeverTrimmedAsWhitespace) {
    // Ill-formed sequences whose bits spell a blank: the encoder writes each as U+FFFD, so the
    // trim must keep them where they stand.
    const std::pair<const char*, std::string> cases[] = {
        {"two-byte overlong space", "\xC0\xA0"},
        {"three-byte overlong space", "\xE0\x80\xA0"},
        {"four-byte overlong space", "\xF0\x80\x80\xA0"},
        {"overlong tab", "\xE0\x80\x89"},
        {"overlong U+0085", "\xE0\x82\x85"},
        {"overlong U+3000", "\xF0\x83\x80\x80"},
        {"surrogate", "\xED\xA0\x80"},
        {"past U+10FFFF", "\xF4\x90\x80\x80"},
    };
    for (const auto& [name, sequence] : cases) {
        SCOPED_TRACE(name);
        const auto encoded = encodeOutput(Output{sequence, {}, {}});
        ASSERT_TRUE(encoded);
        EXPECT_NE(encoded->find("\xEF\xBF\xBD"), std::string::npos) << *encoded;
        // The sequence stands just inside real blanks at both ends, so the trim has to remove the
        // space and the line feed and then stop at it.
        EXPECT_EQ(trimWhitespaceAndNewlines(" " + sequence + "x" + sequence + "\n"),
                  sequence + "x" + sequence);
    }
}

} // namespace
