// The decoding workers on their own, with stand-in decode functions: order, failures of every
// kind a child can have, and nothing of a child reaching the parent's output or outliving it.
#include "../linux/decoding_workers.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <string>
#include <thread>
#include <unistd.h>

namespace {

using speech::linux_backend::DecodingWorkers;
using Text = std::optional<std::string>;

// Utterance `number`'s stand-in decode: later ones finish first.
DecodingWorkers::Decode slowerForEarlier(int number) {
    return [number]() -> Text {
        std::this_thread::sleep_for(std::chrono::milliseconds(10 * (10 - number)));
        return "u" + std::to_string(number);
    };
}

TEST(DecodingWorkers, TextsComeBackInSubmissionOrderWhateverOrderTheyFinishIn) {
    for (const std::size_t workers : {1u, 3u, 8u}) {
        SCOPED_TRACE(workers);
        DecodingWorkers pool(workers);
        std::vector<std::string> expected;
        for (int i = 0; i < 9; ++i) {
            ASSERT_TRUE(pool.submit(slowerForEarlier(i)));
            expected.push_back("u" + std::to_string(i));
        }
        // The last one here, while the children still run.
        ASSERT_TRUE(pool.decodeHere(slowerForEarlier(9)));
        expected.push_back("u9");
        ASSERT_TRUE(pool.finish());
        EXPECT_EQ(pool.finishedInOrder(), expected);
    }
}

TEST(DecodingWorkers, EmptyTextsAndLongOnesArriveWhole) {
    DecodingWorkers pool(2);
    ASSERT_TRUE(pool.submit([] { return Text(""); }));
    // Larger than a pipe's buffer: the parent must read while the child writes.
    ASSERT_TRUE(pool.submit([] { return Text(std::string(300000, 'w')); }));
    ASSERT_TRUE(pool.finish());
    EXPECT_EQ(pool.finishedInOrder(), (std::vector<std::string>{"", std::string(300000, 'w')}));
}

TEST(DecodingWorkers, AChildThatDoesNotFinishItsTextFailsTheRun) {
    struct Case {
        const char* name;
        DecodingWorkers::Decode decode;
    };
    const Case cases[] = {
        {"the engine reports a failure", [] { return Text(); }},
        // The speech engine ends the process this way on some fatal errors.
        {"exit()", []() -> Text { std::exit(0); }},
        {"killed",
         []() -> Text {
             std::raise(SIGKILL);
             return "never";
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DecodingWorkers pool(2);
        bool submitted = true;
        for (int i = 0; i < 6 && submitted; ++i) {
            submitted = pool.submit(i == 1 ? c.decode : [] { return Text("fine"); });
        }
        EXPECT_FALSE(submitted && pool.finish());
        // Nothing after the failed one is taken for a transcript.
        EXPECT_LE(pool.finishedInOrder().size(), 1u);
    }
    DecodingWorkers pool(2);
    ASSERT_TRUE(pool.submit([] { return Text("fine"); }));
    EXPECT_FALSE(pool.decodeHere([] { return Text(); }));
    EXPECT_FALSE(pool.finish());
}

TEST(DecodingWorkers, WhatAChildWritesNeverReachesTheParentsOutput) {
    // The parent's standard output and error go to a file for the length of the test.
    char path[] = "/tmp/veltara-workers-XXXXXX";
    const int capture = ::mkstemp(path);
    ASSERT_GE(capture, 0);
    ::unlink(path);
    std::fflush(stdout);
    std::fflush(stderr);
    const int savedOut = ::dup(STDOUT_FILENO), savedErr = ::dup(STDERR_FILENO);
    ::dup2(capture, STDOUT_FILENO);
    ::dup2(capture, STDERR_FILENO);
    bool finished = false;
    {
        const auto chatty = [](bool exits) {
            return [exits]() -> Text {
                const char stray[] = "engine chatter\n";
                (void)!::write(STDOUT_FILENO, stray, sizeof stray - 1);
                (void)!::write(STDERR_FILENO, stray, sizeof stray - 1);
                std::printf("buffered chatter\n");
                if (exits) {
                    // exit() flushes stdio and runs the exit handlers, the transcriber's guard
                    // among them, which writes an object of its own.
                    std::exit(1);
                }
                return "text";
            };
        };
        DecodingWorkers pool(2);
        finished = pool.submit(chatty(false)) && pool.submit(chatty(true)) && pool.finish();
    }
    std::fflush(stdout);
    ::dup2(savedOut, STDOUT_FILENO);
    ::dup2(savedErr, STDERR_FILENO);
    ::close(savedOut);
    ::close(savedErr);
    EXPECT_FALSE(finished);
    EXPECT_EQ(::lseek(capture, 0, SEEK_END), 0) << "a child wrote to the parent's output";
    ::close(capture);
}

TEST(DecodingWorkers, NoChildOutlivesThePool) {
    // The children tell their process ids through this pipe, then hang.
    int ids[2];
    ASSERT_EQ(::pipe(ids), 0);
    const auto start = std::chrono::steady_clock::now();
    std::vector<pid_t> children;
    {
        DecodingWorkers pool(3);
        for (int i = 0; i < 3; ++i) {
            ASSERT_TRUE(pool.submit([&ids]() -> Text {
                const pid_t self = ::getpid();
                (void)!::write(ids[1], &self, sizeof self);
                ::pause();
                return "never";
            }));
        }
        for (int i = 0; i < 3; ++i) {
            pid_t child;
            ASSERT_EQ(::read(ids[0], &child, sizeof child), static_cast<ssize_t>(sizeof child));
            children.push_back(child);
        }
    }
    ::close(ids[0]);
    ::close(ids[1]);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    for (const pid_t child : children) {
        // Killed and reaped: the id names no process (or someone else's, but not a zombie of
        // ours, which waitpid would still find).
        EXPECT_LT(::waitpid(child, nullptr, WNOHANG), 0) << child;
    }
}

TEST(DecodingWorkers, OneWorkerPerUsableCoreAtMostEight) {
    cpu_set_t cores;
    ASSERT_EQ(::sched_getaffinity(0, sizeof cores, &cores), 0);
    const auto usable = static_cast<std::size_t>(CPU_COUNT(&cores));
    EXPECT_EQ(speech::linux_backend::decodingWorkerCount(), std::min<std::size_t>(usable, 8));
    // Down to one core, as on a one-core machine.
    cpu_set_t one;
    CPU_ZERO(&one);
    for (int core = 0; core < CPU_SETSIZE; ++core) {
        if (CPU_ISSET(core, &cores)) {
            CPU_SET(core, &one);
            break;
        }
    }
    ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
    const auto onOneCore = speech::linux_backend::decodingWorkerCount();
    ::sched_setaffinity(0, sizeof cores, &cores);
    EXPECT_EQ(onOneCore, 1u);
}

} // namespace
