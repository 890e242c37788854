// The paste on Linux: each desktop chooses the keys its applications paste with and posts them
// itself (x11_paste.cpp, wayland/wayland_keyboard.cpp).
#include "backend.h"
#include "backend_choice.h"

#include "../gnome/backend.h"
#include "../wayland/backend.h"

namespace desktop {

void postPaste(const PasteRequest& request) {
    if (linux_backend::usesGnome())
        return gnome::postPaste(request);
    if (linux_backend::usesWayland())
        return wayland::postPaste(request);
    x11::postPaste(request);
}

} // namespace desktop
