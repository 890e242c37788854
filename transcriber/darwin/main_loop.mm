// The main loop, the workers, standard output and the process on macOS: the main run loop and
// libdispatch.
#include "backend.h"

#include <cerrno>
#include <dispatch/dispatch.h>
#include <fcntl.h>
#include <unistd.h>
#include <utility>

namespace speech {

void runMainLoop() {
    // The main run loop, not dispatch_main: CFRunLoopRun on the main thread serves the main queue
    // too, and parts of AVFAudio and Speech deliver through run-loop sources and timers, which
    // dispatch_main would leave unserved. It returns only when stopped, which nothing here does;
    // the loop keeps the promise never to return all the same.
    for (;;) {
        CFRunLoopRun();
    }
}

void dispatchMain(std::function<void()> work) {
    // The block keeps its own copy of `work` until it has run.
    dispatch_async(dispatch_get_main_queue(), ^{
      @autoreleasepool {
          work();
      }
    });
}

void dispatchWorker(std::function<void()> work) {
    // The host waits for the one result, so the engines work at the user-initiated class.
    dispatch_async(dispatch_get_global_queue(QOS_CLASS_USER_INITIATED, 0), ^{
      @autoreleasepool {
          work();
      }
    });
}

void writeStandardOutput(const char* bytes, std::size_t size) {
    // write(2) directly: the bytes must be out before _exit, which flushes no buffer.
    while (size > 0) {
        const ssize_t written = ::write(STDOUT_FILENO, bytes, size);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        bytes += written;
        size -= static_cast<std::size_t>(written);
    }
}

void takeStandardStreams() {
    // Each descriptor the host left closed gets /dev/null, lowest first, so that nothing the
    // program opens later becomes its standard output or error; then standard error goes to
    // /dev/null for the whole run: the frameworks' notes are not for the host.
    for (int descriptor = 0; descriptor <= STDERR_FILENO; ++descriptor) {
        if (::fcntl(descriptor, F_GETFD) < 0 && errno == EBADF) {
            const int null = ::open("/dev/null", O_RDWR);
            if (null >= 0 && null != descriptor) {
                ::dup2(null, descriptor);
                ::close(null);
            }
        }
    }
    if (const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC); null >= 0) {
        ::dup2(null, STDERR_FILENO);
        ::close(null);
    }
}

std::string platformExitReason() {
    // The frameworks do not end the process on their errors.
    return {};
}

void exitProcess(int status) {
    // _exit, not exit: the speech framework's threads are still running, and no exit handler
    // may write a second object or touch objects they use.
    ::_exit(status);
}

} // namespace speech
