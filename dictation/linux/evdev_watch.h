// Key watching on the Wayland desktops (wlroots, KWin, GNOME), whose compositors give clients no
// global key stream: the keyboards under /dev/input (evdev_watch.cpp), for the backends' key
// watching operations. Main thread only.
#pragma once

#include "../wayland/evdev_keys.h"

namespace desktop::linux_backend {

// Whether the keyboards can be watched: the directory is there, and a keyboard could be opened or
// none was refused.
bool canWatchEvdevKeys();
// Opens the keyboards and reads them on the main loop, for the shared tap; false when none can
// be watched.
bool watchEvdevKeys();
void stopWatchingEvdevKeys();

// Replaces the system's devices (tests): taps created from now on watch these.
void useInputDevices(wayland::InputDevices devices);

} // namespace desktop::linux_backend
