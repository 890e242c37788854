// The primary selection on Wayland, lent for a Shift+Insert paste (linux/paste.cpp asks for it):
// the helper owns it with the clipboard's text until the terminal has fetched it, then gives the
// user's back, unless the user selected something meanwhile.
#include "backend.h"
#include "connection.h"
#include "data_control.h"

namespace desktop::wayland {

namespace {

// A terminal on XWayland can take a second or more to fetch the text (XWayland takes the
// keymap of the helper's keyboard first); a selection the user makes meanwhile ends the lending
// at once.
constexpr double primaryLendingLimit = 10.0;

ClipboardState& state() {
    return connection().clipboard;
}

} // namespace

bool lendsForCurrentClipboard() {
    return state().lentFrom && state().primary.source != nullptr &&
           state().clipboard.source != nullptr &&
           state().lentForGeneration == state().clipboard.generation;
}

void endLending() {
    if (!state().lentFrom) {
        return;
    }
    // A selection the user made meanwhile stays.
    if (state().primary.source != nullptr) {
        if (state().lentFrom->empty()) {
            release(state().primary);
        } else {
            own(state().primary, *state().lentFrom);
        }
    }
    state().lentFrom.reset();
}

void primaryTextRead() {
    // After the read has gone out: the terminal asked once for the text.
    dispatchMainAfter(0.05, [generation = state().lending] {
        if (generation == state().lending) {
            endLending();
        }
    });
}

std::optional<std::vector<PasteboardItem>> primaryToSave() {
    std::vector<PasteboardItem> saved;
    if (state().lentFrom || state().device == nullptr || !data_control::hasPrimary() ||
        state().clipboard.source == nullptr ||
        (state().primary.source == nullptr && state().primary.offer == nullptr)) {
        return saved;
    }
    if (state().primary.source == nullptr) {
        return std::nullopt; // another client's: it must be read
    }
    saved.push_back(itemOf({}));
    for (const auto& [type, data] : state().primary.served) {
        saved.back()->entries.push_back({type, data});
    }
    return saved;
}

void lendPrimary(std::vector<PasteboardItem> saved) {
    if (state().device == nullptr || !data_control::hasPrimary() ||
        state().clipboard.source == nullptr) {
        return;
    }
    if (!state().lentFrom) {
        state().lentFrom = std::move(saved);
    }
    state().lentForGeneration = state().clipboard.generation;
    std::vector<PasteboardItem> text;
    auto item = itemOf({});
    for (const auto& [type, data] : state().clipboard.served) {
        item->entries.push_back({type, data});
    }
    text.push_back(item);
    own(state().primary, text);
    const std::uint64_t generation = ++state().lending;
    dispatchMainAfter(primaryLendingLimit, [generation] {
        if (generation == state().lending) {
            endLending();
        }
    });
}

} // namespace desktop::wayland
