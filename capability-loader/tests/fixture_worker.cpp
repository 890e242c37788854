// A capability library that starts a worker thread from its initialiser, as many do. It records
// the signals blocked in its initialiser and in the worker into the file QUARROW_TEST_RECORD
// names:
//   w init-mask <blocked>      w worker-mask <blocked>
// where <blocked> lists the blocked signal numbers from 1 to 31, joined by ",", or "-" for none.
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <pthread.h>
#include <string>
#include <unistd.h>

namespace {

void record_mask(const char* event) {
    const char* file = std::getenv("QUARROW_TEST_RECORD");
    if (file == nullptr || *file == '\0') {
        return;
    }
    sigset_t mask;
    pthread_sigmask(SIG_BLOCK, nullptr, &mask);
    std::string blocked;
    for (int signal = 1; signal < 32; ++signal) {
        if (sigismember(&mask, signal) == 1) {
            blocked += (blocked.empty() ? "" : ",") + std::to_string(signal);
        }
    }
    const std::string line =
        std::string("w ") + event + " " + (blocked.empty() ? "-" : blocked) + "\n";
    const int fd = ::open(file, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) {
        [[maybe_unused]] const ssize_t written = ::write(fd, line.data(), line.size());
        ::close(fd);
    }
}

void* worker(void*) {
    record_mask("worker-mask");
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
