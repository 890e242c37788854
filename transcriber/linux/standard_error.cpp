// The standard descriptors on Linux: 0 to 2 always taken, and standard error kept in memory.
// libsndfile's MP3 decoder, the FLAC decoder and the speech engine all write notes and errors
// on standard error, which the host passes on to its own; the host must read one object and
// nothing else, so what they write goes into a memory file that only a failure's message
// reads.
#include "standard_error.h"
#include "../speech.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <string_view>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VELTARA_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) ||                         \
    __has_feature(undefined_behavior_sanitizer)
#define VELTARA_SANITIZED 1
#endif
#endif
#ifdef VELTARA_SANITIZED
#include <sanitizer/common_interface_defs.h>
#endif

namespace speech {

namespace {

// More than any failure needs to explain itself; a long damaged file can make a decoder write
// a note for every frame, so the capture starts over past this.
constexpr off_t keptBytes = 64 * 1024;

// Standard error is the capture: set once, by takeStandardStreams. Until then (in a test that
// links the backend) descriptor 2 is someone else's, and is left alone.
std::atomic<bool> capturing{false};

// Standard error when it is the capture.
bool captureStatus(struct stat& status) {
    return capturing && ::fstat(STDERR_FILENO, &status) == 0 && S_ISREG(status.st_mode);
}

bool isOpen(int descriptor) {
    return ::fcntl(descriptor, F_GETFD) >= 0 || errno != EBADF;
}

// The last line of `text` that is not blank, without its surrounding white space.
std::string_view lastLine(std::string_view text) {
    const auto blank = [](char c) { return c == '\n' || c == '\r' || c == ' ' || c == '\t'; };
    std::size_t end = text.size();
    while (end > 0 && blank(text[end - 1])) {
        --end;
    }
    std::size_t begin = text.find_last_of("\r\n", end == 0 ? 0 : end - 1);
    begin = begin == std::string_view::npos || end == 0 ? 0 : begin + 1;
    while (begin < end && blank(text[begin])) {
        ++begin;
    }
    return text.substr(begin, end - begin);
}

} // namespace

void takeStandardStreams() {
    // Each descriptor the host left closed gets /dev/null, lowest first, so that the open
    // lands on it; then nothing this program opens can become its standard output or error.
    for (int descriptor = 0; descriptor <= STDERR_FILENO; ++descriptor) {
        if (!isOpen(descriptor)) {
            const int null = ::open("/dev/null", O_RDWR);
            if (null >= 0 && null != descriptor) {
                ::dup2(null, descriptor);
                ::close(null);
            }
        }
    }
#ifdef VELTARA_SANITIZED
    // A sanitizer's report is for the developer who runs the test, not for a host.
    if (const int saved = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3); saved >= 0) {
        __sanitizer_set_report_fd(reinterpret_cast<void*>(static_cast<std::intptr_t>(saved)));
    }
#endif
    int capture = ::memfd_create("veltara-transcriber-stderr", MFD_CLOEXEC);
    if (capture >= 0) {
        // Appending, so that the writers go on at the start once it has been emptied.
        ::fcntl(capture, F_SETFL, O_APPEND);
    } else {
        capture = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    }
    if (capture >= 0) {
        ::dup2(capture, STDERR_FILENO);
        ::close(capture);
        capturing = true;
    }
}

namespace linux_backend {

void boundStandardErrorCapture() {
    struct stat status;
    // A capture that cannot be emptied only costs memory; nothing else depends on it.
    if (captureStatus(status) && status.st_size > keptBytes && ::ftruncate(STDERR_FILENO, 0) != 0) {
        return;
    }
}

void forgetStandardError() {
    struct stat status;
    if (captureStatus(status) && ::ftruncate(STDERR_FILENO, 0) != 0) {
        return;
    }
}

std::string lastStandardErrorLine() {
    struct stat status;
    if (!captureStatus(status) || status.st_size <= 0) {
        return {};
    }
    // On the stack: this is read when memory may have run out.
    char tail[4096];
    const off_t size = std::min<off_t>(status.st_size, sizeof tail);
    const ssize_t count =
        ::pread(STDERR_FILENO, tail, static_cast<std::size_t>(size), status.st_size - size);
    if (count <= 0) {
        return {};
    }
    std::string line(lastLine(std::string_view(tail, static_cast<std::size_t>(count))));
    if (line.size() > 300) {
        line.resize(300);
    }
    return line;
}

bool capturingStandardError() {
    return capturing;
}

std::string outOfMemoryReason() {
    const std::string line = lastStandardErrorLine();
    if (line.find("alloc(") != std::string::npos && line.find(") failed") != std::string::npos) {
        return "The speech engine ran out of memory (" + line + ")";
    }
    return {};
}

} // namespace linux_backend

std::string platformExitReason() {
    if (std::string reason = linux_backend::outOfMemoryReason(); !reason.empty()) {
        return reason;
    }
    const std::string line = linux_backend::lastStandardErrorLine();
    return line.empty() ? std::string() : "The speech engine stopped: " + line;
}

} // namespace speech
