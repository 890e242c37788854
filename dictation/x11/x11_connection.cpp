// The X connection: opening it when DISPLAY names a reachable server, serving its descriptor
// from the main loop, and closing it quietly when the server goes away, so that a lost display
// means "not trusted" and never ends the helper.
#include "backend.h"

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlibint.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xfixes.h>

#include <asio/posix/stream_descriptor.hpp>
#include <asio/post.hpp>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <poll.h>
#include <string>
#include <unordered_map>

namespace desktop::x11 {

namespace {

struct Connection {
    Display* display = nullptr;
    // The display's own lock, set aside while the connection is open (see `openConnection`).
    _XLockPtrs* lockFunctions = nullptr;
    _XLockInfo* lockInfo = nullptr;
    Window window = None;
    int xinputOpcode = -1;
    bool hasXTest = false;
    int xfixesEventBase = -1;
    int xkbEventBase = -1;
    std::unique_ptr<asio::posix::stream_descriptor> descriptor;
    std::unordered_map<std::string, Atom> atoms;
};

Connection* current = nullptr;
bool attempted = false;
bool broken = false; // set from inside Xlib by the I/O error exit handler
bool drainPosted = false;

// Xlib's default handlers end the process; these only take note. The I/O error handler is
// process-wide and also runs for the clipboard reader's displays on their own thread, so it
// leaves the note to each display's exit handler: the main display's sets `broken`.
int onProtocolError(Display*, XErrorEvent*) {
    return 0;
}
int onIOError(Display*) {
    return 0;
}
void onIOErrorExit(Display*, void*) {
    broken = true;
}

void closeConnection() {
    if (current == nullptr) {
        return;
    }
    Connection* connection = current;
    current = nullptr;
    if (connection->descriptor) {
        // Xlib owns the descriptor and closes it in XCloseDisplay.
        connection->descriptor->release();
    }
    tapDisconnected();
    clipboardDisconnected();
    // Put back for XCloseDisplay, which frees it; nothing runs on the display in between.
    connection->display->lock_fns = connection->lockFunctions;
    connection->display->lock = connection->lockInfo;
    XCloseDisplay(connection->display);
    delete connection;
    broken = false;
}

void drainEvents();

void watchDescriptor(Connection* connection) {
    connection->descriptor->async_wait(asio::posix::stream_descriptor::wait_read,
                                       [connection](const asio::error_code& error) {
                                           if (error || current != connection) {
                                               return;
                                           }
                                           drainEvents();
                                           if (current == connection) {
                                               watchDescriptor(connection);
                                           }
                                       });
}

void dispatchEvent(XEvent& event) {
    if (event.type == GenericEvent ||
        (current->xkbEventBase >= 0 && event.type == current->xkbEventBase)) {
        tapHandleEvent(event);
    } else {
        clipboardHandleEvent(event);
    }
}

void drainEvents() {
    drainPosted = false;
    while (current != nullptr && !broken && XPending(current->display) > 0) {
        XEvent event;
        XNextEvent(current->display, &event);
        dispatchEvent(event);
    }
    if (broken) {
        closeConnection();
    }
}

bool openConnection() {
    attempted = true;
    const char* name = std::getenv("DISPLAY");
    if (name == nullptr || *name == '\0') {
        return false;
    }
    static const bool handlersInstalled = [] {
        XSetErrorHandler(onProtocolError);
        XSetIOErrorHandler(onIOError);
        return true;
    }();
    (void)handlersInstalled;
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) {
        return false;
    }
    // Xlib makes every display thread-safe with a lock of its own. When the server goes away, it
    // releases that lock before calling the I/O error handlers, and once the exit handler has
    // returned the Xlib function that met the error releases it again: an unlock of an unlocked
    // mutex, on every lost server. Only the main thread ever uses this display, so it needs no
    // lock; without one every lock operation is a no-op, and returning from the exit handler
    // (which keeps the helper alive) leaves Xlib in a consistent state.
    auto* connection = new Connection;
    connection->display = display;
    connection->lockFunctions = display->lock_fns;
    connection->lockInfo = display->lock;
    display->lock_fns = nullptr;
    display->lock = nullptr;
    XSetIOErrorExitHandler(display, onIOErrorExit, nullptr);

    int event = 0;
    int error = 0;
    int opcode = 0;
    if (XQueryExtension(display, "XInputExtension", &opcode, &event, &error)) {
        int major = 2;
        int minor = 2;
        if (XIQueryVersion(display, &major, &minor) == Success) {
            connection->xinputOpcode = opcode;
        }
    }
    int major = 0;
    int minor = 0;
    connection->hasXTest = XTestQueryExtension(display, &event, &error, &major, &minor);
    if (XFixesQueryExtension(display, &event, &error)) {
        XFixesQueryVersion(display, &major, &minor);
        connection->xfixesEventBase = event;
    }
    major = XkbMajorVersion;
    minor = XkbMinorVersion;
    if (XkbQueryExtension(display, &opcode, &event, &error, &major, &minor)) {
        connection->xkbEventBase = event;
    }
    // Never mapped: it owns the selection and receives the helper's conversions.
    connection->window =
        XCreateSimpleWindow(display, DefaultRootWindow(display), -10, -10, 1, 1, 0, 0, 0);
    XSelectInput(display, connection->window, PropertyChangeMask);
    XStoreName(display, connection->window, "veltara-dictation");

    current = connection;
    connection->descriptor = std::make_unique<asio::posix::stream_descriptor>(
        linux_backend::mainContext(), ConnectionNumber(display));
    watchDescriptor(connection);
    tapConnected();
    clipboardConnected();
    XFlush(display);
    if (broken) {
        closeConnection();
        return false;
    }
    scheduleEventDrain();
    return true;
}

} // namespace

