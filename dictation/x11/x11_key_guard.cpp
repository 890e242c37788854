// The paste keys' guard. XTest keys stay down after the client that pressed them is gone, and
// the server repeats a held key for as long as it stays down: a helper killed, crashed or
// stopped while its Control+V is down would have the focused window paste again and again and
// turn the user's next keys into shortcuts. So the paste key's autorepeat is off while the
// helper holds it, and a small process of the helper's own (this executable started again with
// guardVariable in its environment) learns of every press and release on a socket; when the
// socket closes (the helper ended, however) it lets go of whatever is still down and turns the
// repeat back on. The helper starts it with its first paste.
//
// The guard also keeps a copy of the user's contents each time the helper gives them back: a
// helper killed while it serves them would take them with it. When the socket closes and nobody
// owns the clipboard any more, the guard becomes the keeper of that copy.
#include "backend.h"

#include <X11/XKBlib.h>
#include <X11/extensions/XTest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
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
    // The user's contents given back: an 8-byte size, then what a keeper is handed.
    kept = 'K',
    // The helper's own text: what was kept is no longer on the clipboard.
    forgotten = 'F',
};

// Larger contents are not copied to the guard: the main thread would wait too long for it.
constexpr std::size_t largestKept = 4 * 1024 * 1024;
constexpr auto keptSendLimit = std::chrono::milliseconds(100);

struct Guard {
    int socket = -1;
    bool failed = false; // not to be started again after a failed start
};
Guard guard;

// Whether the guard runs, started now if it never was.
// Whether this executable runs its backend processes first thing (the helper's main does): the
// guard is this executable started again, and a program that would not become the guard (a test
// program linking the backend) must not start copies of itself.
bool answersBackendProcesses = false;

bool started() {
    if (!answersBackendProcesses) {
        return false;
    }
    if (guard.socket < 0 && !guard.failed) {
        const auto spawned = linux_backend::spawnKeeper(guardVariable, keeperTokenLength);
        if (!spawned) {
            guard.failed = true;
            return false;
        }
        guard.socket = spawned->socket;
        // The token first, as a keeper checks it; the socket never blocks the main thread.
        ::send(guard.socket, spawned->token.data(), spawned->token.size(),
               MSG_NOSIGNAL | MSG_DONTWAIT);
    }
    return guard.socket >= 0;
}

// A guard that is gone or stuck cannot help any more; the keys and contents still go out.
void giveUp() {
    ::close(guard.socket);
    guard.socket = -1;
    guard.failed = true;
}

// Sends all of `bytes`, waiting for the guard at most `keptSendLimit` in all.
void sendAll(const std::string& bytes) {
    const auto deadline = std::chrono::steady_clock::now() + keptSendLimit;
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t count = ::send(guard.socket, bytes.data() + sent, bytes.size() - sent,
                                     MSG_NOSIGNAL | MSG_DONTWAIT);
        if (count > 0) {
            sent += static_cast<std::size_t>(count);
            continue;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now())
                              .count();
        if ((count < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) || left <= 0) {
            giveUp();
            return;
        }
        pollfd descriptor{guard.socket, POLLOUT, 0};
        ::poll(&descriptor, 1, static_cast<int>(left));
    }
}

void send(Message message, KeyCode keycode) {
    if (started()) {
        sendAll(std::string{message, static_cast<char>(keycode)});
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

// Takes the messages that `input` holds whole, leaving a message cut short there.
void takeMessages(std::string& input, Held& keys, std::string& keptItems) {
    std::size_t at = 0;
    while (input.size() - at >= 2) {
        const char message = input[at];
        if (message == kept) {
            std::uint64_t size = 0;
            if (input.size() - at < 1 + sizeof size) {
                break;
            }
            std::memcpy(&size, input.data() + at + 1, sizeof size);
            if (input.size() - at - 1 - sizeof size < size) {
                break;
            }
            keptItems.assign(input, at + 1 + sizeof size, size);
            at += 1 + sizeof size + size;
            continue;
        }
        const auto keycode = static_cast<KeyCode>(static_cast<unsigned char>(input[at + 1]));
        at += 2;
        if (message == forgotten) {
            keptItems.clear();
            continue;
        }
        forget(keys.down, keycode);
        if (message == released) {
            continue;
        }
        keys.down.push_back(keycode);
        if (message == pressedWithoutRepeat &&
            std::find(keys.repeatOff.begin(), keys.repeatOff.end(), keycode) ==
                keys.repeatOff.end()) {
            keys.repeatOff.push_back(keycode);
        }
    }
    input.erase(0, at);
}

int runGuard() {
    // Nothing of the host's stays alive in the guard: not a descriptor it let the helper inherit
    // (its pipe would never see the end), not its working directory (a mount it wants gone).
    ::close_range(STDERR_FILENO + 1, ~0U, 0);
    if (::chdir("/") != 0) {
        return 1;
    }
    Display* display = XOpenDisplay(nullptr);
    Held keys;
    std::string input;
    std::string keptItems;
    char buffer[64 * 1024];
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
        input.append(buffer, static_cast<std::size_t>(count));
        takeMessages(input, keys, keptItems);
    }
    if (display == nullptr) {
        return 0;
    }
    letGo(display, keys);
    XCloseDisplay(display);
    // The helper is gone. If it went while serving the user's own contents, nobody owns the
    // clipboard now (or the helper's window still does, a moment longer): the guard keeps them.
    KeeperItems kept;
    if (keptItems.empty() || !parseKeeperItems(keptItems, kept) || kept.clipboard.empty()) {
        return 0;
    }
    std::string().swap(keptItems);
    return serveKeptItems(std::move(kept));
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

void guardClipboard(const std::vector<PasteboardItem>& items) {
    const bool helpersText =
        std::any_of(items.begin(), items.end(), [](const PasteboardItem& item) {
            return std::any_of(item->entries.begin(), item->entries.end(),
                               [](const Entry& entry) { return entry.type == transientType; });
        });
    if (helpersText) {
        // Only once the guard exists: the helper's first text comes before its first keys.
        if (guard.socket >= 0) {
            send(forgotten, 0);
        }
        return;
    }
    if (!started()) {
        return;
    }
    const Bytes serialized = serializeKeeperItems({helperWindow(), items, {}});
    if (serialized.size() > largestKept) {
        send(forgotten, 0);
        return;
    }
    std::string message(1, kept);
    const std::uint64_t size = serialized.size();
    message.append(reinterpret_cast<const char*>(&size), sizeof size);
    message += serialized;
    sendAll(message);
}

void noteBackendProcessesAnswered() {
    answersBackendProcesses = true;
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
