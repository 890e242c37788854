// The GNOME backend of the Linux helper. GNOME's compositor offers clients none of the Wayland
// protocols the Wayland backend needs; it offers a remote-desktop session on the session bus
// instead (org.gnome.Mutter.RemoteDesktop, no prompt for a client of the user's own session), with
// the clipboard and the keyboard, and the focused window comes from the helper's own small shell
// extension (packaging/gnome-shell-extension). Keys are watched through evdev, as on every
// Wayland desktop (linux/evdev_watch.h). Its operations carry the names of the desktop.h
// functions they stand for; `connectGnome` (gnome_session.cpp) puts them in the Linux backend
// table (linux/backend_operations.h). Main thread only, unless a declaration says otherwise.
#pragma once

#include "../desktop.h"
#include "../linux/backend_operations.h"
#include "../linux/desktop_objects.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

struct sd_bus;
struct sd_bus_message;

namespace desktop::gnome {

// ---- The session (gnome_session.cpp) ------------------------------------------------------------

// The session bus, opened on the first call and served by the main loop from then on; null when
// there is none.
sd_bus* bus();
// Whether the session bus has a remote-desktop service: the compositor is GNOME's.
bool offersRemoteDesktop();
// The remote-desktop session, created and started with its clipboard on the first call: its
// object path, empty when the compositor refused one or the bus is gone.
const std::string& session();
// Calls `method` of the session with the arguments `append` adds; whether the call succeeded.
// `reply`, when given, reads the answer.
bool callSession(const char* method, const std::function<void(sd_bus_message*)>& append,
                 const std::function<void(sd_bus_message*)>& reply = nullptr);
// Serves what the bus has queued, once the current handler is over.
void schedulePump();
// Serves the bus now, waiting for a message until `deadline` when none is queued; false once the
// bus is gone. For the few waits the compositor answers within milliseconds.
bool waitForBus(std::chrono::steady_clock::time_point deadline);

// Hooks of the clipboard part (gnome_clipboard.cpp), called from the session's signals.
void selectionOwnerChanged(std::vector<std::string> mimeTypes, bool sessionIsOwner);
void selectionTransfer(const std::string& mimeType, std::uint32_t serial);
void sessionClosed();

// ---- Accessibility and workspace (gnome_session.cpp) -------------------------------------------

bool isProcessTrusted();
bool canPostKeystrokes();

// The focused window as the helper's shell extension reports it; none without the extension or
// without a focused window.
struct FocusedWindow {
    std::string appId, name;
    std::uint64_t window = 0;
};
std::optional<FocusedWindow> focusedWindow();
std::optional<RunningApplication> frontmostApplication();

// ---- Pasteboard (gnome_clipboard.cpp) -----------------------------------------------------------

Pasteboard generalPasteboard();
std::int64_t changeCount(Pasteboard pasteboard);
void readPasteboardItems(Pasteboard pasteboard, PasteboardItemsHandler done);
std::int64_t clearContents(Pasteboard pasteboard);
bool writeObjects(Pasteboard pasteboard, const std::vector<PasteboardItem>& items);
// `whenPasteboardRead` without waiting for the paste keys to be up (the shared layer adds that).
void whenTextRead(Pasteboard pasteboard, std::int64_t changeCount, double timeout,
                  std::function<void(bool read)> work);
std::optional<double> secondsSincePasteRequest(Pasteboard pasteboard, std::int64_t changeCount);
void handOverPasteboard(Pasteboard pasteboard, std::function<void()> done);
std::optional<int> runBackendProcess();
extern const std::string plainTextType;

// Called right after the paste keystroke for the contents at `changeCount` went down: from now
// on a read of the text is the target's.
void notePasteKeystroke(std::int64_t changeCount);

// ---- The paste's keyboard (gnome_keyboard.cpp)
// ---------------------------------------------------

// The remote-desktop session's keyboard, which the shared paste (linux/paste.cpp) presses its
// keys on.
extern const linux_backend::PasteKeyboard pasteKeyboard;

} // namespace desktop::gnome
