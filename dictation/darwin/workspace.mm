// Accessibility and workspace on macOS: the process's trust and NSWorkspace's frontmost
// application.
#include "backend.h"

namespace desktop {

using darwin::utf8;

bool isProcessTrusted() {
    // Unlike AXIsProcessTrustedWithOptions, never shows the permission prompt.
    return AXIsProcessTrusted();
}

bool canPostKeystrokes() {
    // A trusted process may still be denied posting (macOS 10.15 and later keep it apart); the
    // system then drops the keystroke silently. The preflight never prompts.
    return CGPreflightPostEventAccess();
}

std::optional<std::string> keyboardListenRefusal() {
    // A listen-only tap needs Input Monitoring (macOS 10.15 and later), not Accessibility; the
    // system charges it to the responsible process, the host application that started the
    // helper, which is the one to ask for it (CGRequestListenEventAccess). Never prompts.
    if (CGPreflightListenEventAccess()) {
        return std::nullopt;
    }
    return std::string("input-monitoring");
}

std::optional<RunningApplication> frontmostApplication() {
    // nil when no application has the keyboard. NSWorkspace keeps the property current from
    // notifications delivered on the main run loop, which is the one running here.
    NSRunningApplication* app = [[NSWorkspace sharedWorkspace] frontmostApplication];
    if (app == nil) {
        return std::nullopt;
    }
    return RunningApplication{utf8(app.localizedName), utf8(app.bundleIdentifier)};
}

} // namespace desktop