Display* display(bool attempt) {
    if (broken) {
        if (!attempt) {
            // Callers up the stack may still hold the display: close it on the next turn.
            scheduleEventDrain();
            return nullptr;
        }
        closeConnection();
    }
    if (current == nullptr && (attempt || !attempted)) {
        openConnection();
    }
    return current != nullptr ? current->display : nullptr;
}

bool canWatchAndType() {
    return current != nullptr && current->xinputOpcode >= 0 && current->hasXTest;
}

int xinputOpcode() {
    return current != nullptr ? current->xinputOpcode : -1;
}

int xfixesEventBase() {
    return current != nullptr ? current->xfixesEventBase : -1;
}

int xkbEventBase() {
    return current != nullptr ? current->xkbEventBase : -1;
}

Window helperWindow() {
    return current != nullptr ? current->window : None;
}

Atom atom(const char* name) {
    if (current == nullptr) {
        return None;
    }
    auto found = current->atoms.find(name);
    if (found != current->atoms.end()) {
        return found->second;
    }
    const Atom value = XInternAtom(current->display, name, False);
    current->atoms.emplace(name, value);
    return value;
}

bool connectionBroken() {
    return broken || current == nullptr;
}

bool waitForEvent(const std::function<bool(const XEvent&)>& match, Clock::time_point deadline,
                  XEvent& event) {
    auto predicate = [](Display*, XEvent* candidate, XPointer argument) -> Bool {
        return (*reinterpret_cast<const std::function<bool(const XEvent&)>*>(argument))(*candidate);
    };
    for (;;) {
        if (connectionBroken()) {
            return false;
        }
        Display* display = current->display;
        if (XCheckIfEvent(display, &event, predicate,
                          reinterpret_cast<XPointer>(
                              const_cast<std::function<bool(const XEvent&)>*>(&match)))) {
            scheduleEventDrain();
            return true;
        }
        if (broken) {
            return false;
        }
        const auto now = Clock::now();
        if (now >= deadline) {
            scheduleEventDrain();
            return false;
        }
        XFlush(display);
        const auto remaining =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1;
        pollfd descriptor{ConnectionNumber(display), POLLIN, 0};
        if (::poll(&descriptor, 1, static_cast<int>(remaining)) > 0) {
            XEventsQueued(display, QueuedAfterReading);
        }
    }
}

Time serverTime() {
    if (connectionBroken()) {
        return CurrentTime;
    }
    const Atom property = atom("VELTARA_TIMESTAMP");
    const Window window = current->window;
    XChangeProperty(current->display, window, property, XA_INTEGER, 32, PropModeAppend, nullptr, 0);
    XEvent event;
    const bool answered = waitForEvent(
        [window, property](const XEvent& candidate) {
            return candidate.type == PropertyNotify && candidate.xproperty.window == window &&
                   candidate.xproperty.atom == property;
        },
        Clock::now() + std::chrono::seconds(1), event);
    return answered ? event.xproperty.time : CurrentTime;
}

void scheduleEventDrain() {
    if (drainPosted || current == nullptr) {
        return;
    }
    drainPosted = true;
    asio::post(linux_backend::mainContext(), [] { drainEvents(); });
}

WindowProperty::WindowProperty(Display* display, Window window, Atom property, long length,
                               bool remove, Atom requestedType) {
    unsigned long after = 0;
    read_ = XGetWindowProperty(display, window, property, 0, length, remove ? True : False,
                               requestedType, &type_, &format_, &count_, &after, &data_) == Success;
    if (!read_) {
        type_ = None;
        format_ = 0;
        count_ = 0;
        data_ = nullptr;
    }
}

WindowProperty::~WindowProperty() {
    if (data_ != nullptr) {
        XFree(data_);
    }
}

Bytes WindowProperty::bytes() const {
    if (data_ == nullptr || format_ == 0) {
        return Bytes();
    }
    // Xlib hands format-32 items over as longs; the bytes kept are 32-bit values.
    if (format_ == 32) {
        Bytes bytes(count_ * 4, '\0');
        for (unsigned long i = 0; i < count_; ++i) {
            const auto value = static_cast<std::uint32_t>(reinterpret_cast<const long*>(data_)[i]);
            std::memcpy(bytes.data() + i * 4, &value, 4);
        }
        return bytes;
    }
    return Bytes(reinterpret_cast<const char*>(data_), count_ * static_cast<unsigned>(format_ / 8));
}

bool isProcessTrusted() {
    // Called only from the core, never from within the backend, so a dead connection can be
    // closed here and a new one tried at once. A round trip finds a server that went away.
    if (Display* display = x11::display()) {
        XSync(display, False);
        scheduleEventDrain();
    }
    x11::display(true);
    return canWatchAndType() && !connectionBroken();
}

bool canPostKeystrokes() {
    // XTest, which isProcessTrusted has already asked for; X11 has no separate permission.
    return x11::display() != nullptr && canWatchAndType() && !connectionBroken();
}

} // namespace desktop::x11

namespace desktop::linux_backend {

void connectX11(BackendOperations& operations) {
    operations.name = "x11";
    operations.isProcessTrusted = x11::isProcessTrusted;
    operations.canPostKeystrokes = x11::canPostKeystrokes;
    operations.frontmostApplication = x11::frontmostApplication;
    operations.canWatchKeys = x11::canWatchKeys;
    operations.watchKeys = x11::watchKeys;
    operations.stopWatchingKeys = x11::stopWatchingKeys;
    x11::fillPasteboardOperations(operations);
    operations.keyboard = &x11::pasteKeyboard;
}

} // namespace desktop::linux_backend
