// Black-box tests of trigger watching in the built veltara-dictation, in a session without a
// display, where the keyboard cannot be watched and the tap retry keeps running.
#include "child_process.h"
#include "helper_events.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <string>
#include <thread>

namespace {

using nlohmann::json;
using namespace std::chrono_literals;

TEST(TriggerProcess, NoDisplayReportsFalseOnceAndKeepsServingThroughTheRetries) {
    ChildProcess helper({VELTARA_DICTATION}, {"DISPLAY"});
    ASSERT_EQ(helper.readLine(), R"({"event":"ready"})");
    helper.write(R"({"cmd":"watch","key":"fn"})"
                 "\n");
    EXPECT_EQ(nextEvent(helper), json({{"event", "tap"}, {"ok", false}}));

    // About three retry intervals; every reply must come next, with no second "tap" before it.
    const auto start = std::chrono::steady_clock::now();
    for (int round = 0; std::chrono::steady_clock::now() - start < 4800ms; ++round) {
        const std::string id = std::to_string(round);
        if (round == 5) {
            // Re-arming while waiting restarts the timer and reports nothing new.
            helper.write(R"({"cmd":"watch","key":"rightShift"})"
                         "\n");
        }
        helper.write(R"({"cmd":"frontmost","id":")" + id + "\"}\n");
        EXPECT_EQ(nextEvent(helper), frontmostReply(id));
        std::this_thread::sleep_for(250ms);
    }
    helper.write(R"({"cmd":"watch","key":"leftOption"})"
                 "\n");
    EXPECT_EQ(nextEvent(helper), json({{"event", "error"}, {"message", "unknown key leftOption"}}));

    helper.closeInput();
    EXPECT_EQ(helper.wait(), 0);
    EXPECT_EQ(helper.readAll(), "");
}

} // namespace
