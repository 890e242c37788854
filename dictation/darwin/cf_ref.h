// Core Foundation ownership in the darwin backend.
//
// The opaque object types of desktop.h stand for Core Foundation and CoreGraphics objects: a
// desktop::EventRef is the CGEventRef itself, a desktop::MachPort holds the CFMachPortRef, and so
// on. The backend never defines those structs; it only changes a pointer's static type with
// reinterpret_cast, so no platform type reaches the portable header and no C++ object is ever
// read through such a pointer. ARC does not manage these objects: who owns a reference follows
// Core Foundation's Create/Copy and Get rules, and the owned ones are held by shared_ptr with a
// CFRelease deleter.
#pragma once

#include <CoreFoundation/CoreFoundation.h>

#include <memory>

namespace desktop::darwin {

// The opaque form of a Core Foundation reference, and back.
template <class Opaque, class CFRef> Opaque* toOpaque(CFRef ref) {
    return reinterpret_cast<Opaque*>(ref);
}
template <class CFRef, class Opaque> CFRef fromOpaque(Opaque* opaque) {
    return reinterpret_cast<CFRef>(opaque);
}

// Takes over the one reference that the caller owns (the result of a Create or Copy function)
// and releases it with the last shared_ptr. NULL gives an empty pointer, which the core reads as
// "none".
template <class Opaque, class CFRef> std::shared_ptr<Opaque> adoptShared(CFRef owned) {
    if (owned == nullptr) {
        return nullptr;
    }
    return std::shared_ptr<Opaque>(toOpaque<Opaque>(owned), [](Opaque* opaque) {
        CFRelease(static_cast<CFTypeRef>(static_cast<const void*>(opaque)));
    });
}

} // namespace desktop::darwin
