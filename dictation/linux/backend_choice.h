// Which desktop the Linux helper serves, chosen once at start by what the session offers: the
// Wayland backend when WAYLAND_DISPLAY names a compositor with data-control and a keyboard to
// paste with (wlroots' virtual keyboard, or KWin's fake input for a listed executable), the GNOME
// backend when the session bus has GNOME's remote-desktop service, X11 through DISPLAY (XWayland
// included) when neither fits. VELTARA_DICTATION_BACKEND=wayland, kde (the Wayland backend,
// which finds KWin's interfaces by itself), gnome or x11 overrides. The chosen backend's connect
// function fills the operations the Linux desktop.h definitions run on (backend_operations.h).
#pragma once

#include <functional>

namespace desktop::linux_backend {

enum class Backend { x11, wayland, gnome };

struct BackendEnvironment {
    const char* override = nullptr;       // VELTARA_DICTATION_BACKEND
    const char* waylandDisplay = nullptr; // WAYLAND_DISPLAY
    const char* x11Display = nullptr;     // DISPLAY
    bool x11Keeper = false;               // this process is the X11 backend's clipboard keeper
    bool waylandKeeper = false;           // this process is the Wayland backend's
    bool gnomeKeeper = false;             // this process is the GNOME backend's
};

// The choice for an environment; `compositorOffers` (the Wayland backend's protocols) and
// `remoteDesktopOffered` (GNOME's session service) connect and ask only when needed.
Backend chooseBackend(const BackendEnvironment& environment,
                      const std::function<bool()>& compositorOffers,
                      const std::function<bool()>& remoteDesktopOffered);

// The choice for this process, made on the first call.
Backend chosenBackend();

} // namespace desktop::linux_backend
