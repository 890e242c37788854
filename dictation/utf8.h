// UTF-8: the one place where the helper judges it. Command lines are repaired as they are read,
// event strings (window titles, say) before they are serialised, and the command decoder checks
// long strings with the same function.
#pragma once

#include <string>
#include <string_view>

// Length of the well-formed UTF-8 sequence at the start of `bytes` (1 to 4), or, negated, the
// length of its maximal ill-formed subpart (-1 to -3). Only the sequences of Unicode's table of
// well-formed byte sequences count: overlong forms, surrogates and values past U+10FFFF are
// ill-formed. `bytes` must not be empty. Any thread.
int utf8SequenceLength(std::string_view bytes);

// `bytes` with each ill-formed UTF-8 sequence replaced by U+FFFD, one per maximal ill-formed
// subpart (Unicode's recommended practice): "\xE2\x82z" gives U+FFFD and "z", "\xC0\xAF" two.
// Any thread.
std::string decodeUtf8Lossy(std::string_view bytes);
