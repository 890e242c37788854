// A capability library for the tests, built once per name (FIXTURE_NAME). It appends one line to
// the file named by QUARROW_TEST_RECORD when it is loaded and when its startup callback runs:
//   <name> <event> <monotonic ms> A=<value> B=<value> pid=<process id>
// A line's environment sets QUARROW_TEST_RECORD, so a record also shows that the environment was
// in place before the library was opened.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dlfcn.h>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace {

std::string shown(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) {
        return "(unset)";
    }
    std::string text;
    for (const char* c = value; *c != '\0'; ++c) {
        if (*c == '\r') {
            text += "\\r";
        } else {
            text += *c;
        }
    }
    return text;
}

void record(const char* event) {
    const char* file = std::getenv("QUARROW_TEST_RECORD");
    if (file == nullptr || *file == '\0') {
        return;
    }
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const long long ms = static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
    const std::string line = std::string(FIXTURE_NAME) + " " + event + " " + std::to_string(ms) +
                             " A=" + shown("A") + " B=" + shown("B") +
                             " pid=" + std::to_string(::getpid()) + "\n";
    const int fd = ::open(file, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) {
        [[maybe_unused]] const ssize_t written = ::write(fd, line.data(), line.size());
        ::close(fd);
    }
}

// QUARROW_TEST_INIT_SLEEP_MS makes the initialiser slow; QUARROW_TEST_INIT_FORK=1 makes it fork
// and lets the child return from it, recording "forked" there.
[[gnu::constructor]] void on_load() {
    // QUARROW_TEST_INIT_STARTED names a file made as the initialiser starts.
    if (const char* started = std::getenv("QUARROW_TEST_INIT_STARTED")) {
        const int fd = ::open(started, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (fd >= 0) {
            ::close(fd);
        }
    }
    if (const char* sleep_ms = std::getenv("QUARROW_TEST_INIT_SLEEP_MS")) {
        const long ms = std::atol(sleep_ms);
        timespec pause{ms / 1000, (ms % 1000) * 1000000L};
        while (::nanosleep(&pause, &pause) != 0) {
        }
    }
    if (const char* fork = std::getenv("QUARROW_TEST_INIT_FORK"); fork != nullptr && *fork == '1') {
        if (::fork() == 0) {
            record("forked");
            return;
        }
    }
    record("loaded");
}

void on_startup() {
    record("startup");
}

} // namespace

#ifdef FIXTURE_PADDING_MB
// Makes the library file as large as a real framework's, all of it mapped.
extern "C" [[gnu::visibility("default"),
             gnu::used]] const char fixture_padding[FIXTURE_PADDING_MB * 1024 * 1024] = {1};
#endif

// Asks the loader, found the way a capability library would find it, to run this library's
// startup callback.
extern "C" [[gnu::visibility("default")]] void fixture_request_startup() {
    using hook = void (*)(void (*)());
    if (auto* startup = reinterpret_cast<hook>(::dlsym(RTLD_DEFAULT, "quarrow_startup"))) {
        startup(on_startup);
    }
}
