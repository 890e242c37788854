// The one connection to the compositor: the globals the helper needs, and the main loop serving
// its events. Requests go out as they are made (flush); events are read when the socket is
// readable and dispatched on the main thread, never from a prepared read held across handlers,
// so that a round trip made inside a handler cannot wait on the loop's own read.
#include "backend.h"
#include "connection.h"
#include "kde.h"

#include "../linux/evdev_watch.h"

#include "../linux/main_loop.h"

#include "ext-data-control-v1-client-protocol.h"
#include "virtual-keyboard-unstable-v1-client-protocol.h"
#include "wlr-data-control-unstable-v1-client-protocol.h"
#include "wlr-foreign-toplevel-management-unstable-v1-client-protocol.h"

#include <wayland-client.h>

#include <asio/posix/stream_descriptor.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

namespace desktop::wayland {

namespace {

// Runs inside globals()'s first round trip, once for each global announced. Versions are capped
// with min because binding above what the compositor offers is a protocol error: a seat offered at
// 7 is bound at 5, one offered at 3 at 3.
void onGlobal(void*, wl_registry* registry, std::uint32_t name, const char* interface,
              std::uint32_t version) {
    const auto is = [interface](const wl_interface& known) {
        return std::strcmp(interface, known.name) == 0;
    };
    if (is(wl_seat_interface) && connection().globals.seat == nullptr) {
        // The first seat: the one the user types on in every common set-up.
        connection().globals.seat = static_cast<wl_seat*>(
            wl_registry_bind(registry, name, &wl_seat_interface, std::min(version, 5u)));
    } else if (is(ext_data_control_manager_v1_interface)) {
        connection().globals.extDataControl =
            wl_registry_bind(registry, name, &ext_data_control_manager_v1_interface, 1);
    } else if (is(zwlr_data_control_manager_v1_interface)) {
        // Keeps the version actually bound, not the one offered; the primary selection exists in
        // this protocol only from version 2.
        connection().globals.wlrDataControlVersion = std::min(version, 2u);
        connection().globals.wlrDataControl =
            wl_registry_bind(registry, name, &zwlr_data_control_manager_v1_interface,
                             connection().globals.wlrDataControlVersion);
    } else if (is(zwp_virtual_keyboard_manager_v1_interface)) {
        connection().globals.virtualKeyboardManager =
            wl_registry_bind(registry, name, &zwp_virtual_keyboard_manager_v1_interface, 1);
    } else if (is(zwlr_foreign_toplevel_manager_v1_interface)) {
        connection().globals.toplevelManager = wl_registry_bind(
            registry, name, &zwlr_foreign_toplevel_manager_v1_interface, std::min(version, 3u));
    } else {
        kde::bind(registry, name, interface, version);
    }
}

// Removals are ignored, but libwayland calls through this slot, so it needs a function.
void onGlobalRemove(void*, wl_registry*, std::uint32_t) {}

const wl_registry_listener registryListener{onGlobal, onGlobalRemove};

// One-way: the flag is set before anything else, so a flush or round trip made from the calls
// below returns at once, and a second failure does nothing.
void markBroken() {
    if (!connection().globals.broken) {
        connection().globals.broken = true;
        // No socket exists yet when the first round trip fails. release() cancels the pending wait
        // without closing the descriptor, which belongs to the wl_display.
        if (connection().socket) {
            connection().socket->release();
        }
        clipboardDisconnected();
    }
}

// Arms a single wait; the handler arms the next one as its last step, from the main loop, so the
// calls do not nest.
void serve() {
    if (!connection().socket || connection().globals.broken) {
        return;
    }
    connection().socket->async_wait(
        asio::posix::stream_descriptor::wait_read, [](const asio::error_code& error) {
            if (error || connection().globals.broken) {
                return;
            }
            wl_display* display = connection().globals.display;
            // Preparing fails while events are still queued, so these are dispatched until the
            // queue is empty. No handler runs between the successful prepare and the read.
            while (wl_display_prepare_read(display) != 0) {
                wl_display_dispatch_pending(display);
            }
            // EAGAIN only means there was nothing left to read, for instance because a handler run
            // just above made a round trip.
            if (wl_display_read_events(display) != 0 && errno != EAGAIN) {
                markBroken();
                return;
            }
            // Reading only queued the events; their handlers run here.
            if (wl_display_dispatch_pending(display) < 0) {
                markBroken();
                return;
            }
            // Sends what the handlers requested and what an earlier full socket left over. If this
            // breaks the connection, serve() arms nothing.
            flush();
            serve();
        });
}

} // namespace

// Gives the state without connecting, so listeners can use it while globals() is still at work.
Connection& connection() {
    // Never destroyed: the connection's listeners may still run while the process exits.
    static auto* made = new Connection;
    return *made;
}

// Connects on the first call only; a failed attempt is not repeated. Callers must check both
// display and broken, since a failed connect leaves broken unset.
Globals& globals() {
    if (connection().attempted) {
        return connection().globals;
    }
    // Set before connecting: keyboardConnected() and others below call globals() again and must
    // get the partly filled struct, not a second connection.
    connection().attempted = true;
    wl_display* display = wl_display_connect(nullptr);
    if (display == nullptr) {
        return connection().globals;
    }
    connection().globals.display = display;
    connection().globals.registry = wl_display_get_registry(display);
    wl_registry_add_listener(connection().globals.registry, &registryListener, nullptr);
    // Returns once the announced globals have been through onGlobal, so the parts started below
    // find them bound.
    if (wl_display_roundtrip(display) < 0) {
        markBroken();
        return connection().globals;
    }
    connection().socket = std::make_unique<asio::posix::stream_descriptor>(
        linux_backend::mainContext(), wl_display_get_fd(display));
    // The parts start before the round trips that bring their first events.
    clipboardConnected();
    keyboardConnected();
    workspaceConnected();
    // The parts' first answers (the selection, the seat's keyboard and then its keymap, the open
    // windows).
    roundtrip();
    // onCapabilities requests the keyboard during the first trip, so its keymap can only come with
    // this one.
    roundtrip();
    // Must follow the keymap's arrival, or it would fall back to the default layout.
    keyboardReady();
    serve();
    return connection().globals;
}

// Connects if needed. One data-control protocol and one way of typing are enough, but a compositor
// with a seat and a clipboard and no way of typing gives false.
bool offersProtocols() {
    const Globals& bound = globals();
    return bound.display != nullptr && !bound.broken && bound.seat != nullptr &&
           (bound.extDataControl != nullptr || bound.wlrDataControl != nullptr) &&
           (bound.virtualKeyboardManager != nullptr || kde::hasFakeInput());
}

// Never opens the connection; without one it does nothing.
void flush() {
    if (connection().globals.display == nullptr || connection().globals.broken) {
        return;
    }
    while (wl_display_flush(connection().globals.display) < 0) {
        if (errno == EAGAIN) {
            // The compositor is slow to read; what is left goes with the next flush.
            return;
        }
        markBroken();
        return;
    }
}

// Blocks until the compositor has handled all earlier requests. Handlers run meanwhile, so shared
// state can change before it returns.
bool roundtrip() {
    if (connection().globals.display == nullptr || connection().globals.broken) {
        return false;
    }
    if (wl_display_roundtrip(connection().globals.display) < 0) {
        markBroken();
        return false;
    }
    return true;
}

} // namespace desktop::wayland

