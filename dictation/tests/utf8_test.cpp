#include "utf8.h"

#include <gtest/gtest.h>

namespace {

const std::string replacement = "\xEF\xBF\xBD";

std::string replacements(int count) {
    std::string out;
    for (int i = 0; i < count; ++i) {
        out += replacement;
    }
    return out;
}

TEST(Utf8, IllFormedSequencesBecomeOneReplacementPerMaximalSubpart) {
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {"plain ascii", "plain ascii"},
        {"caf\xC3\xA9", "caf\xC3\xA9"},
        {"\xE2\x82\xAC euro", "\xE2\x82\xAC euro"},
        {"\xF0\x9F\x8E\x99", "\xF0\x9F\x8E\x99"},
        {"\xEF\xBF\xBD", "\xEF\xBF\xBD"},         // U+FFFD itself is well-formed
        {"\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"}, // U+10FFFF, the last code point
        {"a\x80z", "a" + replacement + "z"},      // stray continuation byte
        {"\xFF\xFE", replacements(2)},
        {"\xC0\xAF", replacements(2)},         // overlong "/": C0 is never a lead
        {"\xE0\x80\xAF", replacements(3)},     // overlong: E0 wants A0..BF next
        {"\xED\xA0\x80", replacements(3)},     // a surrogate: ED wants 80..9F next
        {"\xF4\x90\x80\x80", replacements(4)}, // past U+10FFFF
        {"\xF5\x80", replacements(2)},
        {"ab\xE2\x82", "ab" + replacement}, // cut short at the end: one subpart
        {"\xE2\x82z", replacement + "z"},   // cut short before ASCII, which stays
        {"\xF0\x9F\x8E", replacement},      // three of four bytes
        {"\xF0\x9F\x8E\xF0\x9F\x8E\x99", replacement + "\xF0\x9F\x8E\x99"},
        {"\xC3\xC3\xA9", replacement + "\xC3\xA9"},       // a lead cut short by another lead
        {std::string("a\0b", 3), std::string("a\0b", 3)}, // NUL is well-formed UTF-8
    };
    for (const auto& [bytes, repaired] : cases) {
        EXPECT_EQ(decodeUtf8Lossy(bytes), repaired) << testing::PrintToString(bytes);
    }
}

} // namespace
