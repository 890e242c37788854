// JSON strings read by the helper itself: the long strings of a command line, which the
// library's lexer reads several times slower (command_decoding.cpp says how the two share a
// line). The rules are the library's, RFC 8259's.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// The code unit of the \uXXXX escape at `at` of `text`, or -1 when there is none there.
int escapedUnit(std::string_view text, std::size_t at);

// Where the string whose opening quotation mark is at `at` of `text` ends: the position of the
// first quotation mark after it that no backslash escapes; npos when there is none.
std::size_t closingQuote(std::string_view text, std::size_t at);

// Decodes the body of a JSON string, `body`, into `out`: the escapes of RFC 8259, no raw control
// character, well-formed UTF-8 (utf8SequenceLength), surrogate escapes only in high-low pairs.
// False when it is no valid string body. `body` holds no quotation mark that a backslash does
// not escape (closingQuote found its end).
bool decodeStringBody(std::string_view body, std::string& out);
