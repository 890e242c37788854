// Standard input as lines: a read may end in the middle of a line, or hold several.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

// Fills up to `capacity` bytes of `buffer` and returns how many; 0 at the end of input.
using ReadFunction = std::function<std::size_t(char* buffer, std::size_t capacity)>;

// Reads with `read` in pieces of at most `bufferSize` bytes until the end of input, and hands
// every line to `line` in order, empty ones included: its bytes up to and with its line feed. A
// last line without a line feed comes last, as it is. The bytes `line` sees are valid only
// during the call.
void readLines(const ReadFunction& read, const std::function<void(std::string_view)>& line,
               std::size_t bufferSize = 64 * 1024);

// One line as handed to `handle`: a final LF or CR LF removed, ill-formed UTF-8 replaced by
// U+FFFD (decodeUtf8Lossy).
std::string commandLineFromBytes(std::string_view bytes);
