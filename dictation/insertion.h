// Text insertion through the general pasteboard and a synthetic paste keystroke.
#pragma once

#include <optional>
#include <string>

// Pastes `text` into the frontmost application and answers with one "inserted" event; the
// user's pasteboard contents come back `restoreAfter` seconds later unless they changed.
void insert(const std::string& id, const std::string& text, double restoreAfter,
            const std::optional<std::string>& expectBundleId);
