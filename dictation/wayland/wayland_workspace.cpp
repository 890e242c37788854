// The frontmost application on Wayland: the activated toplevel that foreign-toplevel management
// reports, or on KWin the active plasma window. Its app_id stands for the bundle identifier; its
// name is the Name of the desktop entry of that app_id, else the window's title.
#include "backend.h"
#include "connection.h"
#include "kde.h"

#include "wlr-foreign-toplevel-management-unstable-v1-client-protocol.h"

#include <wayland-client.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

namespace desktop::wayland {

namespace {

WorkspaceState& state() {
    return connection().workspace;
}

void onTitle(void*, zwlr_foreign_toplevel_handle_v1* handle, const char* title) {
    state().toplevels[handle].pendingTitle = title;
}
void onAppId(void*, zwlr_foreign_toplevel_handle_v1* handle, const char* appId) {
    state().toplevels[handle].pendingAppId = appId;
}
void onOutputEnter(void*, zwlr_foreign_toplevel_handle_v1*, wl_output*) {}
void onOutputLeave(void*, zwlr_foreign_toplevel_handle_v1*, wl_output*) {}
void onState(void*, zwlr_foreign_toplevel_handle_v1* handle, wl_array* states) {
    bool activated = false;
    const auto* values = static_cast<const std::uint32_t*>(states->data);
    for (std::size_t i = 0; i < states->size / sizeof(std::uint32_t); ++i) {
        activated = activated || values[i] == ZWLR_FOREIGN_TOPLEVEL_HANDLE_V1_STATE_ACTIVATED;
    }
    state().toplevels[handle].pendingActivated = activated;
}
void onDone(void*, zwlr_foreign_toplevel_handle_v1* handle) {
    Toplevel& toplevel = state().toplevels[handle];
    toplevel.appId = toplevel.pendingAppId;
    toplevel.title = toplevel.pendingTitle;
    toplevel.activated = toplevel.pendingActivated;
}
void onClosed(void*, zwlr_foreign_toplevel_handle_v1* handle) {
    state().toplevels.erase(handle);
    zwlr_foreign_toplevel_handle_v1_destroy(handle);
}
void onParent(void*, zwlr_foreign_toplevel_handle_v1*, zwlr_foreign_toplevel_handle_v1*) {}

const zwlr_foreign_toplevel_handle_v1_listener handleListener{
    onTitle, onAppId, onOutputEnter, onOutputLeave, onState, onDone, onClosed, onParent};

void onToplevel(void*, zwlr_foreign_toplevel_manager_v1*, zwlr_foreign_toplevel_handle_v1* handle) {
    state().toplevels[handle].serial = ++state().toplevelsSeen;
    zwlr_foreign_toplevel_handle_v1_add_listener(handle, &handleListener, nullptr);
}
void onFinished(void*, zwlr_foreign_toplevel_manager_v1*) {}

const zwlr_foreign_toplevel_manager_v1_listener managerListener{onToplevel, onFinished};

const Toplevel* activated() {
    for (const auto& [handle, toplevel] : state().toplevels) {
        if (toplevel.activated) {
            return &toplevel;
        }
    }
    return nullptr;
}

// The Name of the [Desktop Entry] group of one file.
std::optional<std::string> entryName(const std::string& path) {
    std::ifstream file(path);
    if (!file) {
        return std::nullopt;
    }
    std::string line;
    bool inEntry = false;
    while (std::getline(file, line)) {
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        if (!line.empty() && line.front() == '[') {
            inEntry = line == "[Desktop Entry]";
            continue;
        }
        if (!inEntry || line.rfind("Name", 0) != 0) {
            continue;
        }
        std::size_t at = 4;
        while (at < line.size() && line[at] == ' ') {
            ++at;
        }
        if (at < line.size() && line[at] == '=') {
            std::string value = line.substr(at + 1);
            value.erase(0, value.find_first_not_of(' '));
            if (!value.empty()) {
                return value;
            }
        }
    }
    return std::nullopt;
}

std::vector<std::string> dataDirectories() {
    std::vector<std::string> directories;
    const char* home = std::getenv("XDG_DATA_HOME");
    if (home != nullptr && *home == '/') {
        directories.emplace_back(home);
    } else if (const char* user = std::getenv("HOME"); user != nullptr && *user != '\0') {
        directories.push_back(std::string(user) + "/.local/share");
    }
    const char* dirs = std::getenv("XDG_DATA_DIRS");
    std::stringstream list(dirs != nullptr && *dirs != '\0' ? dirs : "/usr/local/share:/usr/share");
    std::string directory;
    while (std::getline(list, directory, ':')) {
        if (!directory.empty() && directory.front() == '/') {
            directories.push_back(directory);
        }
    }
    return directories;
}

} // namespace

void workspaceConnected() {
    if (auto* manager = static_cast<zwlr_foreign_toplevel_manager_v1*>(globals().toplevelManager)) {
        zwlr_foreign_toplevel_manager_v1_add_listener(manager, &managerListener, nullptr);
    }
}

std::optional<std::string> desktopEntryName(const std::string& appId) {
    // An app_id is a name, not a path.
    if (appId.empty() || appId.find('/') != std::string::npos || appId.front() == '.') {
        return std::nullopt;
    }
    for (const auto& directory : dataDirectories()) {
        for (const auto& candidate :
             {appId, [&] {
                  std::string lower = appId;
                  for (char& c : lower) {
                      c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                  }
                  return lower;
              }()}) {
            std::string path = directory;
            path += "/applications/";
            path += candidate;
            path += ".desktop";
            if (auto name = entryName(path)) {
                return name;
            }
        }
    }
    return std::nullopt;
}

namespace {

struct Active {
    std::uint64_t serial = 0;
    std::string appId, title;
};

bool tracksWindows() {
    return globals().toplevelManager != nullptr || kde::hasWindowManagement();
}

// The active window after a round trip: the latest activation, not the one the loop has served
// so far. What a lost connection last said is no news about the desktop now.
std::optional<Active> active() {
    if (!tracksWindows() || !roundtrip()) {
        return std::nullopt;
    }
    if (globals().toplevelManager != nullptr) {
        const Toplevel* toplevel = activated();
        if (toplevel == nullptr) {
            return std::nullopt;
        }
        return Active{toplevel->serial, toplevel->appId, toplevel->title};
    }
    const auto window = kde::activeWindow();
    if (!window) {
        return std::nullopt;
    }
    // KWin names an XWayland window's app by its resource name, a native one by its app_id.
    return Active{window->serial, !window->appId.empty() ? window->appId : window->resourceName,
                  window->title};
}

} // namespace

std::uint64_t frontmostToplevel() {
    const auto window = active();
    return window ? window->serial : 0;
}

std::optional<std::string> frontmostAppId() {
    const auto window = active();
    if (!window || window->appId.empty()) {
        return std::nullopt;
    }
    return window->appId;
}

std::optional<RunningApplication> frontmostApplication() {
    const auto window = active();
    if (!window) {
        return std::nullopt;
    }
    RunningApplication application;
    application.window = window->serial;
    if (!window->appId.empty()) {
        application.bundleIdentifier = window->appId;
        application.localizedName = desktopEntryName(window->appId);
    }
    if (!application.localizedName && !window->title.empty()) {
        application.localizedName = window->title;
    }
    return application;
}

// Wayland has no one permission for watching and typing: the tap needs readable keyboards under
// /dev/input (its own check), an insertion the compositor's protocols (`canPostKeystrokes`), and
// neither waits for the other.
bool isProcessTrusted() {
    return true;
}

} // namespace desktop::wayland
