// The paste keys of an application, as each Linux backend names it: X11 by the active window's
// WM_CLASS (class, then instance), Wayland by the activated toplevel's app_id that the core found
// frontmost. One table serves both, so an application pastes with the same keys on either.
#include "../linux/paste.h"
#include "../wayland/backend.h"

#include <gtest/gtest.h>

namespace {

using desktop::linux_backend::PasteKeys;
using desktop::linux_backend::pasteKeysFor;

TEST(PasteKeys, EachApplicationPastesWithTheSameKeysOnBothBackends) {
    struct Case {
        const char* application;
        std::vector<std::string> x11;     // WM_CLASS class, instance
        std::vector<std::string> wayland; // app_id
        PasteKeys expected;
    };
    const Case cases[] = {
        {"Emacs yanks", {"Emacs", "emacs"}, {"emacs"}, PasteKeys::controlY},
        {"xterm pastes PRIMARY", {"XTerm", "xterm"}, {"xterm"}, PasteKeys::shiftInsertPrimary},
        {"urxvt", {"URxvt", "urxvt"}, {"URxvt"}, PasteKeys::shiftInsertPrimary},
        {"GNOME Terminal",
         {"Gnome-terminal", "gnome-terminal-server"},
         {"org.gnome.Terminal"},
         PasteKeys::controlShiftV},
        {"Konsole", {"konsole", "konsole"}, {"org.kde.konsole"}, PasteKeys::controlShiftV},
        {"Tilix", {"Tilix", "tilix"}, {"com.gexperts.Tilix"}, PasteKeys::controlShiftV},
        {"foot", {"foot", "foot"}, {"foot"}, PasteKeys::controlShiftV},
        {"kitty", {"kitty", "kitty"}, {"kitty"}, PasteKeys::controlShiftV},
        {"an editor", {"Mousepad", "mousepad"}, {"org.xfce.mousepad"}, PasteKeys::controlV},
        {"a browser", {"Chromium", "chromium"}, {"chromium"}, PasteKeys::controlV},
        {"no names at all", {}, {}, PasteKeys::controlV},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(pasteKeysFor(c.x11), c.expected) << c.application << " on X11";
        EXPECT_EQ(pasteKeysFor(c.wayland), c.expected) << c.application << " on Wayland";
    }
}

TEST(PasteKeys, TheInstanceCountsWhenTheClassIsUnknown) {
    // xterm started with -class names its class after the user's choice.
    EXPECT_EQ(pasteKeysFor({"MyTerm", "xterm"}), PasteKeys::shiftInsertPrimary);
    // The first known name wins.
    EXPECT_EQ(pasteKeysFor({"Emacs", "xterm"}), PasteKeys::controlY);
}

TEST(PasteKeys, WaylandNamesTheApplicationByTheCoresFrontmostAppId) {
    const auto& keyboard = desktop::wayland::pasteKeyboard;
    desktop::PasteRequest request;
    EXPECT_TRUE(keyboard.applicationNames(request).empty());
    request.application = desktop::RunningApplication{"Emacs", std::nullopt};
    EXPECT_TRUE(keyboard.applicationNames(request).empty()) << "a name is no app_id";
    request.application->bundleIdentifier = "emacs";
    EXPECT_EQ(pasteKeysFor(keyboard.applicationNames(request)), PasteKeys::controlY);
}

} // namespace
