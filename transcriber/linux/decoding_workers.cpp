#include "decoding_workers.h"
#include "standard_error.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace speech::linux_backend {

namespace {

// Every worker decoding at once holds its own copy of the engine's search state (about 25 MB,
// which the search writes all over within its first second) on top of the model they share, so
// memory grows by a quarter of one decoder's per worker; beyond eight the speed-up flattens.
constexpr std::size_t mostWorkers = 8;
// Ends a child's text: a child that stops before writing it (killed, or ended by the engine
// through exit()) has not finished, whatever its exit status says. Transcripts hold no NUL.
constexpr char endOfText = '\0';

bool writeAll(int descriptor, const char* bytes, std::size_t size) {
    while (size > 0) {
        const ssize_t written = ::write(descriptor, bytes, size);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        bytes += written;
        size -= static_cast<std::size_t>(written);
    }
    return true;
}

// The child's whole life: it never returns to the caller's code.
[[noreturn]] void runChild(pid_t parent, int output, const DecodingWorkers::Decode& decode) {
    // A child must not outlive the run that started it: the host may kill the transcriber.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) {
        ::_exit(1);
    }
    // Whatever the engine or an exit handler writes in here goes nowhere: the host reads one
    // object from the parent alone, and nothing on standard error. Standard error stays only
    // when it is the transcriber's capture, which the host never sees: what ended a child (an
    // allocation the engine could not make) then explains the parent's failure.
    const bool keepStandardError = capturingStandardError();
    if (const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC); null >= 0) {
        ::dup2(null, STDOUT_FILENO);
        if (!keepStandardError) {
            ::dup2(null, STDERR_FILENO);
        }
    } else {
        ::close(STDOUT_FILENO);
        if (!keepStandardError) {
            ::close(STDERR_FILENO);
        }
    }
    std::optional<std::string> text;
    try {
        text = decode();
    } catch (...) {
        // Never back into the caller's code: this is a child.
        ::_exit(1);
    }
    if (!text || !writeAll(output, text->data(), text->size()) ||
        !writeAll(output, &endOfText, 1)) {
        ::_exit(1);
    }
    ::_exit(0);
}

} // namespace

std::size_t decodingWorkerCount() {
    cpu_set_t cores;
    CPU_ZERO(&cores);
    if (::sched_getaffinity(0, sizeof cores, &cores) != 0) {
        return 1;
    }
    return std::clamp<std::size_t>(static_cast<std::size_t>(CPU_COUNT(&cores)), 1, mostWorkers);
}

DecodingWorkers::DecodingWorkers(std::size_t workers)
    : workers_(std::max<std::size_t>(workers, 1)) {}

DecodingWorkers::~DecodingWorkers() {
    for (const Child& child : running_) {
        ::kill(child.pid, SIGKILL);
        while (::waitpid(child.pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        ::close(child.output);
    }
}

bool DecodingWorkers::submit(const Decode& decode) {
    while (!failed_ && running_.size() >= workers_) {
        reapOne();
    }
    if (failed_) {
        return false;
    }
    while (!inProcess_) {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) == 0) {
            const pid_t parent = ::getpid();
            const pid_t pid = ::fork();
            if (pid == 0) {
                ::close(ends[0]);
                runChild(parent, ends[1], decode);
            }
            // Only the child holds the writing end, so its end is the end of the pipe.
            ::close(ends[1]);
            if (pid > 0) {
                running_.push_back({pid, ends[0], texts_.size(), {}});
                texts_.emplace_back();
                return true;
            }
            ::close(ends[0]);
        }
        // No process (or pipe) to be had just now: wait for a running one to end, then try
        // again. With none running, none will free a place: the limit is this process's own.
        if (running_.empty()) {
            inProcess_ = true;
            break;
        }
        reapOne();
        if (failed_) {
            return false;
        }
    }
    // From here on every utterance is decoded in this process, one after the other; nothing
    // is forked from a decoder that has decoded.
    return decodeHere(decode);
}

bool DecodingWorkers::decodeHere(const Decode& decode) {
    if (failed_) {
        return false;
    }
    texts_.push_back(decode());
    failed_ = !texts_.back();
    return !failed_;
}

bool DecodingWorkers::finish() {
    while (!failed_ && !running_.empty()) {
        reapOne();
    }
    return !failed_;
}

std::vector<std::string> DecodingWorkers::finishedInOrder() const {
    std::vector<std::string> texts;
    for (const auto& text : texts_) {
        if (!text) {
            break;
        }
        texts.push_back(*text);
    }
    return texts;
}

void DecodingWorkers::reapOne() {
    std::vector<pollfd> outputs;
    for (const Child& child : running_) {
        outputs.push_back({child.output, POLLIN, 0});
    }
    for (;;) {
        if (::poll(outputs.data(), outputs.size(), -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            failed_ = true;
            return;
        }
        for (std::size_t i = 0; i < outputs.size(); ++i) {
            if (outputs[i].revents == 0) {
                continue;
            }
            Child& child = running_[i];
            char buffer[4096];
            const ssize_t count = ::read(child.output, buffer, sizeof buffer);
            if (count < 0 && errno == EINTR) {
                continue;
            }
            if (count > 0) {
                child.bytes.append(buffer, static_cast<std::size_t>(count));
                continue;
            }
            // The pipe has ended (or broken): the child is done.
            ::close(child.output);
            int status = 0;
            pid_t reaped;
            while ((reaped = ::waitpid(child.pid, &status, 0)) < 0 && errno == EINTR) {
            }
            // A parent that ignores SIGCHLD has its children reaped for it; the end of the
            // text then tells alone.
            const bool exitedWell =
                reaped < 0 ? errno == ECHILD : WIFEXITED(status) && WEXITSTATUS(status) == 0;
            if (exitedWell && !child.bytes.empty() && child.bytes.back() == endOfText) {
                child.bytes.pop_back();
                texts_[child.utterance] = std::move(child.bytes);
            } else {
                failed_ = true;
            }
            running_.erase(running_.begin() + static_cast<std::ptrdiff_t>(i));
            return;
        }
    }
}

} // namespace speech::linux_backend