namespace desktop::linux_backend {

// Only fills the table; connecting waits for the first globals() call.
void connectWayland(BackendOperations& operations) {
    operations.name = "wayland";
    operations.isProcessTrusted = wayland::isProcessTrusted;
    operations.canPostKeystrokes = wayland::canPostKeystrokes;
    operations.frontmostApplication = wayland::frontmostApplication;
    // Keys are watched through evdev because Wayland sends them only to the focused client.
    operations.canWatchKeys = canWatchEvdevKeys;
    operations.watchKeys = watchEvdevKeys;
    operations.stopWatchingKeys = stopWatchingEvdevKeys;
    operations.generalPasteboard = wayland::generalPasteboard;
    operations.changeCount = wayland::changeCount;
    operations.readPasteboardItems = wayland::readPasteboardItems;
    operations.clearContents = wayland::clearContents;
    operations.writeObjects = wayland::writeObjects;
    operations.whenTextRead = wayland::whenTextRead;
    operations.secondsSincePasteRequest = wayland::secondsSincePasteRequest;
    operations.observesPasteboardReads = true;
    operations.handOverPasteboard = wayland::handOverPasteboard;
    operations.runBackendProcess = wayland::runBackendProcess;
    operations.pasteboardTypeString = &wayland::plainTextType;
    operations.keyboard = &wayland::pasteKeyboard;
}

} // namespace desktop::linux_backend
