// The two data-control protocols, ext_data_control_v1 (preferred) and
// zwlr_data_control_unstable_v1, which differ only in their names: one set of calls and one set
// of events for the clipboard (wayland_clipboard.cpp). Objects are the protocol's own, untyped.
// Main thread only.
#pragma once

#include <cstdint>
#include <string>

namespace desktop::wayland::data_control {

// What the compositor reports, handed to the clipboard.
struct Events {
    void (*dataOffer)(void* offer);                       // a new offer; its types follow
    void (*offer)(void* offer, const char* type);         // one type of an offer
    void (*selection)(void* offer, bool primary);         // the selection is now `offer` (or none)
    void (*finished)();                                   // the device is gone
    void (*send)(void* source, const char* type, int fd); // a client asks for one type
    void (*cancelled)(void* source);                      // the source is no longer the selection
};

// Binds the seat's data device and reports its events to `events`; null without data-control.
void* createDevice(const Events& events);
// Whether the protocol in use carries the primary selection too.
bool hasPrimary();

void* createSource();
void sourceOffer(void* source, const std::string& type);
void sourceDestroy(void* source);
void setSelection(void* device, void* source, bool primary);

void offerReceive(void* offer, const std::string& type, int fd);
void offerDestroy(void* offer);

} // namespace desktop::wayland::data_control
