// How long the paste keystroke's key stays down, on both Linux backends (its modifiers come up
// right after its press: paste.cpp). A real keyboard's key is
// down for tens of milliseconds, and toolkits rely on that: Chromium finishes a paste only at an
// input event that comes after it has fetched the text, so keys that are down and up within a
// millisecond leave its paste waiting for the user's next key or for the next clipboard owner,
// whose contents it then does not paste. So the key comes up once the target has fetched the
// text and a little more has passed, but not before the shortest hold, and not after the
// longest, well below the autorepeat delay (660 ms by default on X11).
#pragma once

#include <algorithm>
#include <chrono>
#include <optional>

namespace desktop::linux_backend {

constexpr auto shortestHold = std::chrono::milliseconds(40);
constexpr auto holdAfterRead = std::chrono::milliseconds(30);
constexpr auto longestHold = std::chrono::milliseconds(250);

// When the keys pressed at `pressed` come up. `read`: when the target fetched the text, none
// while it has not. A paste whose read the backend cannot see (`watchesRead` false: PRIMARY lent
// to an X11 terminal) keeps the shortest hold.
inline std::chrono::steady_clock::time_point
releaseDue(std::chrono::steady_clock::time_point pressed, bool watchesRead,
           std::optional<std::chrono::steady_clock::time_point> read) {
    if (!watchesRead) {
        return pressed + shortestHold;
    }
    if (!read) {
        return pressed + longestHold;
    }
    return std::min(std::max(pressed + shortestHold, *read + holdAfterRead), pressed + longestHold);
}

} // namespace desktop::linux_backend
