// The handles of desktop.h that every Linux backend hands out, defined once for the one program
// that carries them all: the tap's event, port and source, and the pasteboard's items. The
// general pasteboard is the chosen backend's own object, derived from `PasteboardObject`; only
// that backend's operations are ever given it.
#pragma once

#include "../desktop.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace desktop {

// A keyboard event, as the tap delivers it.
struct EventObject {
    std::uint32_t type = 0;
    std::uint64_t flags = 0;
    std::uint64_t timestamp = 0; // CLOCK_MONOTONIC nanoseconds
    std::int64_t fields[64] = {};
};

struct MachPortObject {
    TapCallback callback = nullptr;
    void* userInfo = nullptr;
    std::uint64_t eventsOfInterest = 0;
    bool enabled = true;
    bool lost = false; // its backend can watch no more keys: it never delivers again
};
struct RunLoopSourceObject {
    MachPort port;
};
struct TapProxyObject {};

// The general pasteboard; each backend derives its selection state from it.
struct PasteboardObject {};

// One type of an item; no data when the owner listed the type but did not deliver it. Shared,
// never changed once made, so that copies of large contents cost nothing.
struct PasteboardEntry {
    std::string type;
    std::shared_ptr<const Bytes> data;
};

struct PasteboardItemObject {
    std::vector<PasteboardEntry> entries; // in order
};

} // namespace desktop
