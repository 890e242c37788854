// A capability library that starts a worker thread from its initialiser, as many do. It records
// the signals blocked in its initialiser and in the worker, and the worker's thread name, into
// the file QUARROW_TEST_RECORD names:
//   w init-mask <blocked>      w worker-mask <blocked>      w worker-name <name>
// where <blocked> lists the blocked signal numbers from 1 to 31, joined by ",", or "-" for none.
// With QUARROW_TEST_LINGER set, the worker then stays, as a library's service thread does.
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <pthread.h>
#include <string>
#include <sys/prctl.h>
#include <unistd.h>

namespace {

void record(const std::string& line) {
    const char* file = std::getenv("QUARROW_TEST_RECORD");
    if (file == nullptr || *file == '\0') {
        return;
    }
    const int fd = ::open(file, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) {
        [[maybe_unused]] const ssize_t written = ::write(fd, line.data(), line.size());
        ::close(fd);
    }
}

void record_mask(const char* event) {
    sigset_t mask;
    pthread_sigmask(SIG_BLOCK, nullptr, &mask);
    std::string blocked;
    for (int signal = 1; signal < 32; ++signal) {
        if (sigismember(&mask, signal) == 1) {
            blocked += (blocked.empty() ? "" : ",") + std::to_string(signal);
        }
    }
    record(std::string("w ") + event + " " + (blocked.empty() ? "-" : blocked) + "\n");
}

void* worker(void*) {
    record_mask("worker-mask");
    char name[17] = {};
    ::prctl(PR_GET_NAME, name);
    record(std::string("w worker-name ") + name + "\n");
    if (std::getenv("QUARROW_TEST_LINGER") != nullptr) {
        for (;;) {
            ::pause();
        }
    }
    return nullptr;
}

[[gnu::constructor]] void on_load() {
    record_mask("init-mask");
    pthread_t thread;
    if (pthread_create(&thread, nullptr, worker, nullptr) == 0) {
        pthread_detach(thread);
    }
}

} // namespace
