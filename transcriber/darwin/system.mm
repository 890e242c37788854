// URLs, the current locale and the system version on macOS, from Foundation.
#include "backend.h"

namespace speech {

FileUrl fileURLWithPath(const std::string& path) {
    @autoreleasepool {
        NSURL* url = urlFrom(FileUrl{path});
        if (url == nil) {
            // Kept as given; opening it then fails with a readable description.
            return FileUrl{path};
        }
        // fileURLWithPath: resolves a relative path against the current directory; the
        // absolute URL's path is what every later step opens.
        return FileUrl{utf8(url.absoluteURL.path)};
    }
}

std::string currentLocaleIdentifier() {
    @autoreleasepool {
        return utf8(NSLocale.currentLocale.localeIdentifier);
    }
}

bool isOperatingSystemAtLeast(int major, int minor, int patch) {
    // The program is linked against the macOS 26 SDK (the analyzer shim needs it), so the system
    // reports its real version here, not the compatibility version older SDKs are given.
    const NSOperatingSystemVersion version = {major, minor, patch};
    return [NSProcessInfo.processInfo isOperatingSystemAtLeastVersion:version];
}

} // namespace speech
