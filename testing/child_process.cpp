/*
 * Starts a program with pipes on its standard input and output and lets a test talk to it under
 * deadlines. Output flows from the pipe through fill into one buffer, from which readLine cuts
 * lines and readAll takes whatever is left, so the two can be mixed without losing text. Once end
 * of file, a read error or closeOutput has marked the output closed, nothing more is read, but
 * text already buffered can still be fetched. A collected exit status is kept, and both wait and
 * the destructor consult it before touching the process again.
 */
#include "child_process.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>

extern char** environ;

ChildProcess::ChildProcess(const std::vector<std::string>& argv,
                           const std::vector<std::string>& environment, bool keepStderr) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The duplicates on 0 and 1 survive exec, while the original pipe ends close there. If the
    // child kept its own copy of in[1], closeInput would never give it end of file.
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    if (!keepStderr) {
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    }
    // The child starts with SIGPIPE at its default action, whatever this process does with it.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    // An ignored signal stays ignored across exec, and this constructor ends by ignoring SIGPIPE
    // here, so a second child would otherwise inherit that.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
    // Without an equals sign find gives npos and substr keeps the whole entry, so "LANG=C" and
    // "LANG" both yield "LANG".
    const auto nameOf = [](const std::string& entry) { return entry.substr(0, entry.find('=')); };
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        const std::string inherited = *e;
        const bool changed =
            std::any_of(environment.begin(), environment.end(), [&](const std::string& entry) {
                return nameOf(entry) == nameOf(inherited);
            });
        if (!changed) {
            env.push_back(inherited);
        }
    }
    for (const auto& entry : environment) {
        if (entry.find('=') != std::string::npos) {
            env.push_back(entry);
        }
    }
    // These arrays only point into argv and env, so neither may change before the spawn.
    std::vector<char*> args, envp;
    for (const auto& a : argv) {
        args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);
    for (const auto& e : env) {
        envp.push_back(const_cast<char*>(e.c_str()));
    }
    envp.push_back(nullptr);
    const int rc = posix_spawn(&pid_, args[0], &actions, &attributes, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    ::close(in[0]);
    ::close(out[1]);
    // posix_spawn returns its error number, hence strerror(rc) and not errno.
    if (rc != 0) {
        ::close(in[1]);
        ::close(out[0]);
        throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
    }
    input_ = in[1];
    output_ = out[0];
    // A child that exits must not take the test down with SIGPIPE on our next write.
    std::signal(SIGPIPE, SIG_IGN);
}

ChildProcess::~ChildProcess() {
    closeInput();
    // With a status already collected the pid may belong to another process, so it must not be
    // signalled. Otherwise waitpid after the kill keeps a zombie from staying behind.
    if (!status_ && pid_ > 0) {
        ::kill(pid_, SIGKILL);
        int status;
        ::waitpid(pid_, &status, 0);
    }
    if (output_ >= 0) {
        ::close(output_);
    }
}

bool ChildProcess::write(const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(input_, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

void ChildProcess::closeInput() {
    if (input_ >= 0) {
        ::close(input_);
        input_ = -1;
    }
}

void ChildProcess::closeOutput() {
    if (output_ >= 0) {
        ::close(output_);
        output_ = -1;
        outputClosed_ = true;
    }
}

bool ChildProcess::fill(std::chrono::steady_clock::time_point deadline) {
    if (outputClosed_) {
        return false;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() < 0) {
        return false;
    }
    pollfd descriptor{output_, POLLIN, 0};
    const int ready = ::poll(&descriptor, 1, static_cast<int>(left.count()));
    if (ready <= 0) {
        return false;
    }
    char chunk[65536];
    const ssize_t n = ::read(output_, chunk, sizeof chunk);
    if (n <= 0) {
        outputClosed_ = true;
        return false;
    }
    buffered_.append(chunk, static_cast<std::size_t>(n));
    return true;
}

std::optional<std::string> ChildProcess::readLine(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (const auto end = buffered_.find('\n'); end != std::string::npos) {
            std::string line = buffered_.substr(0, end);
            buffered_.erase(0, end + 1);
            return line;
        }
        // A false from fill alone does not end the wait: a poll interrupted by a signal, or one
        // with under a millisecond left, is tried again. An unterminated last line stays buffered
        // for readAll.
        if (!fill(deadline) && (outputClosed_ || std::chrono::steady_clock::now() >= deadline)) {
            return std::nullopt;
        }
    }
}

std::string ChildProcess::readAll(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!outputClosed_ && std::chrono::steady_clock::now() < deadline) {
        fill(deadline);
    }
    return std::exchange(buffered_, {});
}

std::optional<int> ChildProcess::wait(std::chrono::milliseconds timeout) {
    if (status_) {
        return status_;
    }
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int status = 0;
        const pid_t done = ::waitpid(pid_, &status, WNOHANG);
        if (done == pid_) {
            // An exit with code 3 gives 3, an end by SIGKILL gives -9.
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
            return status_;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return std::nullopt;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

long residentKilobytes(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string key;
    // Takes the first word of each line as the key and skips the rest. If the process is gone the
    // file does not open, the loop never runs and -1 results.
    while (status >> key) {
        if (key == "VmRSS:") {
            long kb = -1;
            status >> kb;
            return kb;
        }
        status.ignore(1 << 20, '\n');
    }
    return -1;
}
