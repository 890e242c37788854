// What the parts of the macOS backend share: Core Foundation ownership, the guard around every
// call into the core from a system frame, and strings from Foundation. Objective-C++ only.
//
// Built with ARC. The Objective-C objects that C++ holds here (the output queue, timers,
// pasteboard items) then live exactly as long as the C++ objects that point at them, and a block
// that captures a C++ value copies and destroys it with its constructors. Manual retain/release
// would put a hand-written release in every destructor for no gain. Core Foundation and
// CoreGraphics objects are outside ARC, as follows.
//
// The opaque object types of desktop.h stand for Core Foundation and CoreGraphics objects: a
// desktop::EventRef is the CGEventRef itself, a desktop::MachPort holds the CFMachPortRef, and so
// on. The backend never defines those structs; it only changes a pointer's static type with
// reinterpret_cast, so no platform type reaches the portable header and no C++ object is ever
// read through such a pointer. ARC does not manage these objects: who owns a reference follows
// Core Foundation's Create/Copy and Get rules, and the owned ones are held by shared_ptr with a
// CFRelease deleter.
//
// Objective-C objects are held through small structs of our own: ARC needs a strong member to
// retain them, and a bridged cast to a C++ pointer would hold nothing. EventObject, TapProxyObject,
// MachPortObject, RunLoopSourceObject, InputSourceObject and EventSourceObject stay undefined:
// pointers to them are the Core Foundation references themselves.
#pragma once

#include "../desktop.h"

#import <AppKit/AppKit.h>
#import <ApplicationServices/ApplicationServices.h>
#import <Carbon/Carbon.h>
#include <CoreFoundation/CoreFoundation.h>

#include <memory>
#include <optional>
#include <string>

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

// Runs a piece of the core inside a frame of AppKit, libdispatch or CoreGraphics. An exception
// must not unwind through those frames; nothing in the core throws on purpose, so a stray one is
// dropped, as the Linux backend's loop does. The pool frees what the Cocoa calls autorelease.
template <class Body> inline void guarded(Body&& body) noexcept {
    @autoreleasepool {
        try {
            body();
        } catch (...) {
        }
    }
}

// Strings from Foundation as UTF-8. UTF8String would give NULL for a string that holds an unpaired
// surrogate; the lossy conversion replaces it instead.
inline std::optional<std::string> utf8(NSString* string) {
    if (string == nil) {
        return std::nullopt;
    }
    NSData* data = [string dataUsingEncoding:NSUTF8StringEncoding allowLossyConversion:YES];
    if (data == nil || data.length == 0) {
        return std::string();
    }
    return std::string(static_cast<const char*>(data.bytes), data.length);
}

} // namespace desktop::darwin
