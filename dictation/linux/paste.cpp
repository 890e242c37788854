// The paste on Linux: desktop.h's `postPaste` over the chosen backend's `PasteKeyboard`.
#include "paste.h"

#include "backend_operations.h"
#include "main_loop.h"
#include "paste_hold.h"

#include <asio/steady_timer.hpp>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <memory>
#include <string_view>
#include <utility>

namespace desktop::linux_backend {

namespace {

using Clock = std::chrono::steady_clock;

// Applications whose default keys do not paste the clipboard with Control+V, by a name their
// windows carry in lower case: on X11 WM_CLASS (its class or instance part: xprop WM_CLASS shows
// them), on Wayland the app_id (XWayland windows carry their WM_CLASS class there). Add one with
// every name it goes by.
struct ApplicationPaste {
    std::string_view name;
    PasteKeys keys;
};
constexpr ApplicationPaste applicationPastes[] = {
    // Emacs scrolls on Control+V; Control+Y yanks, and with the default select-enable-clipboard
    // yanks the clipboard when another program has set it.
    {"emacs", PasteKeys::controlY},
    // Stock xterm and urxvt bind no key to the clipboard; Shift+Insert pastes PRIMARY.
    {"xterm", PasteKeys::shiftInsertPrimary},
    {"uxterm", PasteKeys::shiftInsertPrimary},
    {"urxvt", PasteKeys::shiftInsertPrimary},
    {"rxvt-unicode", PasteKeys::shiftInsertPrimary},
    {"rxvt", PasteKeys::shiftInsertPrimary},
    // xfce4-terminal asks for confirmation before a multi-line Control+Shift+V paste; its
    // Shift+Insert paste of PRIMARY goes through without one.
    {"xfce4-terminal", PasteKeys::shiftInsertPrimary},
    // The VTE family.
    {"org.gnome.terminal", PasteKeys::controlShiftV},
    {"gnome-terminal", PasteKeys::controlShiftV},
    {"gnome-terminal-server", PasteKeys::controlShiftV},
    {"org.gnome.console", PasteKeys::controlShiftV},
    {"kgx", PasteKeys::controlShiftV},
    {"lxterminal", PasteKeys::controlShiftV},
    {"mate-terminal", PasteKeys::controlShiftV},
    {"com.gexperts.tilix", PasteKeys::controlShiftV},
    {"tilix", PasteKeys::controlShiftV},
    {"terminator", PasteKeys::controlShiftV},
    {"sakura", PasteKeys::controlShiftV},
    // The others that paste the clipboard with Control+Shift+V.
    {"org.kde.konsole", PasteKeys::controlShiftV},
    {"konsole", PasteKeys::controlShiftV},
    {"kitty", PasteKeys::controlShiftV},
    {"alacritty", PasteKeys::controlShiftV},
    {"org.wezfurlong.wezterm", PasteKeys::controlShiftV},
    {"wezterm", PasteKeys::controlShiftV},
    {"foot", PasteKeys::controlShiftV},
    {"footclient", PasteKeys::controlShiftV},
    {"st", PasteKeys::controlShiftV},
    {"st-256color", PasteKeys::controlShiftV},
    {"qterminal", PasteKeys::controlShiftV},
    {"terminology", PasteKeys::controlShiftV},
};

// Keysyms (X11's and xkbcommon's) and the evdev keys that carry them on a US keyboard.
constexpr std::uint32_t keysymV = 0x76;
constexpr std::uint32_t keysymY = 0x79;
constexpr std::uint32_t keysymInsert = 0xff63;
constexpr std::uint32_t keysymShiftL = 0xffe1;
constexpr std::uint32_t keysymControlL = 0xffe3;
constexpr unsigned evdevV = 47;
constexpr unsigned evdevY = 21;
constexpr unsigned evdevInsert = 110;
constexpr unsigned evdevLeftShift = 42;
constexpr unsigned evdevLeftControl = 29;

// Once the keys are up the target may still be at its paste: Chromium goes on with a paste that
// waited for an input event only at the release, and fetches the text again then. So where the
// backend sees the requests, work that must not overtake the paste waits, after the release,
// until the clipboard has had no request for a while, at most `longestSettle`.
constexpr auto quietAfterRelease = std::chrono::milliseconds(40);
constexpr auto longestSettle = std::chrono::milliseconds(200);

// The paste keystroke whose key is down (the modifiers pressed with it are up again at once).
struct Keystroke {
    unsigned key = 0;
    Clock::time_point pressed;
    bool watchesFetch = false;                // whether the target's fetch of the text is seen
    std::optional<Clock::time_point> fetched; // when the target fetched it
};

// The paste's state, for the helper's life.
struct Paste {
    std::optional<Keystroke> keystroke;
    std::uint64_t keystrokeNumber = 0; // one per keystroke, so that late callbacks know theirs
    std::unique_ptr<asio::steady_timer> releaseTimer;
    std::vector<std::function<void()>> afterRelease;
    // A Shift+Insert paste waiting for the user's PRIMARY to be read, by its number.
    std::optional<std::uint64_t> waiting;
    std::uint64_t waitNumber = 0;
    std::optional<Clock::time_point> settlingSince; // the release, while the target settles
    Clock::time_point lastRequest;
    std::unique_ptr<asio::steady_timer> settleTimer;
};
Paste paste;

const PasteKeyboard& keyboard() {
    return *backend().keyboard;
}

asio::steady_timer& timer(std::unique_ptr<asio::steady_timer>& slot) {
    if (!slot) {
        slot = std::make_unique<asio::steady_timer>(mainContext());
    }
    return *slot;
}

void runAfterRelease() {
    for (auto& work : std::exchange(paste.afterRelease, {})) {
        dispatchMain(std::move(work));
    }
}

// Runs the work that waited for the keystroke once the target has settled after the release.
void awaitSettling() {
    if (!paste.settlingSince) {
        return;
    }
    if (paste.keystroke) {
        paste.settlingSince.reset(); // a new keystroke's release settles for both
        return;
    }
    const auto now = Clock::now();
    const auto quietAt = std::max(*paste.settlingSince, paste.lastRequest) + quietAfterRelease;
    const auto limit = *paste.settlingSince + longestSettle;
    if (now < quietAt && now < limit) {
        auto& settle = timer(paste.settleTimer);
        settle.expires_at(std::min(quietAt, limit));
        settle.async_wait([](const asio::error_code& error) {
            if (!error) {
                awaitSettling();
            }
        });
        return;
    }
    paste.settlingSince.reset();
    runAfterRelease();
}

// Lets go of the keystroke's key now; the work that waited for that goes to the main loop, once
// the target has settled where the backend sees its requests.
void finishKeystroke() {
    if (!paste.keystroke) {
        return;
    }
    if (paste.releaseTimer) {
        paste.releaseTimer->cancel();
    }
    const PasteKeyboard& keys = keyboard();
    keys.sendKey(paste.keystroke->key, false);
    keys.flush();
    paste.keystroke.reset();
    if (keys.settlesAfterRelease) {
        paste.settlingSince = Clock::now();
        awaitSettling();
    } else if (!paste.waiting) {
        runAfterRelease();
    }
}

// The keystroke's keys come up when the hold is over, on the main loop, which stays free
// meanwhile. Set again when the fetch is seen.
void scheduleRelease() {
    if (!paste.keystroke) {
        return;
    }
    auto& release = timer(paste.releaseTimer);
    release.expires_at(releaseDue(paste.keystroke->pressed, paste.keystroke->watchesFetch,
                                  paste.keystroke->fetched));
    release.async_wait([](const asio::error_code& error) {
        if (!error) {
            finishKeystroke();
        }
    });
}

// Presses the paste's keys, after lifting the modifiers the user holds, for the contents at
// `count`; they come up after the hold.
void press(Pasteboard pasteboard, PasteKeys keys, std::int64_t count) {
    finishKeystroke();
    const PasteKeyboard& board = keyboard();
    Keystroke stroke;
    std::vector<unsigned> modifiers;
    if (keys == PasteKeys::shiftInsertPrimary) {
        stroke.key = board.keyFor(keysymInsert, evdevInsert);
        modifiers.push_back(board.keyFor(keysymShiftL, evdevLeftShift));
    } else {
        stroke.key = keys == PasteKeys::controlY ? board.keyTyping(keysymY, evdevY)
                                                 : board.keyTyping(keysymV, evdevV);
        modifiers.push_back(board.keyFor(keysymControlL, evdevLeftControl));
        if (keys == PasteKeys::controlShiftV) {
            modifiers.push_back(board.keyFor(keysymShiftL, evdevLeftShift));
        }
    }
    if (board.liftHeldModifiers != nullptr) {
        board.liftHeldModifiers();
    }
    for (const unsigned modifier : modifiers) {
        board.sendKey(modifier, true);
    }
    board.sendKey(stroke.key, true);
    // The target takes the modifiers from the key's press; held on for the hold, they would turn
    // the keys the user types meanwhile into shortcuts. X11 merges the helper's keys with the
    // user's on one core keyboard and delivers each key with the modifiers down at that moment,
    // before any client could see it and react, so only modifiers already up keep the user's keys
    // as typed. The key stays down: the target may finish its paste only at its release.
    for (auto it = modifiers.rbegin(); it != modifiers.rend(); ++it) {
        board.sendKey(*it, false);
    }
    stroke.pressed = Clock::now();
    stroke.watchesFetch = keys != PasteKeys::shiftInsertPrimary || board.seesPrimaryFetch;
    paste.keystroke = stroke;
    const auto number = ++paste.keystrokeNumber;
    if (keys != PasteKeys::shiftInsertPrimary && board.watchPasteFetch != nullptr) {
        board.watchPasteFetch(pasteboard, count, number);
    }
    scheduleRelease();
    board.flush();
    board.notePasteKeystroke(pasteboard, count);
}

// A paste that posted nothing: work held for it runs now.
void releaseAfterPaste() {
    if (!paste.keystroke && !paste.settlingSince && !paste.waiting) {
        runAfterRelease();
    }
}

} // namespace

PasteKeys pasteKeysFor(const std::vector<std::string>& names) {
    for (const auto& name : names) {
        std::string lower = name;
        std::transform(lower.begin(), lower.end(), lower.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        for (const auto& application : applicationPastes) {
            if (application.name == lower) {
                return application.keys;
            }
        }
    }
    return PasteKeys::controlV;
}

void notePasteTextFetched(std::optional<std::uint64_t> keystroke) {
    if (paste.keystroke && !paste.keystroke->fetched &&
        (!keystroke || *keystroke == paste.keystrokeNumber)) {
        paste.keystroke->fetched = Clock::now();
        scheduleRelease();
    }
}

bool pasteAwaitsFetch(std::uint64_t keystroke) {
    return paste.keystroke && paste.keystrokeNumber == keystroke && !paste.keystroke->fetched;
}

void notePasteboardRequest() {
    paste.lastRequest = Clock::now();
}

bool pasteWaiting() {
    return paste.waiting.has_value();
}

void releasePasteKeys() {
    paste.waiting.reset();
    finishKeystroke();
}

void afterPasteKeysUp(std::function<void()> work) {
    if (paste.keystroke || paste.settlingSince || paste.waiting) {
        paste.afterRelease.push_back(std::move(work));
    } else {
        work();
    }
}

} // namespace desktop::linux_backend

namespace desktop {

void releasePasteKeys() {
    linux_backend::releasePasteKeys();
}

bool keyboardTakenElsewhere() {
    const auto check = linux_backend::backend().keyboard->keyboardTakenElsewhere;
    return check != nullptr && check();
}

void postPaste(const PasteRequest& request) {
    using namespace linux_backend;
    paste.waiting.reset(); // a paste still waiting for PRIMARY is given up: this one is newer
    const PasteKeyboard& board = keyboard();
    if (!board.ready()) {
        releaseAfterPaste();
        return;
    }
    Pasteboard pasteboard = request.pasteboard;
    const auto keys = pasteKeysFor(board.applicationNames(request));
    if (keys != PasteKeys::shiftInsertPrimary) {
        press(pasteboard, keys, request.changeCount);
        return;
    }
    if (auto saved = board.primaryToSave(pasteboard)) {
        board.lendPrimary(pasteboard, std::move(*saved));
        press(pasteboard, keys, request.changeCount);
        return;
    }
    // PRIMARY changed since the snapshot read it (or a burst went on without one, or another
    // client owns it): it is read now, off the main thread, and the keys wait for it, into the
    // window the core checked only. Work that must not overtake the paste waits too.
    const auto number = ++paste.waitNumber;
    const auto window = board.focusedWindow();
    paste.waiting = number;
    if (board.notePasteWaiting != nullptr) {
        board.notePasteWaiting(pasteboard, request.changeCount);
    }
    board.readPrimary(pasteboard, [number, window, pasteboard,
                                   count = request.changeCount](std::vector<PasteboardItem> saved) {
        if (paste.waiting != number) {
            return;
        }
        paste.waiting.reset();
        const PasteKeyboard& board = keyboard();
        // Another window has the focus, another client took the keyboard (a locker that came up
        // during the read), or the text is gone: no keys into what the core did not check. The
        // read it waits for times out.
        if (!board.ready() || (board.needsFocusedWindow && !window) ||
            board.focusedWindow() != window || changeCount(pasteboard) != count ||
            desktop::keyboardTakenElsewhere()) {
            releaseAfterPaste();
            return;
        }
        // A selection that could not be read in time is not given back, as with a failed read.
        board.lendPrimary(pasteboard, std::move(saved));
        press(pasteboard, PasteKeys::shiftInsertPrimary, count);
    });
}

} // namespace desktop
