// The Wayland backend of the Linux helper, for compositors that offer data-control (ext or wlr),
// a virtual keyboard and foreign-toplevel management (wlroots ones: sway, Hyprland, labwc,
// river, Wayfire). Its operations carry the names of the desktop.h functions they stand for, in
// desktop::wayland; `connectWayland` (wayland_connection.cpp) puts them in the Linux backend
// table (linux/backend_operations.h). Main thread only, unless a declaration says otherwise.
#pragma once

#include "../desktop.h"
#include "../linux/backend_operations.h"
#include "../linux/desktop_objects.h"
#include "evdev_keys.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

struct wl_display;
struct wl_seat;
struct wl_registry;

namespace desktop::wayland {

// ---- The connection (wayland_connection.cpp) ----------------------------------------------------

// What the compositor offers, bound once at the first use.
struct Globals {
    wl_display* display = nullptr;
    wl_registry* registry = nullptr;
    wl_seat* seat = nullptr;
    void* extDataControl = nullptr; // ext_data_control_manager_v1
    void* wlrDataControl = nullptr; // zwlr_data_control_manager_v1
    std::uint32_t wlrDataControlVersion = 0;
    void* virtualKeyboardManager = nullptr; // zwp_virtual_keyboard_manager_v1
    void* toplevelManager = nullptr;        // zwlr_foreign_toplevel_manager_v1
    bool broken = false;                    // the compositor went away or closed the connection
};

// Connects to WAYLAND_DISPLAY on the first call and binds the globals; the connection's events
// are served by the main loop from then on. Null display when there is no compositor.
Globals& globals();
// Whether the compositor offers what inserting needs: data-control and a virtual keyboard.
bool offersProtocols();
// Sends what is queued; marks the connection broken when that fails.
void flush();
// Waits for the compositor to answer everything sent so far, serving events meanwhile.
bool roundtrip();

// Hooks the parts' set-up runs through, once the globals are bound.
void clipboardConnected();
void clipboardDisconnected();
void keyboardConnected();
void keyboardReady(); // after the first answers: the virtual keyboard, with the seat's keymap
void workspaceConnected();

// ---- Accessibility and workspace (wayland_workspace.cpp) ----------------------------------------

bool isProcessTrusted();
bool canPostKeystrokes();
std::optional<RunningApplication> frontmostApplication();

// The activated toplevel's app_id, none without one.
std::optional<std::string> frontmostAppId();

// A number that names the activated toplevel, one window, and no other window ever; 0 without
// one.
std::uint64_t frontmostToplevel();

// The Name of the application's desktop entry, found by its app_id in the XDG data directories
// (XDG_DATA_HOME, then XDG_DATA_DIRS); none when there is no entry or it has no Name.
std::optional<std::string> desktopEntryName(const std::string& appId);

// ---- Pasteboard (wayland_clipboard.cpp) ---------------------------------------------------------

Pasteboard generalPasteboard();
std::int64_t changeCount(Pasteboard pasteboard);
void readPasteboardItems(Pasteboard pasteboard, PasteboardItemsHandler done);
std::int64_t clearContents(Pasteboard pasteboard);
bool writeObjects(Pasteboard pasteboard, const std::vector<PasteboardItem>& items);
// `whenPasteboardRead` without waiting for the paste keys to be up (the shared layer adds that).
void whenTextRead(Pasteboard pasteboard, std::int64_t changeCount, double timeout,
                  std::function<void(bool read)> work);
std::optional<double> secondsSincePasteRequest(Pasteboard pasteboard, std::int64_t changeCount);
void handOverPasteboard(Pasteboard pasteboard, std::function<void()> done);
std::optional<int> runBackendProcess();
// The type under which clients find plain UTF-8 text.
extern const std::string plainTextType;

// Called right after the paste keystroke for the contents at `changeCount` went out.
void notePasteKeystroke(std::int64_t changeCount);

// What `lendPrimary` is to give back of the user's primary selection, when it is at hand (the
// helper's own, nothing selected, or a lending still on); none when another client owns it and
// it must be read first (`readPrimary`).
std::optional<std::vector<PasteboardItem>> primaryToSave();
// Asks the owner of the primary selection for every type and reads them off the main thread,
// within a second in all; `done` gets what arrived in time (nothing, when no type did), on the
// main thread.
void readPrimary(std::function<void(std::vector<PasteboardItem> saved)> done);
// Puts the helper's text on the primary selection for one Shift+Insert paste; `saved` (the user's
// primary selection) comes back once the text has been read, or after ten seconds. While a
// lending is on, the first one's `saved` stays.
void lendPrimary(std::vector<PasteboardItem> saved);

// ---- The paste's keyboard (wayland_keyboard.cpp) ---------------------------------------------

// The one virtual keyboard, with the seat's keymap, that the shared paste (linux/paste.cpp)
// presses its keys on.
extern const linux_backend::PasteKeyboard pasteKeyboard;

} // namespace desktop::wayland
