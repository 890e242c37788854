// UTF-8 repair: the one place where the helper judges UTF-8 of its own. Command lines are
// repaired as they are read; event strings (window titles, say) before they are serialised.
#pragma once

#include <string>
#include <string_view>

// `bytes` with each ill-formed UTF-8 sequence replaced by U+FFFD, one per maximal ill-formed
// subpart (Unicode's recommended practice): "\xE2\x82z" gives U+FFFD and "z", "\xC0\xAF" two.
// Overlong forms, surrogates and values past U+10FFFF are ill-formed. Any thread.
std::string decodeUtf8Lossy(std::string_view bytes);
