// The handles of desktop.h that both Linux backends hand out, defined once for the one program
// that carries both: the tap's port and source, the keyboard layout and the event source.
#pragma once

#include "../desktop.h"

#include <X11/XKBlib.h>
#include <xkbcommon/xkbcommon.h>

#include <cstdint>

namespace desktop {

struct MachPortObject {
    TapCallback callback = nullptr;
    void* userInfo = nullptr;
    std::uint64_t eventsOfInterest = 0;
    bool enabled = true;
    bool lost = false; // its connection is gone: it never delivers again
};
struct RunLoopSourceObject {
    MachPort port;
};
struct TapProxyObject {};

// X11 keeps the server's key map and group, Wayland an xkbcommon keymap and its layout.
struct InputSourceObject {
    XkbDescPtr description = nullptr;
    int group = 0;
    xkb_keymap* keymap = nullptr; // a reference of its own
    ~InputSourceObject() {
        if (description != nullptr) {
            XkbFreeKeyboard(description, 0, True);
        }
        if (keymap != nullptr) {
            xkb_keymap_unref(keymap);
        }
    }
};
struct EventSourceObject {};

} // namespace desktop
