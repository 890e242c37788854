// The host program on its pipe, for the tests that preload the real library: what it printed,
// taken line by line, and a poll for conditions outside it.
#pragma once

#include "child_process.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace loader_test {

using namespace std::chrono_literals;

// The host on its pipe, with everything it printed so far.
class Host {
public:
    // Waits for the host's "ready" unless `ready` is false.
    explicit Host(const std::vector<std::string>& command, bool ready = true) : child_(command) {
        if (ready && !await("ready")) {
            ADD_FAILURE() << "the host did not start";
        }
    }

    // Waits for a line containing `needle` that no earlier wait has taken, and takes it; false
    // when the deadline passes first. Lines are taken one by one, so the loader's lines printed
    // before "ready" stay there for the waits that want them.
    bool await(const std::string& needle, std::chrono::milliseconds timeout = 30s) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (std::size_t i = 0;; ++i) {
            if (i == lines_.size()) {
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now());
                auto next = left.count() > 0 ? child_.readLine(left) : std::nullopt;
                if (!next) {
                    return false;
                }
                lines_.push_back(*next);
                taken_.push_back(false);
            }
            if (!taken_[i] && lines_[i].find(needle) != std::string::npos) {
                taken_[i] = true;
                return true;
            }
        }
    }

    // Sends a command and waits for its answer, which begins with `answer`.
    bool ask(const std::string& command, const std::string& answer) {
        child_.write(command + "\n");
        return await(answer);
    }

    // The lines read so far that contain `needle`.
    std::size_t count(const std::string& needle) const {
        return static_cast<std::size_t>(std::count_if(lines_.begin(), lines_.end(), [&](auto& l) {
            return l.find(needle) != std::string::npos;
        }));
    }

    const std::vector<std::string>& lines() const { return lines_; }
    int pid() const { return child_.pid(); }

    // Its exit status once it ended by itself, or none when it still runs after `timeout`.
    std::optional<int> wait(std::chrono::milliseconds timeout) { return child_.wait(timeout); }

    // Ends the host; its exit status.
    std::optional<int> finish() {
        child_.closeInput();
        return child_.wait(10s);
    }

private:
    ChildProcess child_;
    std::vector<std::string> lines_;
    std::vector<bool> taken_;
};

// Polls `condition` until it holds or the deadline passes.
template <typename Condition>
bool eventually(Condition condition, std::chrono::milliseconds timeout = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

} // namespace loader_test
