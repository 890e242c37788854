// A child process on pipes for black-box tests of the built programs: write to its standard
// input, read its standard output line by line with a deadline, close its input, wait for it.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

class ChildProcess {
public:
    // Starts `argv[0]` with the given arguments and this process's environment, changed by
    // `environment`: "NAME=value" sets NAME (replacing an inherited value), a bare "NAME" removes
    // it. Standard error goes to /dev/null unless `keepStderr`.
    explicit ChildProcess(const std::vector<std::string>& argv,
                          const std::vector<std::string>& environment = {},
                          bool keepStderr = false);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }

    // Writes all of `bytes` to the child's standard input; false when the pipe is closed.
    bool write(const std::string& bytes);
    void closeInput();
    // Closes the reading end of the child's standard output.
    void closeOutput();

    // The next line of standard output without its line feed, or none when the child closed its
    // output or the timeout passed first.
    std::optional<std::string>
    readLine(std::chrono::milliseconds timeout = std::chrono::seconds(30));
    // Everything until the child closes its output (or the timeout passes).
    std::string readAll(std::chrono::milliseconds timeout = std::chrono::seconds(30));

    // The exit status, or -signal when a signal ended it, or none when it is still running when
    // the timeout passes.
    std::optional<int> wait(std::chrono::milliseconds timeout = std::chrono::seconds(30));

private:
    bool fill(std::chrono::steady_clock::time_point deadline);

    pid_t pid_ = -1;
    int input_ = -1;
    int output_ = -1;
    std::string buffered_;
    bool outputClosed_ = false;
    std::optional<int> status_;
};

// Resident set size of a process in kilobytes (VmRSS), or -1.
long residentKilobytes(pid_t pid);
