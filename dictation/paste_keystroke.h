// The synthetic Command-V, on the key that pastes on the current keyboard layout: the paste of
// the backends whose applications all paste with it (darwin's `postPaste`, and the fake's).
// Portable, over the keyboard-layout section of desktop.h; the Linux program does not link it.
#pragma once

#include <cstdint>

// The virtual key code that types "v" with Command held on the current layout; failing that,
// the one that types "v" with no modifier; failing that (no layout, no layout data, no such
// key), 9, the ANSI V key. The layout is looked up anew on every call.
std::uint16_t keyCodeForV();

// Posts, at the HID location, Command's key-down, a key-down and a key-up of `keyCodeForV()`, and
// Command's key-up; all but the last carry exactly the Command flag, the last none, and each the
// helper's event mark. When Command's events cannot both be created, V is posted alone (its
// flags still say Command); when V's cannot both be, nothing is posted. Nothing is reported.
void postCommandV();
