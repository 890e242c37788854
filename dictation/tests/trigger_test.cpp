// The trigger key state machine and the tap's life, against the fake desktop and its clock.
#include "dispatcher.h"
#include "event_codes.h"
#include "fake_desktop.h"
#include "protocol.h"
#include "trigger.h"

#include <functional>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using nlohmann::json;
using Events = std::vector<json>;

// macOS virtual key codes and flag bits, written out independently of the trigger table.
constexpr std::int64_t keyA = 0, keyV = 9;
constexpr std::int64_t leftShift = 56, leftOption = 58, leftCommand = 55, leftControl = 59;
constexpr std::int64_t rightOption = 61, rightShift = 60, fnKey = 63;
constexpr std::uint64_t optionBit = 0x80000, shiftBit = 0x20000;
constexpr std::uint64_t rightOptionBit = 0x40, leftOptionBit = 0x20, leftShiftBit = 0x2;
constexpr std::uint64_t fnBit = 0x800000, rightShiftBit = 0x4;

json tapEvent(bool ok) {
    return {{"event", "tap"}, {"ok", ok}};
}
// No tap for want of the permission: the event names it, for the host to ask for.
const json tapWithoutPermission = {{"event", "tap"}, {"ok", false}, {"error", "input-monitoring"}};
json named(const char* name) {
    return {{"event", name}};
}

int countCalls(const std::string& call) {
    const auto& calls = fake::state().calls;
    return static_cast<int>(std::count(calls.begin(), calls.end(), call));
}

class TriggerTest : public ::testing::Test {
protected:
    void SetUp() override {
        fake::reset();
        createOutputQueue();
        initializeTriggerState();
    }

    void handle(const std::string& line) { ::handle(line, insertions); }

    // Arms `name` with the permission granted and forgets the "tap" report.
    void arm(const std::string& name) {
        watch(name);
        ASSERT_EQ(fake::takeEvents(), Events{tapEvent(true)});
    }

    // Delivers one event; the callback must hand back the event it was given.
    void deliver(std::uint32_t type, std::int64_t keyCode, std::uint64_t flags = 0,
                 std::int64_t userData = 0) {
        EXPECT_TRUE(fake::deliver(type, keyCode, flags, userData))
            << "type " << type << " key " << keyCode;
    }

    Insertions insertions;
};

// ---- The state table --------------------------------------------------------------------------

struct Row {
    const char* name;
    bool downBefore;
    std::uint32_t type;
    std::int64_t keyCode;
    std::uint64_t flags;
    std::int64_t userData;
    bool downAfter;
    const char* sent; // nullptr: nothing
};

class StateTable : public TriggerTest, public ::testing::WithParamInterface<Row> {};

TEST_P(StateTable, NextStateAndEventsSent) {
    const Row& row = GetParam();
    arm("rightOption");
    if (row.downBefore) {
        deliver(codes::flagsChanged, rightOption, optionBit | rightOptionBit);
        ASSERT_EQ(fake::takeEvents(), Events{named("down")});
    }
    deliver(row.type, row.keyCode, row.flags, row.userData);
    EXPECT_EQ(triggerDown, row.downAfter);
    EXPECT_EQ(fake::takeEvents(), row.sent ? Events{named(row.sent)} : Events{});
    EXPECT_TRUE(fake::tapEnabled());
}

constexpr std::uint32_t keyDown = codes::keyDown, flagsChanged = codes::flagsChanged;
constexpr std::int64_t mark = codes::helperEventMark;

