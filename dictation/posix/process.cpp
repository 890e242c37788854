// The process on every platform the helper runs on, all of them POSIX: standard input and output,
// the end of the process, and the signals that ask it to end. Linked into the Linux and the macOS
// program alike.
#include "../desktop.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <pthread.h>
#include <thread>
#include <unistd.h>

namespace desktop {

namespace {

// SIGTERM, SIGINT and SIGHUP from outside, and SIGPIPE, which the helper sends itself once it
// finds standard output closed: blocked in every thread and taken by the one that waits for them.
sigset_t terminationSignals() {
    sigset_t signals;
    sigemptyset(&signals);
    for (const int signal : {SIGTERM, SIGINT, SIGHUP, SIGPIPE}) {
        sigaddset(&signals, signal);
    }
    return signals;
}

std::atomic<bool> outputClosed{false};

} // namespace

std::size_t readStandardInput(char* buffer, std::size_t capacity) {
    for (;;) {
        const ssize_t count = ::read(STDIN_FILENO, buffer, capacity);
        if (count >= 0) {
            return static_cast<std::size_t>(count);
        }
        if (errno != EINTR) {
            return 0;
        }
    }
}

void exitProcess(int status) {
    // _exit, not exit: exit would run static destructors and atexit handlers while the main
    // thread and the output queue are still using the process-wide state. Nothing waits in a
    // stdio buffer, since events are written with write(2).
    ::_exit(status);
}

void endBySignal(int signal) {
    // The default action, delivered to this thread: the process ends as if the signal had never
    // been caught.
    ::signal(signal, SIG_DFL);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal);
    pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    ::raise(signal);
    ::_exit(128 + signal);
}

void watchTermination(std::function<void(int signal)> stop) {
    // Before any other thread starts (the platform's own workers included), so that every thread
    // inherits the mask; a write to a closed pipe then fails with EPIPE instead of ending the
    // process. A plain thread, not an event source of the main loop: the handler waits for the
    // main thread.
    const sigset_t signals = terminationSignals();
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    std::thread([signals, stop = std::move(stop)] {
        for (;;) {
            int signal = 0;
            if (sigwait(&signals, &signal) == 0) {
                stop(signal);
            }
        }
    }).detach();
}

double unixTimeMillis() {
    return std::chrono::duration<double, std::milli>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

void writeStandardOutput(const char* bytes, std::size_t size) {
    // write(2), unbuffered; a failure is ignored. A closed pipe is told to the termination
    // handler, which finishes the insertions before the helper ends, as for a stop.
    while (size > 0) {
        const ssize_t written = ::write(STDOUT_FILENO, bytes, size);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            if (errno == EPIPE && !outputClosed.exchange(true)) {
                ::kill(::getpid(), SIGPIPE);
            }
            return;
        }
        bytes += written;
        size -= static_cast<std::size_t>(written);
    }
}

} // namespace desktop
