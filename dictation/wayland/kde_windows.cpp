// The active window on KWin: org_kde_plasma_window_management announces every window, and each
// org_kde_plasma_window says whether it is active, with its app_id, title, pid and resource name.
#include "kde.h"

#include "plasma-window-management-client-protocol.h"

#include <wayland-client.h>

#include <algorithm>
#include <cstring>
#include <map>

namespace desktop::wayland::kde {

namespace {

org_kde_plasma_window_management* management = nullptr;
std::uint32_t managementVersion = 0;

struct Tracked {
    Window window;
    bool active = false;
};
std::map<org_kde_plasma_window*, Tracked> windows;
std::uint64_t windowsSeen = 0;

Tracked& tracked(org_kde_plasma_window* window) {
    return windows[window];
}

void onTitle(void*, org_kde_plasma_window* window, const char* title) {
    tracked(window).window.title = title;
}
void onAppId(void*, org_kde_plasma_window* window, const char* appId) {
    tracked(window).window.appId = appId;
}
void onState(void*, org_kde_plasma_window* window, std::uint32_t flags) {
    tracked(window).active = (flags & ORG_KDE_PLASMA_WINDOW_MANAGEMENT_STATE_ACTIVE) != 0;
}
void onVirtualDesktop(void*, org_kde_plasma_window*, std::int32_t) {}
void onThemedIcon(void*, org_kde_plasma_window*, const char*) {}
void onUnmapped(void*, org_kde_plasma_window* window) {
    windows.erase(window);
    if (managementVersion >= 4) {
        org_kde_plasma_window_destroy(window);
    }
}
void onInitialState(void*, org_kde_plasma_window*) {}
void onParent(void*, org_kde_plasma_window*, org_kde_plasma_window*) {}
void onGeometry(void*, org_kde_plasma_window*, std::int32_t, std::int32_t, std::uint32_t,
                std::uint32_t) {}
void onIcon(void*, org_kde_plasma_window*) {}
void onPid(void*, org_kde_plasma_window* window, std::uint32_t pid) {
    tracked(window).window.pid = pid;
}
void onDesktopEntered(void*, org_kde_plasma_window*, const char*) {}
void onDesktopLeft(void*, org_kde_plasma_window*, const char*) {}
void onMenu(void*, org_kde_plasma_window*, const char*, const char*) {}
void onActivityEntered(void*, org_kde_plasma_window*, const char*) {}
void onActivityLeft(void*, org_kde_plasma_window*, const char*) {}
void onResourceName(void*, org_kde_plasma_window* window, const char* name) {
    tracked(window).window.resourceName = name;
}

const org_kde_plasma_window_listener windowListener{
    onTitle,        onAppId,  onState,           onVirtualDesktop, onThemedIcon,  onUnmapped,
    onInitialState, onParent, onGeometry,        onIcon,           onPid,         onDesktopEntered,
    onDesktopLeft,  onMenu,   onActivityEntered, onActivityLeft,   onResourceName};

void follow(org_kde_plasma_window* window) {
    if (window == nullptr) {
        return;
    }
    tracked(window).window.serial = ++windowsSeen;
    org_kde_plasma_window_add_listener(window, &windowListener, nullptr);
}

void onShowDesktop(void*, org_kde_plasma_window_management*, std::uint32_t) {}
void onWindow(void*, org_kde_plasma_window_management* manager, std::uint32_t id) {
    // Versions that announce uuids announce every window that way too.
    if (managementVersion < 13) {
        follow(org_kde_plasma_window_management_get_window(manager, id));
    }
}
void onStacking(void*, org_kde_plasma_window_management*, wl_array*) {}
void onStackingUuids(void*, org_kde_plasma_window_management*, const char*) {}
void onWindowWithUuid(void*, org_kde_plasma_window_management* manager, std::uint32_t,
                      const char* uuid) {
    follow(org_kde_plasma_window_management_get_window_by_uuid(manager, uuid));
}

const org_kde_plasma_window_management_listener managementListener{
    onShowDesktop, onWindow, onStacking, onStackingUuids, onWindowWithUuid};

} // namespace

bool bind(wl_registry* registry, std::uint32_t name, const char* interface, std::uint32_t version) {
    if (bindFakeInput(registry, name, interface, version)) {
        return true;
    }
    if (std::strcmp(interface, org_kde_plasma_window_management_interface.name) != 0 ||
        management != nullptr) {
        return false;
    }
    managementVersion = std::min(version, 16u);
    management = static_cast<org_kde_plasma_window_management*>(wl_registry_bind(
        registry, name, &org_kde_plasma_window_management_interface, managementVersion));
    org_kde_plasma_window_management_add_listener(management, &managementListener, nullptr);
    return true;
}

void disconnected() {
    forgetFakeInput();
    management = nullptr;
    windows.clear();
}

bool hasWindowManagement() {
    return management != nullptr;
}

std::optional<Window> activeWindow() {
    for (const auto& [proxy, entry] : windows) {
        if (entry.active) {
            return entry.window;
        }
    }
    return std::nullopt;
}

} // namespace desktop::wayland::kde
