// Fatal signals end in one "failed" line and status 1, a stack overflow included; a process
// forked from the transcriber dies of the signal and writes nothing.
#include "../fatal_signals.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

// Deep enough to overflow any stack: each frame holds a page the compiler cannot drop.
[[gnu::noinline]] std::size_t recurse(std::size_t depth) {
    volatile char frame[4096];
    frame[0] = static_cast<char>(depth);
    if (depth == std::numeric_limits<std::size_t>::max()) {
        return 0;
    }
    return recurse(depth + 1) + static_cast<std::size_t>(frame[0]);
}

void touchAnUnmappedPage() {
    volatile std::uintptr_t address = 8;
    *reinterpret_cast<volatile int*>(address) = 1;
}

class FatalSignals : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/veltara-fatal-signals-XXXXXX";
        const int descriptor = ::mkstemp(pattern);
        ASSERT_GE(descriptor, 0);
        ::close(descriptor);
        output_ = pattern;
    }
    void TearDown() override { ::unlink(output_.c_str()); }

    // In the death test's child: standard output goes to the file, the handler is installed,
    // then `fault` runs.
    void guardedRun(const std::function<void()>& fault) const {
        const int file = ::open(output_.c_str(), O_WRONLY | O_TRUNC);
        ::dup2(file, STDOUT_FILENO);
        guardFatalSignals();
        fault();
    }

    std::string written() const {
        std::ifstream in(output_, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), {});
    }

    std::string output_;
};

TEST_F(FatalSignals, EachEndsInOneFailedLineAndStatusOne) {
    struct Case {
        const char* name;
        std::function<void()> fault;
        const char* named; // in the message
    };
    const Case cases[] = {
        {"a store to an unmapped page", touchAnUnmappedPage, "SIGSEGV"},
        {"the main thread's stack overflowing", [] { recurse(0); }, "SIGSEGV"},
        {"a stack overflowing on a thread that armed its signal stack",
         [] {
             std::thread([] {
                 armFatalSignalStack();
                 recurse(0);
             }).join();
         },
         "SIGSEGV"},
        {"abort", [] { std::abort(); }, "SIGABRT"},
        {"SIGBUS", [] { ::raise(SIGBUS); }, "SIGBUS"},
        {"SIGFPE", [] { ::raise(SIGFPE); }, "SIGFPE"},
        {"SIGILL", [] { ::raise(SIGILL); }, "SIGILL"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EXIT(guardedRun(c.fault), ::testing::ExitedWithCode(1), "");
        const std::string line = written();
        if (line.empty()) {
            ADD_FAILURE() << "nothing written";
            continue;
        }
        EXPECT_EQ(line.find('\n'), line.size() - 1) << line;
        const auto object = nlohmann::json::parse(line, nullptr, false);
        ASSERT_TRUE(object.is_object()) << line;
        EXPECT_EQ(object.size(), 2u) << line;
        EXPECT_EQ(object.value("error", ""), "failed");
        EXPECT_NE(object.value("message", "").find(c.named), std::string::npos) << line;
    }
}

TEST_F(FatalSignals, AForkedWorkerDiesOfTheSignalAndWritesNothing) {
    // The child of the death test stands for the transcriber; its own child for a worker.
    EXPECT_EXIT(guardedRun([] {
                    const pid_t worker = ::fork();
                    if (worker == 0) {
                        touchAnUnmappedPage();
                        ::_exit(0);
                    }
                    int status = 0;
                    ::waitpid(worker, &status, 0);
                    ::_exit(WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV ? 3 : 4);
                }),
                ::testing::ExitedWithCode(3), "");
    EXPECT_EQ(written(), "");
}

} // namespace
