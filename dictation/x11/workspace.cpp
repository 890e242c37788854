// The frontmost application on X11: the client of the window that _NET_ACTIVE_WINDOW names.
#include "backend.h"

#include "../linux/paste.h"

#include <X11/Xatom.h>
#include <X11/Xutil.h>

#include <string_view>

namespace desktop::x11 {

namespace {

// Reads the identifying properties of the active window and turns them into the names that the
// paste-key choice and the host's query work with. readActiveWindow fills this struct in one pass;
// frontmostClassNames and frontmostApplication then pick from it by their own order of preference.
// An absent or empty property ends up as nullopt, so callers test only for presence.
struct ActiveWindow {
    std::optional<std::string> applicationId; // _GTK_APPLICATION_ID
    std::optional<std::string> instance;      // WM_CLASS, first part
    std::optional<std::string> className;     // WM_CLASS, second part
    std::optional<std::string> title;
};

// STRING properties are ISO 8859-1; the host protocol carries UTF-8.
std::string latin1ToUtf8(const std::string& text) {
    std::string out;
    for (const unsigned char c : text) {
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else {
            // Two bytes carry the top two and the low six bits: 0xE9 becomes 0xC3 0xA9.
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

// The bytes of a format-8 property, or none when the window has no such property.
std::optional<std::string> textProperty(Display* display, Window window, Atom property) {
    const WindowProperty raw(display, window, property, 0x100000);
    if (!raw.read()) {
        return std::nullopt;
    }
    std::optional<std::string> value;
    if (raw.type() != None && raw.format() == 8 && raw.data() != nullptr) {
        value.emplace(reinterpret_cast<const char*>(raw.data()), raw.count());
        // Bytes of other types pass through unconverted.
        if (raw.type() == XA_STRING) {
            value = latin1ToUtf8(*value);
        }
    }
    return value;
}

// Gives a window only for a property of exactly one 32-bit WINDOW item; None, meaning no window is
// active, becomes nullopt.
std::optional<Window> activeWindow(Display* display) {
    const WindowProperty raw(display, DefaultRootWindow(display), atom("_NET_ACTIVE_WINDOW"), 1,
                             false, XA_WINDOW);
    if (!raw.read()) {
        return std::nullopt;
    }
    std::optional<Window> window;
    if (raw.type() == XA_WINDOW && raw.format() == 32 && raw.count() == 1 &&
        raw.data() != nullptr) {
        // Xlib hands out format-32 items as C longs, eight bytes each on 64-bit Linux, so a 32-bit
        // pointer type would be wrong here.
        const Window value = *reinterpret_cast<const unsigned long*>(raw.data());
        if (value != None) {
            window = value;
        }
    }
    return window;
}

std::optional<ActiveWindow> readActiveWindow() {
    Display* display = x11::display();
    if (display == nullptr) {
        return std::nullopt;
    }
    const auto window = activeWindow(display);
    if (!window) {
        // Waiting for a reply can pull events into Xlib's queue, where the socket no longer
        // signals them, so every path that has queried the server schedules a drain.
        scheduleEventDrain();
        return std::nullopt;
    }
    // A window that is gone by now is no application.
    XWindowAttributes attributes;
    if (XGetWindowAttributes(display, *window, &attributes) == 0) {
        scheduleEventDrain();
        return std::nullopt;
    }
    ActiveWindow active;
    active.applicationId = textProperty(display, *window, atom("_GTK_APPLICATION_ID"));
    if (const auto wmClass = textProperty(display, *window, XA_WM_CLASS)) {
        // "instance\0class\0"
        const std::string_view bytes(*wmClass);
        const auto split = bytes.find('\0');
        // Without a NUL, split is npos and the whole value becomes the instance, leaving the class
        // unset.
        active.instance = std::string(bytes.substr(0, split));
        if (split != std::string_view::npos) {
            auto rest = bytes.substr(split + 1);
            // For "xterm\0XTerm\0" split is 5, rest starts as "XTerm\0" and is cut to "XTerm"; a
            // missing final NUL keeps all of rest.
            rest = rest.substr(0, rest.find('\0'));
            active.className = std::string(rest);
        }
    }
    active.title = textProperty(display, *window, atom("_NET_WM_NAME"));
    if (!active.title) {
        active.title = textProperty(display, *window, XA_WM_NAME);
    }
    for (auto* value :
         {&active.applicationId, &active.instance, &active.className, &active.title}) {
        // Clearing empty strings lets the fallbacks in frontmostApplication move on to the next
        // name.
        if (*value && (*value)->empty()) {
            value->reset();
        }
    }
    scheduleEventDrain();
    return active;
}

} // namespace

std::optional<Window> activeClientWindow() {
    Display* display = x11::display();
    if (display == nullptr) {
        return std::nullopt;
    }
    const auto window = activeWindow(display);
    scheduleEventDrain();
    return window;
}

// The class comes before the instance; the list is empty when there is no active window or it sets
// neither.
std::vector<std::string> frontmostClassNames() {
    std::vector<std::string> names;
    if (const auto active = readActiveWindow()) {
        for (const auto* name : {&active->className, &active->instance}) {
            if (*name) {
                names.push_back(**name);
            }
        }
    }
    return names;
}

bool frontmostPastesPrimary() {
    return linux_backend::pasteKeysFor(frontmostClassNames()) ==
           linux_backend::PasteKeys::shiftInsertPrimary;
}

std::optional<RunningApplication> frontmostApplication() {
    // Asked by the host directly, so a server that came back is connected to here.
    display(true);
    const auto active = readActiveWindow();
    if (!active) {
        return std::nullopt;
    }
    RunningApplication application;
    // Stays nullopt when the window has neither an application id nor a class, even if a title
    // supplies the name below.
    application.bundleIdentifier =
        active->applicationId ? active->applicationId : active->className;
    application.localizedName = active->className ? active->className : active->title;
    return application;
}

} // namespace desktop::x11
