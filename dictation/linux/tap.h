// The tap on Linux, shared by every backend (tap.cpp): the taps the core has added, to which the
// backend's key watching hands its events. Main thread only.
#pragma once

#include "key_translator.h"

#include <vector>

namespace desktop::linux_backend {

// Delivers `events` to every enabled tap that asked for their type, in order.
void deliverKeys(const std::vector<KeyEvent>& events);
// The backend can watch no more keys (its display went away): every tap is off for good and
// hears of it with the disabled notification, on a later turn of the main loop.
void keysLost();
// Whether a tap is added, so that the backend watches keys.
bool keysWatched();

} // namespace desktop::linux_backend