INSTANTIATE_TEST_SUITE_P(
    RightOption, StateTable,
    ::testing::Values(
        Row{"up_escape", false, keyDown, codes::escape, 0, 0, false, "escape"},
        Row{"down_escape_is_not_a_chord", true, keyDown, codes::escape, optionBit | rightOptionBit,
            0, true, "escape"},
        Row{"up_letter", false, keyDown, keyA, 0, 0, false, nullptr},
        Row{"down_letter", true, keyDown, keyA, optionBit | rightOptionBit, 0, true, "chord"},
        Row{"up_own_bit_set", false, flagsChanged, rightOption, optionBit | rightOptionBit, 0, true,
            "down"},
        // The left Option still held keeps the Option bit but not the right-hand one.
        Row{"up_own_bit_clear", false, flagsChanged, rightOption, optionBit | leftOptionBit, 0,
            false, nullptr},
        Row{"down_own_bit_clear", true, flagsChanged, rightOption, optionBit | leftOptionBit, 0,
            false, "up"},
        Row{"down_own_bit_set", true, flagsChanged, rightOption, optionBit | rightOptionBit, 0,
            true, nullptr},
        Row{"up_left_twin", false, flagsChanged, leftOption, optionBit | leftOptionBit, 0, false,
            nullptr},
        // The right-hand bit in another key's event is not the trigger's own event.
        Row{"up_other_key_with_trigger_bit", false, flagsChanged, leftOption,
            optionBit | leftOptionBit | rightOptionBit, 0, false, nullptr},
        Row{"down_other_modifier", true, flagsChanged, leftShift,
            optionBit | rightOptionBit | shiftBit | leftShiftBit, 0, true, "chord"},
        Row{"down_left_twin", true, flagsChanged, leftOption,
            optionBit | leftOptionBit | rightOptionBit, 0, true, "chord"},
        Row{"down_key_up_ignored", true, codes::keyUp, keyA, optionBit | rightOptionBit, 0, true,
            nullptr},
        Row{"up_key_up_ignored", false, codes::keyUp, codes::escape, 0, 0, false, nullptr},
        Row{"down_disabled_by_timeout", true, codes::tapDisabledByTimeout, 0, 0, 0, true, nullptr},
        Row{"up_disabled_by_user_input", false, codes::tapDisabledByUserInput, 0, 0, 0, false,
            nullptr},
        // The helper's own Command-V coming back, and anything else it marked.
        Row{"down_own_paste", true, keyDown, keyV, codes::maskCommand, mark, true, nullptr},
        Row{"up_own_escape", false, keyDown, codes::escape, 0, mark, false, nullptr},
        Row{"up_own_flags", false, flagsChanged, rightOption, optionBit | rightOptionBit, mark,
            false, nullptr},
        // Only the helper's exact mark is passed by; other programs' user data is not.
        Row{"down_foreign_user_data", true, keyDown, keyV, codes::maskCommand, mark + 1, true,
            "chord"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(TriggerTest, OwnPasteKeystrokeWhileTheTriggerIsHeldIsNoChord) {
    fake::state().frontmost = desktop::RunningApplication{"Notes", "com.example.notes"};
    fake::state().layout = fake::Layout{};
    fake::state().postedEventsReachTap = true;
    arm("rightOption");
    deliver(flagsChanged, rightOption, optionBit | rightOptionBit);
    handle(R"({"cmd":"insert","id":"r1","text":"hello"})");
    fake::runMain(); // the snapshot comes on a later turn
    ASSERT_FALSE(fake::state().posted.empty());
    const json inserted = {{"event", "inserted"}, {"id", "r1"}, {"ok", true}};
    EXPECT_EQ(fake::takeEvents(), (Events{named("down"), inserted}));
    EXPECT_TRUE(triggerDown);
}

// ---- Each trigger key by its own code and bit -------------------------------------------------

TEST_F(TriggerTest, EveryTriggerGoesDownAndUpOnItsOwnBitAndIgnoresItsTwin) {
    struct Key {
        const char* name;
        std::int64_t code;
        std::uint64_t flags; // while held, device-independent bit included
        std::int64_t twinCode;
        std::uint64_t twinFlags;
    };
    const Key keys[] = {
        {"rightOption", rightOption, 0x80040, leftOption, 0x80020},
        {"rightCommand", 54, 0x100010, leftCommand, 0x100008},
        {"rightControl", 62, 0x42000, leftControl, 0x40001},
        {"rightShift", rightShift, 0x20004, leftShift, 0x20002},
        {"fn", fnKey, 0x800000, -1, 0},
    };
    for (const Key& key : keys) {
        SCOPED_TRACE(key.name);
        watch(key.name);
        fake::takeEvents();
        if (key.twinCode >= 0) {
            deliver(flagsChanged, key.twinCode, key.twinFlags);
            deliver(flagsChanged, key.twinCode, 0);
            EXPECT_EQ(fake::takeEvents(), Events{});
        }
        deliver(flagsChanged, key.code, key.flags);
        deliver(flagsChanged, key.code, 0);
        EXPECT_EQ(fake::takeEvents(), (Events{named("down"), named("up")}));
    }
}

TEST_F(TriggerTest, HeldTriggerWithTypingAndBothTwins) {
    arm("rightOption");
    deliver(flagsChanged, rightOption, optionBit | rightOptionBit);
    // A letter with two auto-repeats, then its release (not requested, but harmless).
    for (int i = 0; i < 3; ++i) {
        deliver(keyDown, keyA, optionBit | rightOptionBit);
    }
    // Left Option pressed too, then the right one released first, then the left one.
    deliver(flagsChanged, leftOption, optionBit | rightOptionBit | leftOptionBit);
    deliver(flagsChanged, rightOption, optionBit | leftOptionBit);
    deliver(flagsChanged, leftOption, 0);
    EXPECT_EQ(fake::takeEvents(), (Events{named("down"), named("chord"), named("chord"),
                                          named("chord"), named("chord"), named("up")}));
}

// Each key event says when the key moved, in milliseconds of the monotonic clock, so that a host
// can tell events delivered late (the helper stopped and continued) from fresh ones; without a
// time from the desktop the member is left out rather than made up.
TEST_F(TriggerTest, KeyEventsCarryTheTimeOfTheirKeyEvent) {
    arm("rightOption");
    const auto timed = [](const char* name, std::int64_t ms) {
        return json{{"event", name}, {"time", ms}};
    };
    fake::state().eventTimestamp = 5'500'999'999; // 5.5 s and a bit: whole milliseconds
    deliver(flagsChanged, rightOption, optionBit | rightOptionBit);
    fake::state().eventTimestamp = 5'600'000'000;
    deliver(keyDown, keyA, optionBit | rightOptionBit);
    fake::state().eventTimestamp = 5'700'000'000;
    deliver(keyDown, 53, optionBit | rightOptionBit);     // Escape
    fake::state().eventTimestamp = 1'000'000'000'000'000; // some 11 days of uptime
    deliver(flagsChanged, rightOption, 0);
    fake::state().eventTimestamp = 0;
    deliver(flagsChanged, rightOption, optionBit | rightOptionBit);
    EXPECT_EQ(fake::takeEvents(),
              (Events{timed("down", 5500), timed("chord", 5600), timed("escape", 5700),
                      timed("up", 1'000'000'000), named("down")}));
}

TEST_F(TriggerTest, ADownWhileSecureInputIsOnSaysSo) {
    arm("rightOption");
    const json secureDown = {{"event", "down"}, {"secureInput", true}};
    // Each press asks once, at its "down": secure input starts and ends between presses (a
    // password field gains and loses the focus), and "up" never carries the member.
    struct Press {
        bool secure;
        json down;
    };
    for (const Press& press :
         {Press{true, secureDown}, Press{false, named("down")}, Press{true, secureDown}}) {
        fake::state().secureEventInput = press.secure;
        const int asked = countCalls("isSecureEventInputEnabled");
        deliver(flagsChanged, rightOption, optionBit | rightOptionBit);
        deliver(flagsChanged, rightOption, optionBit | rightOptionBit); // still held: nothing
        deliver(flagsChanged, leftShift, optionBit | rightOptionBit | shiftBit | leftShiftBit);
        deliver(flagsChanged, rightOption, 0);
        EXPECT_EQ(fake::takeEvents(), (Events{press.down, named("chord"), named("up")}));
        EXPECT_EQ(countCalls("isSecureEventInputEnabled"), asked + 1);
    }
}

// The activity that keeps macOS from deferring the helper's work is held exactly while the
// trigger is, however the hold ends.
TEST_F(TriggerTest, TheActivityIsHeldWhileTheTriggerIs) {
    struct Ending {
        const char* name;
        std::function<void()> end;
    };
    const std::vector<Ending> endings = {
        {"release", [this] { deliver(flagsChanged, rightOption, 0); }},
        {"tap taken away", [] { fake::loseTap(); }},
        {"unwatch", [this] { handle(R"({"cmd":"unwatch"})"); }},
        {"watched again", [] { watch("rightShift"); }},
    };
    for (const Ending& ending : endings) {
        SCOPED_TRACE(ending.name);
        fake::reset();
        createOutputQueue();
        initializeTriggerState();
        arm("rightOption");
        EXPECT_FALSE(fake::state().triggerActivityHeld);
        deliver(flagsChanged, rightOption, optionBit | rightOptionBit);
        EXPECT_TRUE(fake::state().triggerActivityHeld);
        deliver(keyDown, codes::escape); // typing while held changes nothing
        EXPECT_TRUE(fake::state().triggerActivityHeld);
        ending.end();
        EXPECT_FALSE(triggerDown);
        EXPECT_FALSE(fake::state().triggerActivityHeld);
    }
}

TEST_F(TriggerTest, NothingArmedSendsNothing) {
    arm("rightOption");
    trigger.reset();
    deliver(keyDown, codes::escape);
    deliver(flagsChanged, rightOption, optionBit | rightOptionBit);
    EXPECT_EQ(fake::takeEvents(), Events{});
    EXPECT_FALSE(triggerDown);
}

// ---- A tap that the system disables -----------------------------------------------------------

TEST_F(TriggerTest, DisabledTapComesBackOnWithTheTriggerStillHeld) {
    arm("fn");
    deliver(flagsChanged, fnKey, fnBit);
    ASSERT_EQ(fake::takeEvents(), Events{named("down")});
    for (std::uint32_t type : {codes::tapDisabledByTimeout, codes::tapDisabledByUserInput}) {
        deliver(type, 0);
        EXPECT_TRUE(fake::tapEnabled());
        EXPECT_TRUE(triggerDown);
    }
    // The press seen first after the gap is no news; the release is.
    deliver(flagsChanged, fnKey, fnBit);
    deliver(flagsChanged, fnKey, 0);
    EXPECT_EQ(fake::takeEvents(), Events{named("up")});
    EXPECT_EQ(countCalls("eventTapCreate 1 0 1 0x1400"), 1);
}

TEST_F(TriggerTest, DisabledTapIsReEnabledWhateverIsArmed) {
    arm("fn");
    trigger.reset();
    deliver(codes::tapDisabledByTimeout, 0);
    EXPECT_TRUE(fake::tapEnabled());
    EXPECT_EQ(fake::takeEvents(), Events{});
}

TEST_F(TriggerTest, ATapTakenAwayEndsAHeldTriggerAndTheTimerInstallsANewOne) {
    for (const bool held : {true, false}) {
        SCOPED_TRACE(held ? "trigger held" : "trigger up");
        fake::reset();
        createOutputQueue();
        initializeTriggerState();
        arm("rightOption");
        if (held) {
            deliver(flagsChanged, rightOption, optionBit | rightOptionBit);
            ASSERT_EQ(fake::takeEvents(), Events{named("down")});
        }
        fake::loseTap();
        const Events expected =
            held ? Events{named("up"), tapEvent(false)} : Events{tapEvent(false)};
        EXPECT_EQ(fake::takeEvents(), expected);
        EXPECT_FALSE(triggerDown);
        EXPECT_FALSE(fake::tapExists()) << "the dead tap is released";
        EXPECT_EQ(fake::activeTimers(), 1);

        // No host command is needed: the timer keeps trying, quietly while it fails.
        fake::state().canListenToKeyboard = false;
        fake::advance(3.0);
        EXPECT_EQ(fake::takeEvents(), Events{});
        fake::state().canListenToKeyboard = true;
        fake::advance(1.5);
        EXPECT_EQ(fake::takeEvents(), Events{tapEvent(true)});
        EXPECT_TRUE(fake::tapEnabled());
        EXPECT_EQ(fake::activeTimers(), 0);
        EXPECT_EQ(countCalls("eventTapCreate 1 0 1 0x1400"), 2);

        // The new tap serves the same arming; a release seen first is no news.
        deliver(flagsChanged, rightOption, 0);
        deliver(flagsChanged, rightOption, optionBit | rightOptionBit);
        EXPECT_EQ(fake::takeEvents(), Events{named("down")});
    }
}

// ---- Watching and the tap's life --------------------------------------------------------------

TEST_F(TriggerTest, WatchInstallsOneListenOnlyTapAndReportsOnce) {
    fake::state().calls.clear();
    watch("fn");
    EXPECT_EQ(fake::takeEvents(), Events{tapEvent(true)});
    const std::vector<std::string> expected = {
        "keyboardListenRefusal", "eventTapCreate 1 0 1 0x1400", "machPortCreateRunLoopSource 0",
        "runLoopAddSource",      "eventTapEnable true",
    };
    EXPECT_EQ(fake::state().calls, expected);
    EXPECT_EQ(fake::activeTimers(), 0);

    // Re-arming on the running tap: no event, no second tap, the new key counts.
    deliver(flagsChanged, fnKey, fnBit);
    fake::takeEvents();
    watch("rightShift");
    EXPECT_EQ(fake::takeEvents(), Events{});
    EXPECT_FALSE(triggerDown);
    EXPECT_EQ(countCalls("eventTapCreate 1 0 1 0x1400"), 1);
    deliver(flagsChanged, fnKey, 0); // the old key let go: no "up" for it
    deliver(flagsChanged, rightShift, shiftBit | rightShiftBit);
    EXPECT_EQ(fake::takeEvents(), Events{named("down")});
}

TEST_F(TriggerTest, PermissionGrantedLaterGivesOneTrueAtTheNextTick) {
    fake::state().canListenToKeyboard = false;
    watch("fn");
    EXPECT_EQ(fake::takeEvents(), Events{tapWithoutPermission});
    EXPECT_EQ(countCalls("scheduledTimer 1.500000"), 1);
    EXPECT_EQ(fake::activeTimers(), 1);
    fake::advance(4.5); // three failed ticks
    EXPECT_EQ(fake::takeEvents(), Events{});
    EXPECT_FALSE(fake::tapExists());

    fake::state().canListenToKeyboard = true;
    fake::advance(1.4);
    EXPECT_EQ(fake::takeEvents(), Events{});
    fake::advance(0.1);
    EXPECT_EQ(fake::takeEvents(), Events{tapEvent(true)});
    EXPECT_EQ(fake::activeTimers(), 0);
    EXPECT_EQ(retryTimer, nullptr);
    EXPECT_TRUE(fake::tapEnabled());
    fake::advance(10);
    EXPECT_EQ(fake::takeEvents(), Events{});

    deliver(flagsChanged, fnKey, fnBit);
    EXPECT_EQ(fake::takeEvents(), Events{named("down")});
}

TEST_F(TriggerTest, TapRefusedAlthoughTrustedIsRetriedToo) {
    fake::state().tapCreateFails = true;
    watch("rightOption");
    EXPECT_EQ(fake::takeEvents(), Events{tapEvent(false)});
    EXPECT_EQ(tap, nullptr);
    fake::state().tapCreateFails = false;
    fake::advance(1.5);
    EXPECT_EQ(fake::takeEvents(), Events{tapEvent(true)});
    EXPECT_EQ(fake::activeTimers(), 0);
}

TEST_F(TriggerTest, EveryFailedWatchRestartsTheOneTimer) {
    fake::state().canListenToKeyboard = false;
    watch("fn");
    fake::advance(1.0);
    watch("rightShift");
    EXPECT_EQ(fake::takeEvents(), Events{tapWithoutPermission}); // the second false is not sent
    EXPECT_EQ(fake::activeTimers(), 1);
    EXPECT_EQ(countCalls("invalidateTimer"), 1);

    fake::state().canListenToKeyboard = true;
    fake::advance(0.5); // when the first timer would have fired
    EXPECT_EQ(fake::takeEvents(), Events{});
    fake::advance(1.0); // 1.5 s after the second watch
    EXPECT_EQ(fake::takeEvents(), Events{tapEvent(true)});
    EXPECT_EQ(fake::activeTimers(), 0);
    EXPECT_EQ(trigger->keyCode, rightShift);
}

TEST_F(TriggerTest, SuccessfulWatchLeavesTheOldTimerToStopItselfQuietly) {
    fake::state().canListenToKeyboard = false;
    watch("fn");
    fake::state().canListenToKeyboard = true;
    watch("fn");
    EXPECT_EQ(fake::takeEvents(), (Events{tapWithoutPermission, tapEvent(true)}));
    EXPECT_EQ(fake::activeTimers(), 1);
    fake::advance(1.5);
    EXPECT_EQ(fake::activeTimers(), 0);
    EXPECT_EQ(retryTimer, nullptr);
    EXPECT_EQ(fake::takeEvents(), Events{});
    EXPECT_EQ(countCalls("eventTapCreate 1 0 1 0x1400"), 1);
}

TEST_F(TriggerTest, UnwatchWhileWaitingStopsTheTimerForGood) {
    fake::state().canListenToKeyboard = false;
    watch("fn");
    fake::takeEvents();
    handle(R"({"cmd":"unwatch"})");
    EXPECT_EQ(fake::activeTimers(), 0);
    EXPECT_FALSE(trigger.has_value());
    fake::state().canListenToKeyboard = true;
    fake::advance(10);
    EXPECT_EQ(fake::takeEvents(), Events{});
    EXPECT_FALSE(fake::tapExists());
}

TEST_F(TriggerTest, UnwatchRemovesTheTapAndTheNextStateIsReportedAgain) {
    arm("fn");
    deliver(flagsChanged, fnKey, fnBit);
    fake::takeEvents();
    fake::state().calls.clear();
    handle(R"({"cmd":"unwatch"})");
    const std::vector<std::string> expected = {"runLoopRemoveSource", "eventTapEnable false"};
    EXPECT_EQ(fake::state().calls, expected);
    EXPECT_FALSE(fake::tapExists());
    EXPECT_FALSE(triggerDown);
    EXPECT_FALSE(lastTapReport.has_value());
    EXPECT_FALSE(fake::deliver(flagsChanged, fnKey, 0));
    EXPECT_EQ(fake::takeEvents(), Events{});

    watch("fn"); // true again, although true was the last report before
    EXPECT_EQ(fake::takeEvents(), Events{tapEvent(true)});
}

TEST_F(TriggerTest, UnknownNamesAreErrorsThatLeaveEverythingAsItWas) {
    const std::string names[] = {"leftOption",  "RightOption", "",
                                 "rightoption", "fn ",         "\xC3\xA9t\xC3\xA9"};
    // Waiting for the permission, with the armed key held as last seen.
    fake::state().canListenToKeyboard = false;
    watch("rightOption");
    fake::takeEvents();
    triggerDown = true;
    const auto callsBefore = fake::state().calls.size();
    for (const auto& name : names) {
        SCOPED_TRACE(name);
        handle(json{{"cmd", "watch"}, {"key", name}}.dump());
        const json error = {{"event", "error"}, {"message", "unknown key " + name}};
        EXPECT_EQ(fake::takeEvents(), Events{error});
        ASSERT_TRUE(trigger.has_value());
        EXPECT_EQ(trigger->keyCode, rightOption);
        EXPECT_TRUE(triggerDown);
        EXPECT_EQ(lastTapReport, false);
    }
    EXPECT_EQ(fake::state().calls.size(), callsBefore); // no timer touched, no tap tried
    EXPECT_EQ(fake::activeTimers(), 1);

    // The key armed before keeps working once the tap is in.
    fake::state().canListenToKeyboard = true;
    fake::advance(1.5);
    EXPECT_EQ(fake::takeEvents(), Events{tapEvent(true)});
    deliver(flagsChanged, rightOption, optionBit | leftOptionBit);
    EXPECT_EQ(fake::takeEvents(), Events{named("up")});
}

TEST_F(TriggerTest, ErrorMessageKeepsTheTrailingBlank) {
    watch("");
    EXPECT_EQ(fake::state().output,
              std::vector<std::string>{R"({"event":"error","message":"unknown key "})"});
}

} // namespace
