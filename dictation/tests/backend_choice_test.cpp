// The start-time choice between the two Linux desktops.
#include "../linux/backend_choice.h"

#include <gtest/gtest.h>

namespace {

using desktop::linux_backend::Backend;
using desktop::linux_backend::BackendEnvironment;
using desktop::linux_backend::chooseBackend;

TEST(BackendChoice, FollowsTheEnvironment) {
    struct Case {
        const char* name;
        BackendEnvironment environment;
        bool compositorOffers;
        Backend expected;
        bool asksCompositor;
    };
    const Case cases[] = {
        {"wlroots compositor", {nullptr, "wayland-1", ":0"}, true, Backend::wayland, true},
        {"GNOME: no protocols, XWayland", {nullptr, "wayland-0", ":0"}, false, Backend::x11, true},
        {"X11 session", {nullptr, nullptr, ":0"}, true, Backend::x11, false},
        {"empty WAYLAND_DISPLAY", {nullptr, "", ":0"}, true, Backend::x11, false},
        {"no protocols and no X server",
         {nullptr, "wayland-0", nullptr},
         false,
         Backend::wayland,
         true},
        {"nothing at all", {}, false, Backend::x11, false},
        {"override x11", {"x11", "wayland-1", ":0"}, true, Backend::x11, false},
        {"override wayland", {"wayland", nullptr, ":0"}, false, Backend::wayland, false},
        {"unknown override ignored", {"Wayland", "wayland-1", ":0"}, false, Backend::x11, true},
        {"X11 keeper", {"wayland", "wayland-1", ":0", true, false}, true, Backend::x11, false},
        {"Wayland keeper", {"x11", "wayland-1", ":0", false, true}, false, Backend::wayland, false},
    };
    for (const auto& c : cases) {
        bool asked = false;
        const Backend chosen = chooseBackend(c.environment, [&] {
            asked = true;
            return c.compositorOffers;
        });
        EXPECT_EQ(chosen, c.expected) << c.name;
        EXPECT_EQ(asked, c.asksCompositor) << c.name;
    }
}

} // namespace
