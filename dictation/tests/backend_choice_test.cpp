// The start-time choice between the Linux desktops.
#include "../linux/backend_choice.h"

#include <gtest/gtest.h>

namespace {

using desktop::linux_backend::Backend;
using desktop::linux_backend::BackendEnvironment;
using desktop::linux_backend::chooseBackend;

// Runs chooseBackend over a table of environments, with lambdas standing in for the two desktop
// probes, and checks both the backend returned and whether the compositor was asked. The rows fix
// an order of precedence: a keeper flag beats the override, a recognised override beats detection,
// and a null or empty WAYLAND_DISPLAY leads to X11 without asking the compositor. No display
// server is needed, since every input comes from the row.
TEST(BackendChoice, FollowsTheEnvironment) {
    struct Case {
        const char* name;
        // Filled by position: the override, WAYLAND_DISPLAY, the X display, then the X11, Wayland
        // and GNOME keeper flags. Reordering the struct's members would silently change what the
        // rows mean.
        BackendEnvironment environment;
        bool compositorOffers; // data-control and a keyboard (wlroots, or KWin for a listed binary)
        bool remoteDesktop;    // GNOME's remote-desktop service on the session bus
        Backend expected;
        bool asksCompositor;
    };
    // The override is matched by exact case: "Wayland" is not "wayland", so that row goes on to
    // detection, finds neither desktop service and ends at X11 because ":0" is set.
    const Case cases[] = {
        {"wlroots or KWin", {nullptr, "wayland-1", ":0"}, true, false, Backend::wayland, true},
        {"GNOME", {nullptr, "wayland-0", ":0"}, false, true, Backend::gnome, true},
        // A compositor without the protocols and no remote desktop: X11 through XWayland.
        {"neither, XWayland", {nullptr, "wayland-0", ":0"}, false, false, Backend::x11, true},
        {"X11 session", {nullptr, nullptr, ":0"}, true, true, Backend::x11, false},
        {"empty WAYLAND_DISPLAY", {nullptr, "", ":0"}, true, true, Backend::x11, false},
        {"no protocols and no X server",
         {nullptr, "wayland-0", nullptr},
         false,
         false,
         Backend::wayland,
         true},
        {"nothing at all", {}, false, false, Backend::x11, false},
        {"override x11", {"x11", "wayland-1", ":0"}, true, true, Backend::x11, false},
        {"override wayland", {"wayland", nullptr, ":0"}, false, false, Backend::wayland, false},
        {"override kde", {"kde", "wayland-0", ":0"}, false, true, Backend::wayland, false},
        {"override gnome", {"gnome", "wayland-0", ":0"}, true, false, Backend::gnome, false},
        {"unknown override ignored",
         {"Wayland", "wayland-1", ":0"},
         false,
         false,
         Backend::x11,
         true},
        {"X11 keeper", {"wayland", "wayland-1", ":0", true}, true, true, Backend::x11, false},
        {"Wayland keeper",
         {"x11", "wayland-1", ":0", false, true},
         false,
         false,
         Backend::wayland,
         false},
        {"GNOME keeper",
         {"x11", "wayland-1", ":0", false, false, true},
         true,
         false,
         Backend::gnome,
         false},
    };
    for (const auto& c : cases) {
        // Reset for each row, so one row's question cannot count for the next.
        bool asked = false;
        const Backend chosen = chooseBackend(
            c.environment,
            [&] {
                asked = true;
                return c.compositorOffers;
            },
            [&] { return c.remoteDesktop; });
        // EXPECT lets the remaining rows run after a mismatch, and the name tells which row
        // failed.
        EXPECT_EQ(chosen, c.expected) << c.name;
        EXPECT_EQ(asked, c.asksCompositor) << c.name;
    }
}

} // namespace
