// URLs, the current locale and the system version on Linux.
#include "../speech.h"

#include <cerrno>
#include <cstdlib>
#include <unistd.h>
#include <vector>

namespace speech {

FileUrl fileURLWithPath(const std::string& path) {
    // The empty path names no file, not the working directory.
    if (path.empty() || path.front() == '/') {
        return {path};
    }
    std::vector<char> directory(4096);
    while (::getcwd(directory.data(), directory.size()) == nullptr) {
        if (errno != ERANGE) {
            // No working directory to resolve against: keep the path relative.
            return {path};
        }
        directory.resize(directory.size() * 2);
    }
    std::string absolute(directory.data());
    if (absolute.back() != '/') {
        absolute += '/';
    }
    return {absolute + path};
}

std::string currentLocaleIdentifier() {
    // The locale the user's messages are in, as the C library would choose it.
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* value = std::getenv(name);
        if (value == nullptr || *value == '\0') {
            continue;
        }
        std::string identifier(value);
        identifier = identifier.substr(0, identifier.find_first_of(".@"));
        if (identifier.empty() || identifier == "C" || identifier == "POSIX") {
            break;
        }
        return identifier;
    }
    // The C locale's language is English with US conventions.
    return "en_US";
}

bool isOperatingSystemAtLeast(int, int, int) {
    // This is not macOS, so no macOS version is reached: only the recognizer path runs here.
    return false;
}

} // namespace speech
