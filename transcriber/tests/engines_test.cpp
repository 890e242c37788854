// The recognizer's result handler under concurrent calls: one completion, whoever calls.
#include "../engines.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

TEST(RecognitionResultHandler, CompletesExactlyOnceWhenCalledFromManyThreadsAtOnce) {
    for (int round = 0; round < 200; ++round) {
        std::atomic<int> completions{0};
        std::atomic<bool> go{false};
        auto handler = recognitionResultHandler([&](RecognizerOutcome) { ++completions; });
        std::vector<std::thread> threads;
        for (int t = 0; t < 8; ++t) {
            threads.emplace_back([&, t] {
                // Each thread spins here until all eight exist, so the handler calls overlap as
                // closely as the scheduler allows; a thread that called at once could be done
                // before the next one started.
                while (!go) {
                }
                // Four threads deliver a final result and four an error, so either kind may be the
                // one that completes.
                if (t % 2 == 0) {
                    handler(speech::RecognitionResult{true, "final"}, std::nullopt);
                } else {
                    handler(std::nullopt, speech::Error{"error"});
                }
            });
        }
        go = true;
        for (auto& thread : threads) {
            thread.join();
        }
        ASSERT_EQ(completions, 1) << "round " << round;
    }
}

} // namespace
