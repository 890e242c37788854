// The synthetic Command-V, on the key that pastes on the current keyboard layout: the paste of
// the backends whose applications all paste with it (darwin's `postPaste`, and the fake's).
// Portable, over the keyboard-layout section of desktop.h; the Linux program does not link it.
#pragma once

#include <cstdint>

// The virtual key code that types "v" with Command held on the current layout; failing that,
// the one that types "v" with no modifier; failing that (no layout, no layout data, no such
// key), 9, the ANSI V key. The layout is looked up anew on every call.
std::uint16_t keyCodeForV();

// Posts a key-down and a key-up of `keyCodeForV()` at the HID location, each carrying exactly
// the Command flag and the helper's event mark. Events that cannot be created are skipped;
// nothing is reported.
void postCommandV();
