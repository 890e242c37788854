// The operations of one Linux desktop backend, in one table that the chosen backend's connect
// function fills at start (backend_choice.cpp), as a windowing library's platform struct is.
// The desktop.h functions are defined once for Linux (linux/main_loop.cpp, tap.cpp,
// workspace.cpp, pasteboard.cpp, paste.cpp) over this table and what the backends share; no
// backend file defines a desktop.h function or forwards to another backend. A new backend is a
// peer: a connect function that fills every entry, a value of `Backend` and its case in the
// choice. Main thread only, unless an entry says otherwise.
#pragma once

#include "../desktop.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace desktop::linux_backend {

// The keyboard the shared paste (paste.cpp) presses its keys on, and the selection it may lend
// for a Shift+Insert paste. Keys are evdev codes; keysyms are X11's, which xkbcommon shares.
struct PasteKeyboard {
    // Whether keys can be posted now (a display with XTest; a virtual keyboard).
    bool (*ready)();
    // The names the focused application goes by, in the order the paste-key table is asked:
    // WM_CLASS's class and instance on X11, the app_id that the core found on Wayland.
    std::vector<std::string> (*applicationNames)(const PasteRequest& request);
    // The key that types `keysym` without modifiers in the layout the keys go through (a letter
    // moves with the layout), else `evdevFallback`.
    unsigned (*keyTyping)(std::uint32_t keysym, unsigned evdevFallback);
    // A key that carries `keysym` at all (a modifier, Insert), else `evdevFallback`.
    unsigned (*keyFor)(std::uint32_t keysym, unsigned evdevFallback);
    // Takes the modifiers the user holds off what the target sees, where the desktop merges the
    // helper's keys with the user's (X11); null where it does not.
    void (*liftHeldModifiers)();
    // Presses or releases one key; sends nothing where the keyboard is gone.
    void (*sendKey)(unsigned evdev, bool press);
    // Sends what `sendKey` queued.
    void (*flush)();
    // A number that names the window with the keyboard focus, none without one.
    std::optional<std::uint64_t> (*focusedWindow)();
    // Whether another client holds the keyboard or the screen is locked, so that keys sent now
    // would not reach the focused window; null where the backend cannot tell.
    bool (*keyboardTakenElsewhere)();

    // Called once the keys of a CLIPBOARD paste are down, for the contents at `changeCount`; the
    // backend calls `notePasteTextFetched(keystroke)` when the target fetches the text. Null
    // where the pasteboard reports fetches itself (`notePasteTextFetched()`).
    void (*watchPasteFetch)(Pasteboard pasteboard, std::int64_t changeCount,
                            std::uint64_t keystroke);
    // Whether a fetch of the text lent to PRIMARY is seen too.
    bool seesPrimaryFetch;
    // Whether work that waits for the keys waits, after the release, until the target's requests
    // pause (`notePasteboardRequest`).
    bool settlesAfterRelease;
    // Whether a paste that waited for PRIMARY posts nothing when no window had the focus.
    bool needsFocusedWindow;

    // From the keystroke on, only the focused application's reads count (desktop.h's
    // `postPaste`). Called when the keys go down.
    void (*notePasteKeystroke)(Pasteboard pasteboard, std::int64_t changeCount);
    // Called when a paste starts to wait for PRIMARY; null when nothing is to be noted then.
    void (*notePasteWaiting)(Pasteboard pasteboard, std::int64_t changeCount);

    // The user's PRIMARY to give back after a lending, when it is at hand (the helper's own,
    // nothing, or the snapshot's copy); none when it must be read first (`readPrimary`).
    std::optional<std::vector<PasteboardItem>> (*primaryToSave)(Pasteboard pasteboard);
    // Reads the user's PRIMARY off the main thread within a second and hands what arrived in
    // time to `done` on the main thread (nothing when it could not be read).
    void (*readPrimary)(Pasteboard pasteboard,
                        std::function<void(std::vector<PasteboardItem> saved)> done);
    // Puts the helper's CLIPBOARD text on PRIMARY for one paste; `saved` comes back afterwards.
    void (*lendPrimary)(Pasteboard pasteboard, std::vector<PasteboardItem> saved);
};

struct BackendOperations {
    const char* name = nullptr;

    // ---- Accessibility and workspace: as desktop.h says.
    bool (*isProcessTrusted)() = nullptr;
    bool (*canPostKeystrokes)() = nullptr;
    std::optional<RunningApplication> (*frontmostApplication)() = nullptr;

    // ---- Key watching, for the shared tap (tap.cpp), which delivers what the backend hands
    // `deliverKeys` and tells the taps of `keysLost`.
    // Whether keys can be watched now (permission, a display).
    bool (*canWatchKeys)() = nullptr;
    // Starts reading keys, when the first tap is added; false when none can be read after all.
    bool (*watchKeys)() = nullptr;
    // Stops reading keys, when the last tap is removed.
    void (*stopWatchingKeys)() = nullptr;

    // ---- Pasteboard: as desktop.h says, on the backend's own general pasteboard.
    Pasteboard (*generalPasteboard)() = nullptr;
    std::int64_t (*changeCount)(Pasteboard) = nullptr;
    void (*readPasteboardItems)(Pasteboard, PasteboardItemsHandler) = nullptr;
    std::int64_t (*clearContents)(Pasteboard) = nullptr;
    bool (*writeObjects)(Pasteboard, const std::vector<PasteboardItem>&) = nullptr;
    // `whenPasteboardRead` without waiting for the paste keys to be up, which the shared layer
    // adds.
    void (*whenTextRead)(Pasteboard, std::int64_t changeCount, double timeout,
                         std::function<void(bool read)> work) = nullptr;
    std::optional<double> (*secondsSincePasteRequest)(Pasteboard, std::int64_t) = nullptr;
    bool observesPasteboardReads = false;
    void (*handOverPasteboard)(Pasteboard, std::function<void()> done) = nullptr;
    std::optional<int> (*runBackendProcess)() = nullptr;
    const std::string* pasteboardTypeString = nullptr;

    // ---- The paste.
    const PasteKeyboard* keyboard = nullptr;
};

// The chosen backend's operations, filled on the first call.
const BackendOperations& backend();

// The backends' connect functions (x11/x11_connection.cpp, wayland/wayland_connection.cpp): each
// fills every entry with its own operations. Connecting opens nothing yet; each backend reaches
// its display on first use.
void connectX11(BackendOperations& operations);
void connectWayland(BackendOperations& operations);
void connectGnome(BackendOperations& operations); // gnome/gnome_session.cpp

} // namespace desktop::linux_backend
