// The paste keys on KWin: org_kde_kwin_fake_input's keyboard_key, which KWin feeds through the
// seat's own keyboard, so the seat's keymap decides what a key types and no keymap of the
// helper's is needed.
#include "kde.h"

#include "fake-input-client-protocol.h"

#include <wayland-client.h>

#include <algorithm>
#include <cstring>

namespace desktop::wayland::kde {

namespace {

org_kde_kwin_fake_input* fakeInput = nullptr;

} // namespace

bool bindFakeInput(wl_registry* registry, std::uint32_t name, const char* interface,
                   std::uint32_t version) {
    if (std::strcmp(interface, org_kde_kwin_fake_input_interface.name) != 0 || version < 4) {
        return false;
    }
    fakeInput = static_cast<org_kde_kwin_fake_input*>(
        wl_registry_bind(registry, name, &org_kde_kwin_fake_input_interface, 4));
    // KWin asks nothing of a client its desktop entry lists; another compositor may show these.
    org_kde_kwin_fake_input_authenticate(fakeInput, "Dictation",
                                         "Pastes dictated text into the focused window");
    return true;
}

void forgetFakeInput() {
    fakeInput = nullptr; // its proxy went with the display
}

bool hasFakeInput() {
    return fakeInput != nullptr;
}

void fakeKey(unsigned evdevKey, bool pressed) {
    if (fakeInput != nullptr) {
        org_kde_kwin_fake_input_keyboard_key(fakeInput, evdevKey, pressed ? 1 : 0);
    }
}

} // namespace desktop::wayland::kde
