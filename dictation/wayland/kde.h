// KWin's own interfaces, which it offers only to a client whose executable a desktop entry lists
// in X-KDE-Wayland-Interfaces (packaging/linux/veltara-dictation.desktop): fake input for the
// paste keys, and plasma window management for the active window. KWin offers data-control to
// every client, so the clipboard is the one the Wayland backend has. Main thread only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

struct wl_registry;

namespace desktop::wayland::kde {

// Binds the global announced as `interface` when it is one of these; whether it was.
bool bind(wl_registry* registry, std::uint32_t name, const char* interface, std::uint32_t version);
// The connection is gone: what was bound on it is no more.
void disconnected();

// ---- Fake input (kde_fake_input.cpp) ------------------------------------------------------------

// Whether KWin granted fake input with keys (version 4).
bool hasFakeInput();
bool bindFakeInput(wl_registry* registry, std::uint32_t name, const char* interface,
                   std::uint32_t version);
void forgetFakeInput();
// Presses or releases one key, by its evdev code, as if typed on the seat's keyboard (whose
// keymap it goes through).
void fakeKey(unsigned evdevKey, bool pressed);

// ---- Windows (kde_windows.cpp) ------------------------------------------------------------------

bool hasWindowManagement();

struct Window {
    // One number per window KWin announces, never given again.
    std::uint64_t serial = 0;
    std::string appId, title, resourceName;
    std::uint32_t pid = 0;
};
// The active window as the events served so far describe it; none without one.
std::optional<Window> activeWindow();

} // namespace desktop::wayland::kde
