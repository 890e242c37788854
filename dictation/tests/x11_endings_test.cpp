// How the helper ends while it pastes, on a real X server: whatever ends it (the end of input,
// SIGTERM, its standard output closed, SIGKILL) and whatever it is at (keys down for a target
// that fetches late, an insertion queued behind, a snapshot of a slow owner, five at once), no
// key of its own is down afterwards, every insertion is answered once, nothing but dictated
// text is pasted (no autorepeat), and the user's clipboard is back.
#include <gtest/gtest.h>

#include "x11_support.h"

#include <nlohmann/json.hpp>

#include <X11/Xlib.h>

#include <csignal>
#include <map>
#include <thread>
#include <unistd.h>

namespace {

using nlohmann::json;
using namespace std::chrono_literals;

enum class End { input, terminate, closedOutput, kill };
enum class Phase { keysDown, queuedBehind, snapshotting, fiveAtOnce, stoppedDuringHold, restored };

struct EndingCase {
    const char* name;
    End end;
    Phase phase;
};

void PrintTo(const EndingCase& c, std::ostream* os) {
    *os << c.name;
}

// The keycodes that are down on the server's core keyboard; Xvfb has no physical key down, so
// every one is the helper's.
std::vector<int> keysDown() {
    std::vector<int> down;
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) {
        return down;
    }
    char keys[32] = {};
    XQueryKeymap(display, keys);
    for (int keycode = 8; keycode < 256; ++keycode) {
        if ((keys[keycode / 8] & (1 << (keycode % 8))) != 0) {
            down.push_back(keycode);
        }
    }
    XCloseDisplay(display);
    return down;
}

std::string hexOf(const std::string& text) {
    return x11test::hex(text);
}

class X11Ending : public testing::TestWithParam<EndingCase> {
protected:
    void SetUp() override {
        if (auto why = x11test::missingTools()) {
            GTEST_SKIP() << *why;
        }
        server = x11test::Xvfb::start();
        ASSERT_TRUE(server) << "Xvfb did not start";
    }
    std::unique_ptr<x11test::Xvfb> server;
};

