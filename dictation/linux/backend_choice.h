// Which desktop the Linux helper serves, chosen once at start: Wayland when WAYLAND_DISPLAY names
// a compositor that offers what the Wayland backend needs, else X11 through DISPLAY;
// VELTARA_DICTATION_BACKEND=wayland or x11 overrides. The chosen backend's connect function fills
// the operations the Linux desktop.h definitions run on (backend_operations.h).
#pragma once

#include <functional>

namespace desktop::linux_backend {

enum class Backend { x11, wayland };

struct BackendEnvironment {
    const char* override = nullptr;       // VELTARA_DICTATION_BACKEND
    const char* waylandDisplay = nullptr; // WAYLAND_DISPLAY
    const char* x11Display = nullptr;     // DISPLAY
    bool x11Keeper = false;               // this process is the X11 backend's clipboard keeper
    bool waylandKeeper = false;           // this process is the Wayland backend's
};

// The choice for an environment; `compositorOffers` connects and asks only when needed.
Backend chooseBackend(const BackendEnvironment& environment,
                      const std::function<bool()>& compositorOffers);

// The choice for this process, made on the first call.
Backend chosenBackend();

} // namespace desktop::linux_backend
