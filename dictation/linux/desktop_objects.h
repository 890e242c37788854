// The handles of desktop.h that both Linux backends hand out, defined once for the one program
// that carries both: the tap's port and source.
#pragma once

#include "../desktop.h"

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

} // namespace desktop
