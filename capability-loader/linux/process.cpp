// The process's own facts on Linux: its executable's path and its environment.
#include "../system.h"

#include <unistd.h>

namespace quarrow::platform {

bool executable_path(char* buffer, std::size_t capacity) {
    if (capacity == 0) {
        return false;
    }
    const ssize_t length = ::readlink("/proc/self/exe", buffer, capacity);
    // readlink truncates silently: a result that fills the buffer may not be the whole path.
    if (length < 0 || static_cast<std::size_t>(length) >= capacity) {
        return false;
    }
    buffer[length] = '\0';
    return true;
}

char*** process_environment() {
    return &environ;
}

} // namespace quarrow::platform
