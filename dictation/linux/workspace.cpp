// Accessibility and the frontmost application on Linux: the chosen backend's.
#include "../desktop.h"
#include "backend_operations.h"

namespace desktop {

bool isProcessTrusted() {
    return linux_backend::backend().isProcessTrusted();
}

bool canPostKeystrokes() {
    return linux_backend::backend().canPostKeystrokes();
}

std::optional<RunningApplication> frontmostApplication() {
    return linux_backend::backend().frontmostApplication();
}

} // namespace desktop
