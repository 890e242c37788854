// The paste keys' guard. XTest keys stay down after the client that pressed them is gone, and
// the server repeats a held key for as long as it stays down: a helper killed, crashed or
// stopped while its Control+V is down would have the focused window paste again and again and
// turn the user's next keys into shortcuts. So the paste key's autorepeat is off while the
// helper holds it, and a small process of the helper's own (this executable started again with
// guardVariable in its environment) learns of every press and release on a socket; when the
// socket closes (the helper ended, however) it lets go of whatever is still down and turns the
// repeat back on. The helper starts it with its first paste.
#include "backend.h"

#include <X11/XKBlib.h>
#include <X11/extensions/XTest.h>

#include <algorithm>
#include <cerrno>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace desktop::x11 {

namespace {

constexpr const char* guardVariable = "VELTARA_DICTATION_KEY_GUARD";

// One message on the guard's socket: what happened and the keycode.
enum Message : char {
    pressed = 'd',              // down, its repeat as it was
    pressedWithoutRepeat = 'D', // down, its repeat switched off by the helper
    released = 'u',
};

struct Guard {
    int socket = -1;
    bool failed = false; // not to be started again after a failed start
};
Guard guard;

void send(Message message, KeyCode keycode) {
    if (guard.socket < 0 && !guard.failed) {
        const auto started = linux_backend::spawnKeeper(guardVariable, keeperTokenLength);
        if (!started) {
            guard.failed = true;
            return;
        }
        guard.socket = started->socket;
        // The token first, as a keeper checks it; the socket never blocks the main thread.
        ::send(guard.socket, started->token.data(), started->token.size(),
               MSG_NOSIGNAL | MSG_DONTWAIT);
    }
    if (guard.socket < 0) {
        return;
    }
    const char bytes[2] = {message, static_cast<char>(keycode)};
    if (::send(guard.socket, bytes, 2, MSG_NOSIGNAL | MSG_DONTWAIT) != 2) {
        // A guard that is gone or stuck cannot help any more; the keys still go out.
        ::close(guard.socket);
        guard.socket = -1;
        guard.failed = true;
    }
}

bool repeats(Display* display, KeyCode keycode) {
    XKeyboardState state{};
    XGetKeyboardControl(display, &state);
    return state.global_auto_repeat == AutoRepeatModeOn &&
           (static_cast<unsigned char>(state.auto_repeats[keycode / 8]) & (1u << (keycode % 8))) !=
               0;
}

void setRepeat(Display* display, KeyCode keycode, bool on) {
    XKeyboardControl control{};
    control.key = keycode;
    control.auto_repeat_mode = on ? AutoRepeatModeOn : AutoRepeatModeOff;
    XChangeKeyboardControl(display, KBKey | KBAutoRepeatMode, &control);
}

// The keys the helper holds now, and those whose repeat it switched off.
struct Held {
    std::vector<KeyCode> down;
    std::vector<KeyCode> repeatOff;
};
Held held;

void forget(std::vector<KeyCode>& keys, KeyCode keycode) {
    keys.erase(std::remove(keys.begin(), keys.end(), keycode), keys.end());
}

// Lets go of everything in `keys` on `display`: the guard's last act.
void letGo(Display* display, const Held& keys) {
    for (const KeyCode keycode : keys.down) {
        XTestFakeKeyEvent(display, keycode, False, CurrentTime);
    }
    for (const KeyCode keycode : keys.repeatOff) {
        setRepeat(display, keycode, true);
    }
    XSync(display, False);
}

int runGuard() {
    Display* display = XOpenDisplay(nullptr);
    Held keys;
    char buffer[256];
    std::size_t pending = 0; // a message split over two reads
    char first = 0;
    for (;;) {
        pollfd descriptors[2] = {{STDIN_FILENO, POLLIN, 0},
                                 {display ? ConnectionNumber(display) : -1, POLLIN, 0}};
        if (::poll(descriptors, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        if (display && (descriptors[1].revents & (POLLHUP | POLLERR)) != 0) {
            return 0; // the server went, and the keys with it
        }
        if (display && (descriptors[1].revents & POLLIN) != 0) {
            while (XPending(display) > 0) {
                XEvent event;
                XNextEvent(display, &event);
            }
        }
        if ((descriptors[0].revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
            continue;
        }
        const ssize_t count = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count <= 0) {
            break;
        }
        for (ssize_t i = 0; i < count; ++i) {
            if (pending == 0) {
                first = buffer[i];
                pending = 1;
                continue;
            }
            pending = 0;
            const auto keycode = static_cast<KeyCode>(static_cast<unsigned char>(buffer[i]));
            forget(keys.down, keycode);
            if (first == released) {
                continue;
            }
            keys.down.push_back(keycode);
            if (first == pressedWithoutRepeat &&
                std::find(keys.repeatOff.begin(), keys.repeatOff.end(), keycode) ==
                    keys.repeatOff.end()) {
                keys.repeatOff.push_back(keycode);
            }
        }
    }
    if (display != nullptr) {
        letGo(display, keys);
    }
    return 0;
}

} // namespace

void guardKey(Display* display, KeyCode keycode, bool press, bool withoutRepeat) {
    if (press) {
        forget(held.down, keycode);
        held.down.push_back(keycode);
        bool switched = false;
        if (withoutRepeat && repeats(display, keycode)) {
            setRepeat(display, keycode, false);
            held.repeatOff.push_back(keycode);
            switched = true;
        }
        send(switched ? pressedWithoutRepeat : pressed, keycode);
        return;
    }
    forget(held.down, keycode);
    send(released, keycode);
    if (std::find(held.repeatOff.begin(), held.repeatOff.end(), keycode) != held.repeatOff.end()) {
        forget(held.repeatOff, keycode);
        setRepeat(display, keycode, true);
    }
}

std::optional<int> runKeyGuard() {
    switch (linux_backend::acceptKeeperStart(guardVariable, keeperTokenLength)) {
    case linux_backend::KeeperStart::notStarted:
        return std::nullopt;
    case linux_backend::KeeperStart::refused:
        return 1;
    case linux_backend::KeeperStart::accepted:
        break;
    }
    return runGuard();
}

} // namespace desktop::x11
