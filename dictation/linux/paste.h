// The paste on Linux, one for every backend (paste.cpp): the keys each application pastes with,
// by the names its windows carry, and the keystroke's life on the backend's `PasteKeyboard`
// (backend_operations.h): pressed, held like a real keyboard's key until the target has fetched
// the text (paste_hold.h), released, and only then the work that must not overtake it. A
// Shift+Insert paste may first wait, with the main loop free, for the user's PRIMARY to be read.
// Main thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace desktop::linux_backend {

// How an application pastes the clipboard's text. Terminal emulators read Control+V as a literal
// ^V, some bind no key to the clipboard at all, and Emacs scrolls on it.
enum class PasteKeys {
    controlV,           // applications in general
    controlShiftV,      // most terminal emulators
    controlY,           // Emacs's yank
    shiftInsertPrimary, // Shift+Insert, which pastes PRIMARY: the text is lent to it first
};

// The keys for the first of `names` (WM_CLASS parts, an app_id; any case) that the table knows;
// Control+V for any other application.
PasteKeys pasteKeysFor(const std::vector<std::string>& names);

// The target fetched the pasted text: the keys may come up. `keystroke` names the keystroke the
// fetch was watched for (`PasteKeyboard::watchPasteFetch`); none stands for the one down now.
void notePasteTextFetched(std::optional<std::uint64_t> keystroke = std::nullopt);
// Whether `keystroke`'s keys are still down and its text not fetched yet.
bool pasteAwaitsFetch(std::uint64_t keystroke);
// A request for the helper's contents, of any type: a target still at its paste.
void notePasteboardRequest();
// Whether a paste waits for PRIMARY before its keys go out: requests meanwhile are nobody's paste.
bool pasteWaiting();
// Lets go of the keys at once and gives up a waiting paste: the helper is about to end.
void releasePasteKeys();
// Runs `work` once no paste keystroke is down, settling or waiting to go out (at once when none
// is): a restore or a new write must not overtake the paste.
void afterPasteKeysUp(std::function<void()> work);

} // namespace desktop::linux_backend
