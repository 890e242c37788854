// The session bus and the remote-desktop session on it. The bus's socket is served by the main
// loop; the helper's own calls are synchronous and short (the compositor answers at once), and
// what they leave queued is served right after. The focused window comes from the shell
// extension's interface on the same bus.
#include "backend.h"

#include "../linux/evdev_watch.h"
#include "../linux/main_loop.h"

#include <systemd/sd-bus.h>

#include <asio/posix/stream_descriptor.hpp>
#include <asio/post.hpp>

#include <memory>

namespace desktop::gnome {

namespace {

constexpr const char* service = "org.gnome.Mutter.RemoteDesktop";
constexpr const char* sessionInterface = "org.gnome.Mutter.RemoteDesktop.Session";
// The shell extension's name, object and interface (packaging/gnome-shell-extension).
constexpr const char* focusService = "org.veltara.Dictation.Shell";
constexpr const char* focusPath = "/org/veltara/Dictation/Focus";
constexpr const char* focusInterface = "org.veltara.Dictation.Focus";
// How long a call may take: the compositor answers within milliseconds, the shell too.
constexpr std::uint64_t callTimeoutMicros = 1'000'000;

// `opened` records the attempt, not its success, so a failed open is not repeated. `broken` is
// never cleared: the pointer may stay set after a failure, so both are tested before use.
sd_bus* connection = nullptr;
bool opened = false;
bool broken = false;
std::unique_ptr<asio::posix::stream_descriptor> socket;
bool pumpScheduled = false;

// Empty means there is no usable session; callSession and canPostKeystrokes go by this alone. It
// is emptied when the session closes, the bus breaks or the start fails.
std::string sessionPath;
bool sessionTried = false;
bool ownerKnown = false; // the first SelectionOwnerChanged, which the clipboard's start sends

void serve();

// One way and done once: the guard keeps a second failure from releasing the descriptor or
// reporting the closing again. The path is emptied before the clipboard's hook runs, so a session
// call made from that hook fails at once instead of using the dead bus.
void markBroken() {
    if (broken) {
        return;
    }
    broken = true;
    if (socket) {
        socket->release(); // the bus owns the descriptor
    }
    sessionPath.clear();
    sessionClosed();
}

// sd_bus_process handles at most one message per call and returns a positive number while there
// was something to do, so it is repeated until it returns 0. The flag is cleared first, so that a
// handler run from this loop can schedule another round.
void pump() {
    pumpScheduled = false;
    if (connection == nullptr || broken) {
        return;
    }
    for (;;) {
        const int processed = sd_bus_process(connection, nullptr);
        if (processed < 0) {
            markBroken();
            return;
        }
        if (processed == 0) {
            break;
        }
    }
}

void serve() {
    if (!socket || broken) {
        return;
    }
    // async_wait reports one readiness only, so the handler arms the next wait itself, after the
    // queue is drained. When pump has found the bus broken, serve returns without arming, and the
    // chain ends.
    socket->async_wait(asio::posix::stream_descriptor::wait_read,
                       [](const asio::error_code& error) {
                           if (error || broken) {
                               return;
                           }
                           pump();
                           serve();
                       });
}

// Reads a{sv} options of SelectionOwnerChanged: the offered types (sent as a struct of one
// string array, though SetSelection takes the array itself) and whether the session owns them.
int onOwnerChanged(sd_bus_message* message, void*, sd_bus_error*) {
    std::vector<std::string> types;
    bool isOwner = false;
    if (sd_bus_message_enter_container(message, 'a', "{sv}") < 0) {
        return 0;
    }
    // Each turn is one dictionary entry: a key, then a variant that must be read or skipped in
    // full, since sd-bus refuses to leave a container with contents unread.
    while (sd_bus_message_enter_container(message, 'e', "sv") > 0) {
        const char* key = nullptr;
        sd_bus_message_read(message, "s", &key);
        const std::string name = key != nullptr ? key : "";
        char type = 0;
        const char* contents = nullptr;
        // Looks at the variant's signature without consuming it. Entering a variant needs the
        // exact signature, so a known key with an unexpected type falls through to the skip below.
        sd_bus_message_peek_type(message, &type, &contents);
        const std::string signature = contents != nullptr ? contents : "";
        if (name == "mime-types" && (signature == "(as)" || signature == "as")) {
            sd_bus_message_enter_container(message, 'v', signature.c_str());
            if (signature == "(as)") {
                sd_bus_message_enter_container(message, 'r', "as");
            }
            sd_bus_message_enter_container(message, 'a', "s");
            const char* mime = nullptr;
            while (sd_bus_message_read(message, "s", &mime) > 0) {
                types.emplace_back(mime);
            }
            sd_bus_message_exit_container(message);
            if (signature == "(as)") {
                sd_bus_message_exit_container(message);
            }
            sd_bus_message_exit_container(message);
        } else if (name == "session-is-owner" && signature == "b") {
            int value = 0;
            sd_bus_message_enter_container(message, 'v', "b");
            sd_bus_message_read(message, "b", &value);
            sd_bus_message_exit_container(message);
            isOwner = value != 0;
        } else {
            sd_bus_message_skip(message, "v");
        }
        sd_bus_message_exit_container(message);
    }
    // Ends the wait in session(), whatever the signal said: even an empty list of types is an
    // answer.
    ownerKnown = true;
    selectionOwnerChanged(std::move(types), isOwner);
    return 0;
}

int onTransfer(sd_bus_message* message, void*, sd_bus_error*) {
    const char* mime = nullptr;
    std::uint32_t serial = 0;
    if (sd_bus_message_read(message, "su", &mime, &serial) >= 0 && mime != nullptr) {
        selectionTransfer(mime, serial);
    }
    return 0;
}

// The compositor ended the session, but the bus itself still works, so `broken` stays false and
// the focused window can still be asked for. `sessionTried` stays set, so no new session is
// created afterwards.
int onClosed(sd_bus_message*, void*, sd_bus_error*) {
    sessionPath.clear();
    sessionClosed();
    return 0;
}

bool callPlain(const char* method) {
    return callSession(method, nullptr);
}

} // namespace

sd_bus* bus() {
    if (opened) {
        return broken ? nullptr : connection;
    }
    opened = true;
    if (sd_bus_open_user(&connection) < 0) {
        connection = nullptr;
        broken = true;
        return nullptr;
    }
    // Bounds the synchronous calls, which block the main loop: they pass no timeout of their own
    // and so take this one, one second.
    sd_bus_set_method_call_timeout(connection, callTimeoutMicros);
    socket = std::make_unique<asio::posix::stream_descriptor>(linux_backend::mainContext(),
                                                              sd_bus_get_fd(connection));
    serve();
    return connection;
}

// Does one step only: handles one queued message, or waits once and leaves what arrived for the
// next call. True means that the bus is alive, not that a message came, so callers loop on their
// own condition.
bool waitForBus(std::chrono::steady_clock::time_point deadline) {
    if (connection == nullptr || broken) {
        return false;
    }
    const int processed = sd_bus_process(connection, nullptr);
    if (processed < 0) {
        markBroken();
        return false;
    }
    if (processed == 0) {
        const auto left = std::chrono::duration_cast<std::chrono::microseconds>(
            deadline - std::chrono::steady_clock::now());
        // A deadline already past must not reach the cast: a negative rest would become an
        // enormous unsigned wait.
        if (left.count() > 0) {
            sd_bus_wait(connection, static_cast<std::uint64_t>(left.count()));
        }
    }
    return !broken;
}

// While sd_bus_call waits for its answer it queues other messages that arrive. Those have already
// left the socket, so its readiness would not announce them, hence a pump after each call. It is
// posted, not called, because sd_bus_process fails when entered again from a bus handler, and pump
// would take that for a broken bus. The flag keeps it to one pending pump.
void schedulePump() {
    if (!pumpScheduled && connection != nullptr && !broken) {
        pumpScheduled = true;
        asio::post(linux_backend::mainContext(), pump);
    }
}

// Asks the bus daemon who owns the name, which does not start the service. A failed call leaves
// `has` at 0 and counts as no.
bool offersRemoteDesktop() {
    sd_bus* connection = bus();
    if (connection == nullptr) {
        return false;
    }
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    int has = 0;
    const int status =
        sd_bus_call_method(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                           "org.freedesktop.DBus", "NameHasOwner", &error, &reply, "s", service);
    if (status >= 0) {
        sd_bus_message_read(reply, "b", &has);
    }
    sd_bus_message_unref(reply);
    sd_bus_error_free(&error);
    schedulePump();
    return has != 0;
}

const std::string& session() {
    if (sessionTried || bus() == nullptr) {
        return sessionPath;
    }
    // Set before the work, so that the session is tried once, and a hook that asks for it while
    // the loops below serve signals gets the current path instead of starting a second one.
    sessionTried = true;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    if (sd_bus_call_method(connection, service, "/org/gnome/Mutter/RemoteDesktop", service,
                           "CreateSession", &error, &reply, "") >= 0) {
        const char* path = nullptr;
        if (sd_bus_message_read(reply, "o", &path) >= 0 && path != nullptr) {
            // Copied, because `path` points into the reply, which is released just below.
            sessionPath = path;
        }
    }
    sd_bus_message_unref(reply);
    sd_bus_error_free(&error);
    if (sessionPath.empty()) {
        return sessionPath;
    }
    const char* path = sessionPath.c_str();
    // The matches come before Start and EnableClipboard, so that the first SelectionOwnerChanged,
    // sent right after enabling, is not missed. With no slot asked for, they last as long as the
    // connection.
    sd_bus_match_signal(connection, nullptr, service, path, sessionInterface,
                        "SelectionOwnerChanged", onOwnerChanged, nullptr);
    sd_bus_match_signal(connection, nullptr, service, path, sessionInterface, "SelectionTransfer",
                        onTransfer, nullptr);
    sd_bus_match_signal(connection, nullptr, service, path, sessionInterface, "Closed", onClosed,
                        nullptr);
    // The clipboard is enabled only once Start has succeeded. Its argument is an options
    // dictionary, which has to be sent even when empty. If either call fails the path is emptied,
    // and the helper then has no session at all.
    const bool enabled =
        callPlain("Start") && callSession("EnableClipboard", [](sd_bus_message* m) {
            sd_bus_message_open_container(m, 'a', "{sv}");
            sd_bus_message_close_container(m);
        });
    if (!enabled) {
        sessionPath.clear();
        return sessionPath;
    }
    // The compositor tells the session who owns the clipboard right after enabling it; a
    // snapshot waits for that (gnome_clipboard.cpp), and it usually comes within this.
    for (int i = 0; i < 20 && !ownerKnown && !broken; ++i) {
        pump();
        if (!ownerKnown) {
            sd_bus_wait(connection, 10'000);
        }
    }
    // The session's keyboard comes into being with its first key, which the compositor drops:
    // let that be a modifier alone, which types nothing, rather than the first paste's Control.
    for (const bool press : {true, false}) {
        callSession("NotifyKeyboardKeysym",
                    [press](sd_bus_message* m) { sd_bus_message_append(m, "ub", 0xffe1u, press); });
    }
    // The compositor makes the keyboard on its own time; a paste right after would be lost with
    // it. Once, at the session's start.
    const auto ready = std::chrono::steady_clock::now() + std::chrono::milliseconds(150);
    // waitForBus returns early whenever a message arrives, so it is repeated until the 150 ms are
    // over or the bus is gone. This blocks the main thread.
    while (std::chrono::steady_clock::now() < ready && waitForBus(ready)) {
    }
    // May be empty even now: a Closed signal served in the loops above clears it.
    return sessionPath;
}

// Does not create the session: until session() has succeeded, or after it closed, this returns
// false without sending anything. `reply` runs only on success and before the answer is released,
// so it must copy the strings it wants to keep.
bool callSession(const char* method, const std::function<void(sd_bus_message*)>& append,
                 const std::function<void(sd_bus_message*)>& reply) {
    if (sessionPath.empty() || connection == nullptr || broken) {
        return false;
    }
    sd_bus_message* call = nullptr;
    if (sd_bus_message_new_method_call(connection, &call, service, sessionPath.c_str(),
                                       sessionInterface, method) < 0) {
        return false;
    }
    if (append) {
        append(call);
    }
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* answer = nullptr;
    const int status = sd_bus_call(connection, call, 0, &error, &answer);
    if (status >= 0 && reply) {
        reply(answer);
    }
    if (status < 0 && !sd_bus_error_is_set(&error)) {
        markBroken(); // the bus itself failed, not the compositor's answer
    }
    sd_bus_message_unref(answer);
    sd_bus_message_unref(call);
    sd_bus_error_free(&error);
    schedulePump();
    return status >= 0;
}

// There is no permission to wait for: the tap needs readable keyboards (its own check), an
// insertion the remote-desktop session (`canPostKeystrokes`).
bool isProcessTrusted() {
    return true;
}

// More than a query: the first call creates and starts the session, with its waits. After a
// refusal or a close it stays false.
bool canPostKeystrokes() {
    return !session().empty();
}

std::optional<FocusedWindow> focusedWindow() {
    sd_bus* connection = bus();
    if (connection == nullptr) {
        return std::nullopt;
    }
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    std::optional<FocusedWindow> focused;
    if (sd_bus_call_method(connection, focusService, focusPath, focusInterface, "FocusedWindow",
                           &error, &reply, "") >= 0) {
        const char* appId = nullptr;
        const char* name = nullptr;
        std::uint64_t window = 0;
        // A window number of 0 is taken as no focused window, whatever the names say. The strings
        // belong to the reply and are copied into the result before it is released.
        if (sd_bus_message_read(reply, "sst", &appId, &name, &window) >= 0 && window != 0) {
            focused =
                FocusedWindow{appId != nullptr ? appId : "", name != nullptr ? name : "", window};
        }
    }
    sd_bus_message_unref(reply);
    sd_bus_error_free(&error);
    schedulePump();
    return focused;
}

// Empty strings from the extension become absent values, so that an unknown identifier is not
// mistaken for a real one: appId "" with name "Files" gives a name, no bundleIdentifier, and the
// window number.
std::optional<RunningApplication> frontmostApplication() {
    const auto focused = focusedWindow();
    if (!focused) {
        return std::nullopt;
    }
    RunningApplication application;
    application.window = focused->window;
    if (!focused->appId.empty()) {
        application.bundleIdentifier = focused->appId;
    }
    if (!focused->name.empty()) {
        application.localizedName = focused->name;
    }
    return application;
}

} // namespace desktop::gnome

namespace desktop::linux_backend {

// Only fills the table; the bus is not opened until one of these operations needs it. Key watching
// comes from evdev, since the session here is used to send keys.
void connectGnome(BackendOperations& operations) {
    operations.name = "gnome";
    operations.isProcessTrusted = gnome::isProcessTrusted;
    operations.canPostKeystrokes = gnome::canPostKeystrokes;
    operations.frontmostApplication = gnome::frontmostApplication;
    operations.canWatchKeys = canWatchEvdevKeys;
    operations.watchKeys = watchEvdevKeys;
    operations.stopWatchingKeys = stopWatchingEvdevKeys;
    operations.generalPasteboard = gnome::generalPasteboard;
    operations.changeCount = gnome::changeCount;
    operations.readPasteboardItems = gnome::readPasteboardItems;
    operations.clearContents = gnome::clearContents;
    operations.writeObjects = gnome::writeObjects;
    operations.whenTextRead = gnome::whenTextRead;
    operations.secondsSincePasteRequest = gnome::secondsSincePasteRequest;
    operations.observesPasteboardReads = true;
    operations.handOverPasteboard = gnome::handOverPasteboard;
    operations.runBackendProcess = gnome::runBackendProcess;
    // The table keeps the addresses of these two objects, which exist for the whole run of the
    // program.
    operations.pasteboardTypeString = &gnome::plainTextType;
    operations.keyboard = &gnome::pasteKeyboard;
}

} // namespace desktop::linux_backend