TEST_P(X11Ending, LeavesNoKeyDownAnswersEveryInsertAndGivesTheClipboardBack) {
    const auto& c = GetParam();
    // The user's clipboard: a quick owner, or one that takes 1.5 s per request, so that the
    // snapshot is still on its way when the end comes.
    const std::string own = "the user's own";
    std::vector<std::string> ownerArguments = {OWNER_FIXTURE};
    if (c.phase == Phase::snapshotting) {
        ownerArguments.insert(ownerArguments.end(), {"--delay-ms", "1500"});
    }
    ownerArguments.push_back("CLIPBOARD/UTF8_STRING=" + hexOf(own));
    ChildProcess owner(ownerArguments);
    ASSERT_TRUE(owner.readLine(10s)) << "the clipboard owner did not start";

    // A target that fetches 600 ms after the keys, and reports them.
    auto target = x11test::startPasteTarget({"--activate", "--read-delay-ms", "600"});
    ASSERT_TRUE(target);

    ChildProcess helper({VELTARA_DICTATION});
    ASSERT_EQ(helper.readLine(10s), json({{"event", "ready"}}).dump());
    const int count = c.phase == Phase::fiveAtOnce ? 5 : c.phase == Phase::queuedBehind ? 2 : 1;
    std::string lines;
    std::vector<std::string> ids;
    for (int i = 0; i < count; ++i) {
        ids.push_back("s" + std::to_string(i + 1));
        lines += json({{"cmd", "insert"},
                       {"id", ids.back()},
                       {"text", "dictated-" + ids.back()},
                       {"restoreMs", c.phase == Phase::restored ? 100 : 5000}})
                     .dump() +
                 "\n";
    }
    ASSERT_TRUE(helper.write(lines));
    // The keys are down for the first insertion by now (its snapshot is quick), or its snapshot
    // is still on its way.
    std::this_thread::sleep_for(150ms);
    if (c.phase == Phase::restored) {
        // Pasted, answered, and the user's contents given back by the helper, which serves them.
        EXPECT_TRUE(helper.readLine(10s));
        std::this_thread::sleep_for(500ms);
    }
    if (c.phase == Phase::stoppedDuringHold) {
        // Stopped with its keys down for 3 s, then let go on: the server must not repeat them.
        ::kill(helper.pid(), SIGSTOP);
        std::this_thread::sleep_for(3s);
        ::kill(helper.pid(), SIGCONT);
    }
    switch (c.end) {
    case End::input:
        helper.closeInput();
        break;
    case End::terminate:
        ::kill(helper.pid(), SIGTERM);
        break;
    case End::closedOutput:
        helper.closeOutput();
        break;
    case End::kill:
        ::kill(helper.pid(), SIGKILL);
        break;
    }
    std::map<std::string, int> replies;
    if (c.end != End::closedOutput) {
        while (const auto line = helper.readLine(10s)) {
            const auto event = json::parse(*line);
            if (event.value("event", "") == "inserted") {
                ++replies[event.value("id", "")];
            }
        }
    }
    EXPECT_TRUE(helper.wait(10s)) << "the helper did not end";
    // What the target pasted, autorepeat included: wait past X's repeat delay (660 ms).
    std::vector<std::string> pasted;
    while (const auto paste = target->nextPaste(1500ms)) {
        // A fetch that failed (the helper was killed before it could serve it) pasted nothing.
        if (paste->text) {
            pasted.push_back(*paste->text);
        }
    }

    EXPECT_EQ(keysDown(), std::vector<int>{}) << "keys left down";
    if (c.end != End::closedOutput && c.end != End::kill) {
        for (const auto& id : ids) {
            EXPECT_EQ(replies[id], 1) << id;
        }
        EXPECT_EQ(replies.size(), ids.size());
    }
    for (const auto& text : pasted) {
        EXPECT_TRUE(text.rfind("dictated-", 0) == 0) << "pasted what nobody dictated: " << text;
    }
    EXPECT_LE(pasted.size(), ids.size());
    // A helper killed while its text is on the clipboard takes that with it; once the user's
    // own contents are back, they outlive it.
    if (c.end != End::kill || c.phase == Phase::restored) {
        EXPECT_EQ(x11test::clipboardText(), own);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, X11Ending,
    testing::Values(EndingCase{"end_of_input_keys_down", End::input, Phase::keysDown},
                    EndingCase{"end_of_input_queued_behind", End::input, Phase::queuedBehind},
                    EndingCase{"end_of_input_snapshotting", End::input, Phase::snapshotting},
                    EndingCase{"end_of_input_five_at_once", End::input, Phase::fiveAtOnce},
                    EndingCase{"sigterm_keys_down", End::terminate, Phase::keysDown},
                    EndingCase{"sigterm_queued_behind", End::terminate, Phase::queuedBehind},
                    EndingCase{"sigterm_snapshotting", End::terminate, Phase::snapshotting},
                    EndingCase{"sigterm_five_at_once", End::terminate, Phase::fiveAtOnce},
                    EndingCase{"closed_output_keys_down", End::closedOutput, Phase::keysDown},
                    EndingCase{"closed_output_five_at_once", End::closedOutput, Phase::fiveAtOnce},
                    EndingCase{"sigkill_keys_down", End::kill, Phase::keysDown},
                    EndingCase{"sigkill_five_at_once", End::kill, Phase::fiveAtOnce},
                    EndingCase{"sigkill_after_the_restore", End::kill, Phase::restored},
                    EndingCase{"stopped_during_the_hold", End::input, Phase::stoppedDuringHold}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace

namespace {

// Another client holds the keyboard between the host's look at the frontmost application and
// the paste: a popup menu's or a launcher's grab (the test's own), or a screen locker. The
// window manager still names the target active, but keys would go to the grab: the insertion
// fails with "focus-changed", with or without an expected application, and nothing is pasted.
TEST(X11Grab, AnInsertIntoAGrabbedKeyboardOrALockedScreenIsRefused) {
    if (auto why = x11test::missingTools()) {
        GTEST_SKIP() << *why;
    }
    auto server = x11test::Xvfb::start();
    ASSERT_TRUE(server);
    auto target = x11test::startPasteTarget({"--activate", "--class", "Notes"});
    ASSERT_TRUE(target);
    ChildProcess helper({VELTARA_DICTATION});
    ASSERT_EQ(helper.readLine(10s), json({{"event", "ready"}}).dump());
    x11test::copyWithXclip("the user's own");
    const bool haveLocker = ::access("/usr/bin/i3lock", X_OK) == 0;
    for (const char* taker : {"grab", "i3lock"}) {
        if (std::string(taker) == "i3lock" && !haveLocker) {
            ADD_FAILURE() << "i3lock is not installed (scripts/setup installs it)";
            continue;
        }
        Display* grabber = nullptr;
        std::unique_ptr<ChildProcess> locker;
        if (std::string(taker) == "grab") {
            grabber = XOpenDisplay(nullptr);
            ASSERT_NE(grabber, nullptr);
            const Window window =
                XCreateSimpleWindow(grabber, DefaultRootWindow(grabber), 0, 0, 10, 10, 0, 0, 0);
            XMapWindow(grabber, window);
            XSync(grabber, False);
            ASSERT_EQ(
                XGrabKeyboard(grabber, window, False, GrabModeAsync, GrabModeAsync, CurrentTime),
                GrabSuccess);
            XSync(grabber, False);
        } else {
            locker =
                std::make_unique<ChildProcess>(std::vector<std::string>{"/usr/bin/i3lock", "-n"});
            // i3lock takes the keyboard once it is up.
            std::this_thread::sleep_for(1s);
        }
        for (const bool expect : {false, true}) {
            json insert = {{"cmd", "insert"}, {"id", taker}, {"text", "dictated"}};
            if (expect) {
                helper.write(json({{"cmd", "frontmost"}, {"id", "f"}}).dump() + "\n");
                const auto frontmost = json::parse(helper.readLine(10s).value_or("{}"));
                insert["expectBundleId"] = frontmost.value("bundleId", "");
            }
            helper.write(insert.dump() + "\n");
            const auto reply = json::parse(helper.readLine(10s).value_or("{}"));
            EXPECT_EQ(reply, json({{"event", "inserted"},
                                   {"id", taker},
                                   {"ok", false},
                                   {"error", "focus-changed"}}))
                << taker << (expect ? " with" : " without") << " an expected application";
        }
        EXPECT_FALSE(target->nextPaste(700ms)) << taker;
        EXPECT_EQ(x11test::clipboardText(), "the user's own") << taker;
        if (grabber != nullptr) {
            XCloseDisplay(grabber);
        }
        locker.reset();
    }
    // Once the keyboard is free again, the insertion goes through.
    std::this_thread::sleep_for(300ms);
    helper.write(json({{"cmd", "insert"}, {"id", "free"}, {"text", "dictated"}}).dump() + "\n");
    EXPECT_EQ(json::parse(helper.readLine(10s).value_or("{}")).value("ok", false), true);
    const auto paste = target->nextPaste(5s);
    ASSERT_TRUE(paste);
    EXPECT_EQ(paste->text, "dictated");
}

} // namespace
