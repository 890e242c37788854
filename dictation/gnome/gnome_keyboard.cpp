// The paste on GNOME: the keys the frontmost application pastes with (the Wayland backend's
// table, by app_id), sent as keysyms through the remote-desktop session, so the compositor finds
// them on the user's layout itself. The keys go down once the compositor has taken its own copy
// of the new text, which no paste must be taken for, and are held like a real keyboard's.
#include "backend.h"

#include "../linux/backend.h"
#include "../linux/paste_hold.h"
#include "../wayland/backend.h"

#include <systemd/sd-bus.h>

#include <asio/steady_timer.hpp>

#include <chrono>
#include <memory>
#include <utility>

namespace desktop::gnome {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint32_t keysymV = 0x0076;
constexpr std::uint32_t keysymInsert = 0xff63;
constexpr std::uint32_t keysymShiftL = 0xffe1;
constexpr std::uint32_t keysymControlL = 0xffe3;

struct Keystroke {
    std::uint32_t key = 0;
    std::vector<std::uint32_t> modifiers;
    Clock::time_point pressed;
    std::optional<Clock::time_point> requested;
};
std::optional<Keystroke> keystroke;
std::unique_ptr<asio::steady_timer> releaseTimer;
std::vector<std::function<void()>> afterRelease;
// A paste waiting for the compositor's own read before its keys go down, by its number.
std::optional<std::uint64_t> waiting;
std::uint64_t waitNumber = 0;

void sendKey(std::uint32_t keysym, bool press) {
    callSession("NotifyKeyboardKeysym", [keysym, press](sd_bus_message* m) {
        sd_bus_message_append(m, "ub", keysym, press ? 1 : 0);
    });
}

void runAfterRelease() {
    if (!keystroke && !waiting) {
        for (auto& work : std::exchange(afterRelease, {})) {
            dispatchMain(std::move(work));
        }
    }
}

void finishKeystroke() {
    if (!keystroke) {
        return;
    }
    if (releaseTimer) {
        releaseTimer->cancel();
    }
    sendKey(keystroke->key, false);
    for (auto it = keystroke->modifiers.rbegin(); it != keystroke->modifiers.rend(); ++it) {
        sendKey(*it, false);
    }
    keystroke.reset();
    runAfterRelease();
}

void scheduleRelease() {
    if (!keystroke) {
        return;
    }
    if (!releaseTimer) {
        releaseTimer = std::make_unique<asio::steady_timer>(linux_backend::mainContext());
    }
    releaseTimer->expires_at(linux_backend::releaseDue(keystroke->pressed, true,
                                                       keystroke->requested));
    releaseTimer->async_wait([](const asio::error_code& error) {
        if (!error) {
            finishKeystroke();
        }
    });
}

void press(wayland::PasteKeys paste, std::int64_t count) {
    finishKeystroke();
    Keystroke stroke;
    stroke.key = keysymV;
    stroke.modifiers = {keysymControlL};
    if (paste == wayland::PasteKeys::shiftInsertPrimary) {
        // The session has no primary selection to lend: Shift+Insert pastes whatever the user
        // selected last, which these terminals' users know; nothing else pastes there.
        stroke.key = keysymInsert;
        stroke.modifiers = {keysymShiftL};
    } else if (paste == wayland::PasteKeys::controlShiftV) {
        stroke.modifiers.push_back(keysymShiftL);
    }
    for (const std::uint32_t modifier : stroke.modifiers) {
        sendKey(modifier, true);
    }
    sendKey(stroke.key, true);
    stroke.pressed = Clock::now();
    keystroke = std::move(stroke);
    notePasteKeystroke(count);
    scheduleRelease();
}

} // namespace

void postPaste(const PasteRequest& request) {
    waiting.reset();
    if (!canPostKeystrokes()) {
        runAfterRelease();
        return;
    }
    const auto paste = wayland::pasteKeysForAppId(
        request.application ? request.application->bundleIdentifier : std::nullopt);
    const auto number = ++waitNumber;
    const auto window = focusedWindow();
    waiting = number;
    afterCompositorRead([number, paste, count = request.changeCount,
                         window = window ? window->window : 0] {
        if (waiting != number) {
            return;
        }
        waiting.reset();
        // No keys into a window the core did not check, nor for contents that are gone.
        const auto now = focusedWindow();
        if (!canPostKeystrokes() || (now ? now->window : 0) != window ||
            changeCount(nullptr) != count) {
            runAfterRelease();
            return;
        }
        press(paste, count);
    });
}

void notePasteTextRequested() {
    if (keystroke && !keystroke->requested) {
        keystroke->requested = Clock::now();
        scheduleRelease();
    }
}

void releasePasteKeys() {
    waiting.reset();
    finishKeystroke();
}

void afterPasteKeystroke(std::function<void()> work) {
    if (keystroke || waiting) {
        afterRelease.push_back(std::move(work));
    } else {
        work();
    }
}

} // namespace desktop::gnome
