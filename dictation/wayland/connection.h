// What the helper has of its one compositor connection, in one object: the globals and the state
// of each part that lives on it (the clipboard, the paste's virtual keyboard, the open windows).
// `connection()` makes it on the first use; it lasts as long as the process, since a Wayland
// connection that breaks is not made again. Main thread only, except `sendsInFlight`.
#pragma once

#include "backend.h"

#include "../read_waiters.h"

#include <asio/posix/stream_descriptor.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

struct wl_keyboard;
struct xkb_context;
struct xkb_keymap;
struct zwp_virtual_keyboard_v1;
struct zwlr_foreign_toplevel_handle_v1;

namespace desktop::wayland {

// ---- The clipboard (wayland_clipboard.cpp, wayland_keeper.cpp) ---------------------------------

// One selection (the clipboard, or the primary selection).
struct Selection {
    bool primary = false;
    std::int64_t changeCount = 0;
    void* offer = nullptr; // the current offer of another client, or of the helper's own echo
    // The types of the helper's own sets whose selection events are still to come, oldest
    // first (none for a set that clears the selection).
    std::deque<std::optional<std::set<std::string>>> echoes;
    // What the helper owns, with the types it offers.
    void* source = nullptr;
    std::map<std::string, SharedBytes> served;
    std::vector<PasteboardItem> items;
    bool releaseScheduled = false;
    std::uint64_t generation = 0;
    bool readByOther = false;
    std::uint64_t reads = 0; // text requests of the current ownership
    // The last request of any type for the current ownership since its paste keystroke.
    std::optional<std::chrono::steady_clock::time_point> lastRequest;
    std::uint64_t keystrokeGeneration = 0;
    ReadWaiters waiters;
};

inline Selection primarySelection() {
    Selection selection;
    selection.primary = true;
    return selection;
}

struct ClipboardState : PasteboardObject {
    void* device = nullptr; // the seat's data device, none without data-control
    Selection clipboard;
    Selection primary = primarySelection();
    std::map<void*, std::vector<std::string>> offerTypes; // announced offers and their types
    std::map<void*, std::uint64_t> sourceGeneration;      // the helper's live sources
    // The lending of the primary selection for a Shift+Insert paste: the user's, while lent.
    std::optional<std::vector<PasteboardItem>> lentFrom;
    std::uint64_t lending = 0;
    std::uint64_t lentForGeneration = 0; // the clipboard ownership whose text is lent
    bool keeper = false;                 // this process is the keeper
    std::function<void()> handOverDone;  // the hand-over at exit waits for the keeper
    std::atomic<int> sendsInFlight{0};   // writes of served contents under way, on their threads
};

// Makes the helper the owner of `selection` with `items`, or gives it up (wayland_clipboard.cpp).
void own(Selection& selection, const std::vector<PasteboardItem>& items);
void release(Selection& selection);
// Whether the primary selection holds the text of the clipboard the helper owns now, lent for a
// paste; the terminal has fetched it; the user's primary selection comes back
// (wayland_primary_lending.cpp).
bool lendsForCurrentClipboard();
void primaryTextRead();
void endLending();
// One item of these entries.
PasteboardItem itemOf(std::vector<PasteboardEntry> entries);

// ---- The paste's keyboard (wayland_keyboard.cpp) -----------------------------------------------

struct KeyboardState {
    xkb_context* context = nullptr;
    xkb_keymap* userKeymap = nullptr; // the seat keyboard's, or the default one
    std::string keymapText;           // what the virtual keyboard was given
    wl_keyboard* seatKeyboard = nullptr;
    zwp_virtual_keyboard_v1* virtualKeyboard = nullptr;
    std::uint32_t depressed = 0; // the modifier mask of the keys the helper holds down
};

// ---- The open windows (wayland_workspace.cpp) --------------------------------------------------

struct Toplevel {
    // One number per toplevel the compositor announces, never given again: a handle's address
    // may be reused for a window opened after another closed.
    std::uint64_t serial = 0;
    std::string appId, title;
    bool activated = false;
    // What the next `done` makes current.
    std::string pendingAppId, pendingTitle;
    bool pendingActivated = false;
};

struct WorkspaceState {
    std::map<zwlr_foreign_toplevel_handle_v1*, Toplevel> toplevels;
    std::uint64_t toplevelsSeen = 0;
};

// ---- The connection (wayland_connection.cpp) ---------------------------------------------------

struct Connection {
    Globals globals;
    bool attempted = false;
    std::unique_ptr<asio::posix::stream_descriptor> socket;
    ClipboardState clipboard;
    KeyboardState keyboard;
    WorkspaceState workspace;
};

// The one connection's object, not connected yet on the first call (`globals()` connects).
Connection& connection();

} // namespace desktop::wayland
