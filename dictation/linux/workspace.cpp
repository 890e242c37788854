// Accessibility and the frontmost application on Linux: the chosen backend's.
#include "../desktop.h"
#include "backend_operations.h"

namespace desktop {

bool isProcessTrusted() {
    return linux_backend::backend().isProcessTrusted();
}

std::optional<std::string> keyboardListenRefusal() {
    // No permission of its own on Linux: the display or compositor serves the helper or not.
    return isProcessTrusted() ? std::nullopt : std::optional<std::string>(std::string());
}

bool canPostKeystrokes() {
    return linux_backend::backend().canPostKeystrokes();
}

std::optional<RunningApplication> frontmostApplication() {
    return linux_backend::backend().frontmostApplication();
}

} // namespace desktop
