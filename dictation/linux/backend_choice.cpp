#include "backend_choice.h"
#include "backend_operations.h"
#include "keeper_process.h"

#include "../gnome/backend.h"
#include "../wayland/backend.h"

#include <cstdlib>
#include <cstring>

namespace desktop::linux_backend {

namespace {

bool set(const char* value) {
    return value != nullptr && *value != '\0';
}

bool isToken(const char* value) {
    return value != nullptr && isKeeperToken(value, keeperTokenLength);
}

} // namespace

Backend chooseBackend(const BackendEnvironment& environment,
                      const std::function<bool()>& compositorOffers,
                      const std::function<bool()>& remoteDesktopOffered) {
    // A keeper serves the clipboard of the desktop that started it.
    if (environment.x11Keeper) {
        return Backend::x11;
    }
    if (environment.waylandKeeper) {
        return Backend::wayland;
    }
    if (environment.gnomeKeeper) {
        return Backend::gnome;
    }
    if (set(environment.override)) {
        if (std::strcmp(environment.override, "wayland") == 0 ||
            std::strcmp(environment.override, "kde") == 0) {
            return Backend::wayland;
        }
        if (std::strcmp(environment.override, "gnome") == 0) {
            return Backend::gnome;
        }
        if (std::strcmp(environment.override, "x11") == 0) {
            return Backend::x11;
        }
    }
    if (set(environment.waylandDisplay) && compositorOffers()) {
        return Backend::wayland;
    }
    if (set(environment.waylandDisplay) && remoteDesktopOffered()) {
        return Backend::gnome;
    }
    if (set(environment.x11Display)) {
        return Backend::x11;
    }
    // A compositor without the protocols and no X server: the Wayland backend says that it can
    // neither watch nor insert.
    return set(environment.waylandDisplay) ? Backend::wayland : Backend::x11;
}

Backend chosenBackend() {
    static const Backend chosen = [] {
        BackendEnvironment environment;
        environment.override = std::getenv("VELTARA_DICTATION_BACKEND");
        environment.waylandDisplay = std::getenv("WAYLAND_DISPLAY");
        environment.x11Display = std::getenv("DISPLAY");
        // A keeper's variable holds the token its helper gave it; anything else is a variable a
        // host left behind, which the keepers ignore too.
        environment.x11Keeper = isToken(std::getenv("VELTARA_DICTATION_CLIPBOARD_KEEPER"));
        environment.waylandKeeper = isToken(std::getenv("VELTARA_DICTATION_WAYLAND_KEEPER"));
        environment.gnomeKeeper = isToken(std::getenv("VELTARA_DICTATION_GNOME_KEEPER"));
        return chooseBackend(
            environment, [] { return wayland::offersProtocols(); },
            [] { return gnome::offersRemoteDesktop(); });
    }();
    return chosen;
}

const BackendOperations& backend() {
    static const BackendOperations operations = [] {
        BackendOperations chosen;
        switch (chosenBackend()) {
        case Backend::x11:
            connectX11(chosen);
            break;
        case Backend::wayland:
            connectWayland(chosen);
            break;
        case Backend::gnome:
            connectGnome(chosen);
            break;
        }
        return chosen;
    }();
    return operations;
}

} // namespace desktop::linux_backend
