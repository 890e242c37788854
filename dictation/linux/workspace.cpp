// The frontmost application on X11: the client of the window that _NET_ACTIVE_WINDOW names.
#include "backend.h"
#include "backend_choice.h"

#include "../gnome/backend.h"
#include "../wayland/backend.h"

#include <X11/Xatom.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <cctype>
#include <string_view>

namespace desktop::x11 {

namespace {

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
        if (raw.type() == XA_STRING) {
            value = latin1ToUtf8(*value);
        }
    }
    return value;
}

std::optional<Window> activeWindow(Display* display) {
    const WindowProperty raw(display, DefaultRootWindow(display), atom("_NET_ACTIVE_WINDOW"), 1,
                             false, XA_WINDOW);
    if (!raw.read()) {
        return std::nullopt;
    }
    std::optional<Window> window;
    if (raw.type() == XA_WINDOW && raw.format() == 32 && raw.count() == 1 &&
        raw.data() != nullptr) {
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
        active.instance = std::string(bytes.substr(0, split));
        if (split != std::string_view::npos) {
            auto rest = bytes.substr(split + 1);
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
        if (*value && (*value)->empty()) {
            value->reset();
        }
    }
    scheduleEventDrain();
    return active;
}

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// Applications whose default keys do not paste the CLIPBOARD with Control+V, by WM_CLASS (its
// instance or class part, in lower case), and the paste that their default key bindings accept:
// terminal emulators, which read Control+V as a literal ^V, and Emacs; every other application
// gets Control+V. Add one here with the names its windows carry (xprop WM_CLASS shows them).
struct ApplicationPaste {
    std::string_view wmClass;
    PasteKeys keys;
};
constexpr ApplicationPaste applicationPastes[] = {
    // Emacs scrolls on Control+V; Control+Y yanks, and with the default select-enable-clipboard
    // yanks the CLIPBOARD when another program has set it.
    {"emacs", PasteKeys::controlY},
    // Stock xterm and urxvt bind no key to the CLIPBOARD; Shift+Insert pastes PRIMARY.
    {"xterm", PasteKeys::shiftInsertPrimary},
    {"uxterm", PasteKeys::shiftInsertPrimary},
    {"urxvt", PasteKeys::shiftInsertPrimary},
    {"rxvt-unicode", PasteKeys::shiftInsertPrimary},
    {"rxvt", PasteKeys::shiftInsertPrimary},
    // xfce4-terminal asks for confirmation before a multi-line Control+Shift+V paste; its
    // Shift+Insert paste of PRIMARY goes through without one.
    {"xfce4-terminal", PasteKeys::shiftInsertPrimary},
    // The VTE family.
    {"gnome-terminal", PasteKeys::controlShiftV},
    {"gnome-terminal-server", PasteKeys::controlShiftV},
    {"lxterminal", PasteKeys::controlShiftV},
    {"mate-terminal", PasteKeys::controlShiftV},
    {"tilix", PasteKeys::controlShiftV},
    {"terminator", PasteKeys::controlShiftV},
    {"sakura", PasteKeys::controlShiftV},
    {"kgx", PasteKeys::controlShiftV},
    {"org.gnome.console", PasteKeys::controlShiftV},
    // The others that paste the CLIPBOARD with Control+Shift+V.
    {"konsole", PasteKeys::controlShiftV},
    {"kitty", PasteKeys::controlShiftV},
    {"alacritty", PasteKeys::controlShiftV},
    {"wezterm", PasteKeys::controlShiftV},
    {"org.wezfurlong.wezterm", PasteKeys::controlShiftV},
    {"foot", PasteKeys::controlShiftV},
    {"footclient", PasteKeys::controlShiftV},
    {"st", PasteKeys::controlShiftV},
    {"st-256color", PasteKeys::controlShiftV},
    {"qterminal", PasteKeys::controlShiftV},
    {"terminology", PasteKeys::controlShiftV},
};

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

PasteKeys frontmostPasteKeys() {
    const auto active = readActiveWindow();
    if (!active) {
        return PasteKeys::controlV;
    }
    for (const auto* name : {&active->className, &active->instance}) {
        if (!*name) {
            continue;
        }
        const std::string wmClass = lower(**name);
        for (const auto& application : applicationPastes) {
            if (application.wmClass == wmClass) {
                return application.keys;
            }
        }
    }
    return PasteKeys::controlV;
}

} // namespace desktop::x11

namespace desktop {

std::optional<RunningApplication> frontmostApplication() {
    if (linux_backend::usesGnome())
        return gnome::frontmostApplication();
    if (linux_backend::usesWayland())
        return wayland::frontmostApplication();
    // Asked by the host directly, so a server that came back is connected to here.
    x11::display(true);
    const auto active = x11::readActiveWindow();
    if (!active) {
        return std::nullopt;
    }
    RunningApplication application;
    application.bundleIdentifier =
        active->applicationId ? active->applicationId : active->className;
    application.localizedName = active->className ? active->className : active->title;
    return application;
}

} // namespace desktop
