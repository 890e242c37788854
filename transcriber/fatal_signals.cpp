#include "fatal_signals.h"

#include "output.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <iterator>
#include <sys/mman.h>
#include <unistd.h>

namespace {

// Each signal's line, written as it stands: no allocation, no encoder, nothing that a fault in
// the middle of the C library's or the engine's work could have left half done.
struct FatalSignal {
    int number;
    const char* line;
    std::size_t size;
};

#define VELTARA_FATAL_LINE(message) "{\"error\":\"failed\",\"message\":\"" message "\"}\n"
#define VELTARA_FATAL_SIGNAL(number, message)                                                      \
    FatalSignal {                                                                                  \
        number, VELTARA_FATAL_LINE(message), sizeof VELTARA_FATAL_LINE(message) - 1                \
    }

const FatalSignal fatalSignals[] = {
    VELTARA_FATAL_SIGNAL(SIGSEGV, "The transcriber stopped on a memory fault (SIGSEGV): an "
                                  "invalid access, a stack overflow or memory that ran out"),
    VELTARA_FATAL_SIGNAL(SIGBUS, "The transcriber stopped on a bus error (SIGBUS)"),
    VELTARA_FATAL_SIGNAL(SIGFPE, "The transcriber stopped on an arithmetic fault (SIGFPE)"),
    VELTARA_FATAL_SIGNAL(SIGILL, "The transcriber stopped on an illegal instruction (SIGILL)"),
    VELTARA_FATAL_SIGNAL(SIGABRT, "The transcriber was aborted (SIGABRT)"),
};

#undef VELTARA_FATAL_SIGNAL
#undef VELTARA_FATAL_LINE

// The process whose standard output is the host's; a process forked from it is a worker.
std::atomic<pid_t> guardedProcess{0};

void writeAll(const char* bytes, std::size_t size) {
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

extern "C" void onFatalSignal(int number) {
    if (::getpid() != guardedProcess) {
        // A worker: it dies of the signal, and its parent reports the run as failed. Returning
        // with the default action in place ends it, whether the signal was raised or a fault.
        ::signal(number, SIG_DFL);
        ::raise(number);
        return;
    }
    if (!takeTheLine(1)) {
        // Another thread has written, or is writing, the one line: end as it would have.
        ::_exit(statusOfTheLineTaken(5));
    }
    for (const FatalSignal& fatal : fatalSignals) {
        if (fatal.number == number) {
            writeAll(fatal.line, fatal.size);
        }
    }
    ::_exit(1);
}

// Signal stacks for the first threads, set aside before memory can run out; later threads map
// their own. A thread's stack is never given back: the threads the transcriber runs live as
// long as the process does.
constexpr std::size_t stackSize = 64 * 1024;
constexpr int setAsideStacks = 4;
alignas(16) char setAside[setAsideStacks][stackSize];
std::atomic<int> setAsideTaken{0};
thread_local bool armed = false;

std::size_t wantedStackSize() {
    std::size_t size = stackSize;
#ifdef _SC_SIGSTKSZ
    // What this machine's signal frames need (their size grows with the vector registers).
    if (const long wanted = ::sysconf(_SC_SIGSTKSZ); wanted > 0) {
        size = std::max(size, static_cast<std::size_t>(wanted));
    }
#endif
    return size;
}

} // namespace

void armFatalSignalStack() {
    if (armed) {
        return;
    }
    const std::size_t size = wantedStackSize();
    void* memory = nullptr;
    if (size == stackSize) {
        if (const int slot = setAsideTaken.fetch_add(1); slot < setAsideStacks) {
            memory = setAside[slot];
        }
    }
    if (memory == nullptr) {
        memory = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (memory == MAP_FAILED) {
            // Memory has run out already: a fault here still gets its object, on the thread's
            // own stack.
            return;
        }
    }
    stack_t stack{};
    stack.ss_sp = memory;
    stack.ss_size = size;
    armed = ::sigaltstack(&stack, nullptr) == 0;
}

void guardFatalSignals() {
    guardedProcess = ::getpid();
    armFatalSignalStack();
    struct sigaction action {};
    action.sa_handler = onFatalSignal;
    // Nothing else interrupts the writing of the line.
    sigfillset(&action.sa_mask);
    action.sa_flags = SA_ONSTACK;
    for (const FatalSignal& fatal : fatalSignals) {
        ::sigaction(fatal.number, &action, nullptr);
    }
}
