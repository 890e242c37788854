// Insertions the user can trust, on a real X server (a private Xvfb per test): the built helper
// over pipes, the paste-target fixture as the applications that receive the text, the
// clipboard-owner fixture as the application whose clipboard the insertion borrows, and the
// ways a host and a desktop end or disturb the helper (signals, closed pipes, slow owners, a
// focus change while the insertion waits).
#include <gtest/gtest.h>

#include "x11_support.h"

#include <nlohmann/json.hpp>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <thread>
#include <unistd.h>

namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using x11test::hex;
using x11test::run;

double unixMillis() {
    return std::chrono::duration<double, std::milli>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The clipboard-owner fixture serving `targets` (in this order) on the CLIPBOARD.
std::unique_ptr<ChildProcess>
startOwner(const std::vector<std::pair<std::string, std::string>>& targets, int delayMs = 0) {
    std::vector<std::string> argv = {OWNER_FIXTURE};
    if (delayMs > 0) {
        argv.insert(argv.end(), {"--delay-ms", std::to_string(delayMs)});
    }
    for (const auto& [target, bytes] : targets) {
        argv.push_back("CLIPBOARD/" + target + "=" + hex(bytes));
    }
    auto owner = std::make_unique<ChildProcess>(argv);
    const auto line = owner->readLine(10s);
    if (!line || json::parse(*line, nullptr, false).value("event", "") != "ready") {
        return nullptr;
    }
    return owner;
}

// The process that serves `selection`, by its window's _NET_WM_PID; none without one.
std::optional<long> clipboardOwnerPid(const char* selection = "CLIPBOARD") {
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) {
        return std::nullopt;
    }
    std::optional<long> pid;
    const Window owner = XGetSelectionOwner(display, XInternAtom(display, selection, False));
    Atom type = None;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    if (owner != None &&
        XGetWindowProperty(display, owner, XInternAtom(display, "_NET_WM_PID", False), 0, 1, False,
                           XA_CARDINAL, &type, &format, &count, &after, &data) == Success &&
        data != nullptr) {
        if (count == 1) {
            pid = *reinterpret_cast<long*>(data);
        }
        XFree(data);
    }
    XCloseDisplay(display);
    return pid;
}

// Who owns the CLIPBOARD now, None for nobody.
Window clipboardOwner() {
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) {
        return None;
    }
    const Window owner = XGetSelectionOwner(display, XInternAtom(display, "CLIPBOARD", False));
    XCloseDisplay(display);
    return owner;
}

// The CLIPBOARD's targets in the owner's order, without the ones every owner answers.
std::vector<std::string> clipboardTargets() {
    std::vector<std::string> targets;
    const auto result = run({"xclip", "-o", "-selection", "clipboard", "-t", "TARGETS"});
    std::istringstream lines(result.output);
    for (std::string line; std::getline(lines, line);) {
        if (line != "TARGETS" && line != "TIMESTAMP" && line != "MULTIPLE" &&
            line != "SAVE_TARGETS" && !line.empty()) {
            targets.push_back(line);
        }
    }
    return targets;
}

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) {
            return true;
        }
        std::this_thread::sleep_for(50ms);
    }
    return condition();
}

// The end of a helper that a signal asked to stop: after its finishing, by that signal, as a
// supervisor expects.
bool endedBySignal(std::optional<int> status, int signal) {
    return status && *status == -signal;
}

class Trust : public testing::Test {
protected:
    void SetUp() override {
        if (auto why = x11test::missingTools()) {
            GTEST_SKIP() << *why;
        }
        server = x11test::Xvfb::start();
        ASSERT_TRUE(server) << "Xvfb did not start";
        startHelper();
    }
    void startHelper(const std::vector<std::string>& environment = {}) {
        helper = std::make_unique<ChildProcess>(std::vector<std::string>{VELTARA_DICTATION},
                                                environment);
        ASSERT_EQ(next(), json({{"event", "ready"}}));
    }
    void send(const json& command) { helper->write(command.dump() + "\n"); }
    json next(std::chrono::milliseconds timeout = 30s) {
        const auto line = helper->readLine(timeout);
        return line ? json::parse(*line) : json();
    }
    std::unique_ptr<x11test::Xvfb> server;
    std::unique_ptr<ChildProcess> helper;
};

json inserted(const std::string& id, bool delivered) {
    return {{"event", "inserted"}, {"id", id}, {"ok", true}, {"delivered", delivered}};
}
json refused(const std::string& id, const std::string& error) {
    return {{"event", "inserted"}, {"id", id}, {"ok", false}, {"error", error}};
}

// The second insertion was meant for the window that was frontmost when it was asked for; while
// it waited for the slow first target to fetch its text, another window came to the front.
TEST_F(Trust, AWindowThatComesToTheFrontDuringTheWaitGetsNothing) {
    auto slow =
        x11test::startPasteTarget({"--class", "Slow", "--activate", "--read-delay-ms", "1500"});
    ASSERT_TRUE(slow);
    x11test::copyWithXclip("the user's own");
    send({{"cmd", "insert"}, {"id", "a"}, {"text", "first"}, {"expectBundleId", "Slow"}});
    send({{"cmd", "insert"}, {"id", "b"}, {"text", "second"}, {"expectBundleId", "Slow"}});
    std::this_thread::sleep_for(400ms);
    auto other = x11test::startPasteTarget({"--class", "Other", "--activate"});
    ASSERT_TRUE(other);

    const auto paste = slow->nextPaste(10s);
    ASSERT_TRUE(paste);
    EXPECT_EQ(paste->text, "first");
    EXPECT_EQ(next(), inserted("a", true));
    EXPECT_EQ(next(), refused("b", "focus-changed"));
    EXPECT_FALSE(other->nextPaste(1500ms)) << "pasted into a window it was not meant for";
    EXPECT_TRUE(eventually([] { return x11test::clipboardText() == "the user's own"; }));
}

TEST_F(Trust, AnInsertionPastItsDeadlinePastesNothing) {
    auto target =
        x11test::startPasteTarget({"--class", "Notes", "--activate", "--read-delay-ms", "1500"});
    ASSERT_TRUE(target);
    x11test::copyWithXclip("the user's own");
    // Passed before it came; and due while it waits behind the slow target's fetch.
    send({{"cmd", "insert"}, {"id", "late"}, {"text", "too late"}, {"deadline", unixMillis() - 1}});
    EXPECT_EQ(next(), refused("late", "deadline"));
    EXPECT_FALSE(target->nextPaste(500ms));
    send({{"cmd", "insert"}, {"id", "a"}, {"text", "first"}, {"deadline", unixMillis() + 5000}});
    send({{"cmd", "insert"}, {"id", "b"}, {"text", "queued"}, {"deadline", unixMillis() + 500}});
    EXPECT_EQ(next(), inserted("a", true));
    EXPECT_EQ(next(), refused("b", "deadline"));
    const auto paste = target->nextPaste(5s);
    ASSERT_TRUE(paste);
    EXPECT_EQ(paste->text, "first");
    EXPECT_FALSE(target->nextPaste(1000ms)) << "the queued text was pasted after its deadline";
    EXPECT_TRUE(eventually([] { return x11test::clipboardText() == "the user's own"; }));
}

// "delivered" says whether the application the keys went to fetched the text: any connection of
// its process counts, another process's fetch (a history manager's) does not.
TEST_F(Trust, DeliveredSaysWhetherTheTargetsProcessFetched) {
    const struct {
        const char* name;
        std::vector<std::string> arguments;
        bool fetchingManager;
        bool delivered;
    } cases[] = {
        {"reads", {"--activate"}, false, true},
        {"reads over a second connection", {"--activate", "--second-connection"}, false, true},
        {"ignores the paste keys", {"--activate", "--ignore-paste"}, false, false},
        {"ignores the paste keys, a manager fetches",
         {"--activate", "--ignore-paste"},
         true,
         false},
    };
    int round = 0;
    for (const auto& c : cases) {
        std::unique_ptr<ChildProcess> manager;
        if (c.fetchingManager) {
            manager = std::make_unique<ChildProcess>(
                std::vector<std::string>{CLIPBOARD_MANAGER, "--fetch"});
            const auto ready = manager->readLine(10s);
            ASSERT_TRUE(ready && json::parse(*ready).value("event", "") == "ready") << c.name;
        }
        auto target = x11test::startPasteTarget(c.arguments);
        ASSERT_TRUE(target) << c.name;
        const std::string id = "d" + std::to_string(round++);
        send({{"cmd", "insert"}, {"id", id}, {"text", "dictated"}});
        EXPECT_EQ(next(), inserted(id, c.delivered)) << c.name;
        if (c.delivered) {
            const auto paste = target->nextPaste(5s);
            ASSERT_TRUE(paste) << c.name;
            EXPECT_EQ(paste->text, "dictated") << c.name;
        }
        if (manager) {
            const auto fetched = manager->readLine(5s);
            EXPECT_TRUE(fetched && json::parse(*fetched).value("hex", "") == hex("dictated"))
                << c.name << ": the manager's fetch did not happen, so it proves nothing";
        }
    }
}

// A target that asks only after the read bound, when the user's clipboard is back: its request
// is stamped with the keystroke, and the user's clipboard is not what the keystroke was for.
TEST_F(Trust, ARequestFromBeforeTheRestoreIsNotServedTheUsersClipboard) {
    auto target = x11test::startPasteTarget({"--activate", "--read-delay-ms", "2800"});
    ASSERT_TRUE(target);
    x11test::copyWithXclip("the user's private clipboard");
    send({{"cmd", "insert"}, {"id", "l"}, {"text", "dictated"}, {"restoreMs", 0}});
    EXPECT_EQ(next(), inserted("l", false));
    const auto paste = target->nextPaste(10s);
    ASSERT_TRUE(paste);
    EXPECT_NE(paste->text, "the user's private clipboard") << "pasted where the user did not aim";
    EXPECT_EQ(x11test::clipboardText(), "the user's private clipboard");
}

// A password manager's secret is not put back: the helper would become its owner, and the
// manager's own clearing would never reach it.
TEST_F(Trust, ASecretOnTheClipboardIsNotPutBackNorKept) {
    auto owner = startOwner({{"UTF8_STRING", "hunter2"}, {"x-kde-passwordManagerHint", "secret"}});
    ASSERT_TRUE(owner);
    auto target = x11test::startPasteTarget({"--activate"});
    ASSERT_TRUE(target);
    send({{"cmd", "insert"}, {"id", "s"}, {"text", "dictated"}, {"restoreMs", 100}});
    EXPECT_EQ(next(), inserted("s", true));
    const auto paste = target->nextPaste();
    ASSERT_TRUE(paste);
    EXPECT_EQ(paste->text, "dictated");
    EXPECT_TRUE(eventually([] { return clipboardOwner() == None; }))
        << "the clipboard was left with " << x11test::clipboardText().value_or("(nothing)");
    helper->closeInput();
    EXPECT_EQ(helper->wait(5s), 0);
    EXPECT_EQ(clipboardOwner(), static_cast<Window>(None)) << "something keeps serving";
}

// A supervisor's stop, Ctrl+C, a logout, and a host that closes its pipes: the user's clipboard
// comes back and outlives the helper, as at the end of input.
TEST_F(Trust, AStopWhileARestoreIsPendingPutsTheClipboardBack) {
    const struct {
        const char* name;
        int signal; // 0: the host closes both pipes right after writing the insert
    } cases[] = {
        {"SIGTERM", SIGTERM},
        {"SIGINT", SIGINT},
        {"SIGHUP", SIGHUP},
        {"closed pipes", 0},
    };
    for (const auto& c : cases) {
        auto target = x11test::startPasteTarget({"--activate"});
        ASSERT_TRUE(target) << c.name;
        const std::string own = std::string("copied before ") + c.name;
        x11test::copyWithXclip(own);
        send({{"cmd", "insert"}, {"id", "t"}, {"text", "dictated"}, {"restoreMs", 3000}});
        const auto asked = std::chrono::steady_clock::now();
        if (c.signal != 0) {
            EXPECT_EQ(next()["ok"], true) << c.name;
            std::this_thread::sleep_until(asked + 700ms);
            ::kill(helper->pid(), c.signal);
        } else {
            helper->closeOutput();
            helper->closeInput();
        }
        const auto paste = target->nextPaste(5s);
        ASSERT_TRUE(paste) << c.name;
        EXPECT_EQ(paste->text, "dictated") << c.name;
        const auto status = helper->wait(5s);
        if (c.signal != 0) {
            EXPECT_TRUE(endedBySignal(status, c.signal))
                << c.name << ": status " << status.value_or(-999);
        } else {
            // The end of input or the closed output, whichever the helper met first.
            EXPECT_TRUE(status == -SIGPIPE || status == 0)
                << c.name << ": status " << status.value_or(-999);
        }
        EXPECT_LT(std::chrono::steady_clock::now() - asked, 3s) << c.name << " waited the delay";
        EXPECT_EQ(x11test::clipboardText(), own) << c.name;
        startHelper();
    }
}

// Owners that answer slowly, but answer: their whole clipboard comes back.
TEST_F(Trust, ASlowOwnersClipboardComesBackWhole) {
    const struct {
        const char* name;
        int delayMs;
        int targets;
    } cases[] = {
        {"600 ms per request", 600, 2},
        {"300 ms for each of 8 targets", 300, 8},
    };
    for (const auto& c : cases) {
        std::vector<std::pair<std::string, std::string>> offered;
        for (int i = 0; i < c.targets; ++i) {
            offered.emplace_back(i == 0 ? "UTF8_STRING" : "application/x-part-" + std::to_string(i),
                                 std::string("part ") + std::to_string(i) + " of " + c.name);
        }
        auto owner = startOwner(offered, c.delayMs);
        ASSERT_TRUE(owner) << c.name;
        auto target = x11test::startPasteTarget({"--activate"});
        ASSERT_TRUE(target) << c.name;
        send({{"cmd", "insert"}, {"id", "o"}, {"text", "dictated"}, {"restoreMs", 0}});
        EXPECT_EQ(next(), inserted("o", true)) << c.name;
        const auto paste = target->nextPaste(10s);
        ASSERT_TRUE(paste) << c.name;
        EXPECT_EQ(paste->text, "dictated") << c.name;
        // Served by the helper now, without the owner's delay.
        EXPECT_TRUE(eventually([&] {
            return clipboardOwner() != None && clipboardTargets().size() == offered.size();
        })) << c.name;
        for (const auto& [type, bytes] : offered) {
            EXPECT_EQ(x11test::clipboardText(type), bytes) << c.name << " " << type;
        }
    }
}

// An owner that never answers: the helper cannot save the clipboard, so it leaves it alone.
TEST_F(Trust, AnOwnerThatNeverAnswersIsNotOverwritten) {
    auto owner = startOwner({{"UTF8_STRING", "held by a hung application"}});
    ASSERT_TRUE(owner);
    const Window before = clipboardOwner();
    ::kill(owner->pid(), SIGSTOP);
    auto target = x11test::startPasteTarget({"--activate"});
    ASSERT_TRUE(target);
    send({{"cmd", "insert"}, {"id", "h"}, {"text", "dictated"}});
    EXPECT_EQ(next(15s), refused("h", "clipboard-busy"));
    EXPECT_FALSE(target->nextPaste(500ms));
    EXPECT_EQ(clipboardOwner(), before);
    ::kill(owner->pid(), SIGCONT);
    EXPECT_EQ(x11test::clipboardText(), "held by a hung application");
}

TEST_F(Trust, TheRestoredTargetListKeepsTheOwnersOrder) {
    const std::vector<std::pair<std::string, std::string>> offered = {
        {"text/html", "<b>bold</b>"}, {"UTF8_STRING", "bold"},      {"application/x-zeta", "z"},
        {"STRING", "bold"},           {"application/x-alpha", "a"},
    };
    auto owner = startOwner(offered);
    ASSERT_TRUE(owner);
    std::vector<std::string> expected;
    for (const auto& [type, bytes] : offered) {
        expected.push_back(type);
    }
    ASSERT_EQ(clipboardTargets(), expected) << "the fixture's own order";
    auto target = x11test::startPasteTarget({"--activate"});
    ASSERT_TRUE(target);
    send({{"cmd", "insert"}, {"id", "o"}, {"text", "dictated"}, {"restoreMs", 0}});
    EXPECT_EQ(next()["ok"], true);
    ASSERT_TRUE(target->nextPaste());
    EXPECT_TRUE(eventually([&] {
        return clipboardOwner() != None && clipboardTargets() == expected;
    })) << "restored in another order";
}

// A terminal that pastes PRIMARY: the user's selection is saved beside the CLIPBOARD's snapshot,
// off the main thread, so a slow owner of it is waited for without holding up key events, and
// the selection comes back whole.
TEST_F(Trust, ASlowOwnersSelectionComesBackAfterATerminalPaste) {
    auto owner = std::make_unique<ChildProcess>(std::vector<std::string>{
        OWNER_FIXTURE, "--delay-ms", "600", "PRIMARY/UTF8_STRING=" + hex("the user's selection")});
    const auto ready = owner->readLine(10s);
    ASSERT_TRUE(ready && json::parse(*ready).value("event", "") == "ready");
    x11test::copyWithXclip("the user's clipboard");
    auto terminal = x11test::startPasteTarget({"--class", "XTerm", "--activate"});
    ASSERT_TRUE(terminal);
    send({{"cmd", "insert"}, {"id", "t"}, {"text", "dictated"}});
    EXPECT_EQ(next(), inserted("t", true));
    const auto paste = terminal->nextPaste();
    ASSERT_TRUE(paste);
    EXPECT_EQ(paste->selection, "PRIMARY");
    EXPECT_EQ(paste->text, "dictated");
    EXPECT_TRUE(eventually([] {
        return x11test::clipboardText() == "the user's clipboard" &&
               run({"xclip", "-o", "-selection", "primary"}).output == "the user's selection";
    })) << "the selection holds "
        << run({"xclip", "-o", "-selection", "primary"}).output;
}

std::optional<std::string> primaryText(const std::string& target = "UTF8_STRING") {
    const auto result = run({"xclip", "-o", "-selection", "primary", "-t", target});
    return result.status == 0 ? std::optional<std::string>(result.output) : std::nullopt;
}

// Whether a process has ended (gone, or a zombie that nobody has reaped yet), within `timeout`.
bool endsWithin(long pid, std::chrono::milliseconds timeout) {
    return eventually(
        [pid] {
            std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
            std::string line;
            if (!std::getline(stat, line)) {
                return true;
            }
            const auto close = line.rfind(')');
            return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
        },
        timeout);
}

// After a terminal's Shift+Insert paste the helper serves the user's selection it gave back; at
// its end the selection is handed over like the clipboard, to the keeper (clipboard managers
// save the CLIPBOARD only), and the keeper serves both until others own both.
TEST_F(Trust, TheUsersSelectionOutlivesTheHelperAfterATerminalPaste) {
    std::string large;
    for (int i = 0; large.size() < 100 * 1024; ++i) {
        large += "selected line " + std::to_string(i) + ": Grüße\n";
    }
    const std::string binary("\x00\x01\xFF\xFEselection\x00", 14);
    const struct {
        const char* name;
        std::vector<std::pair<std::string, std::string>> targets; // none: `large` through xclip
        bool manager;
    } cases[] = {
        {"several targets, no manager",
         {{"UTF8_STRING", "the user's selection"},
          {"text/html", "<i>the user's</i> selection"},
          {"application/x-binary", binary}},
         false},
        {"a manager saves the clipboard", {{"UTF8_STRING", "the user's selection"}}, true},
        {"a large selection", {}, false},
    };
    for (const auto& c : cases) {
        std::unique_ptr<ChildProcess> manager;
        if (c.manager) {
            manager = std::make_unique<ChildProcess>(std::vector<std::string>{CLIPBOARD_MANAGER});
            const auto ready = manager->readLine(10s);
            ASSERT_TRUE(ready && json::parse(*ready).value("event", "") == "ready") << c.name;
        }
        std::unique_ptr<ChildProcess> owner;
        auto expected = c.targets;
        if (c.targets.empty()) {
            run({"xclip", "-i", "-selection", "primary"}, large, 30s, false);
            expected = {{"UTF8_STRING", large}};
        } else {
            std::vector<std::string> argv = {OWNER_FIXTURE};
            for (const auto& [target, bytes] : c.targets) {
                argv.push_back("PRIMARY/" + target + "=" + hex(bytes));
            }
            owner = std::make_unique<ChildProcess>(argv);
            const auto ready = owner->readLine(10s);
            ASSERT_TRUE(ready && json::parse(*ready).value("event", "") == "ready") << c.name;
        }
        ASSERT_TRUE(eventually([&] { return primaryText() == expected.front().second; })) << c.name;
        x11test::copyWithXclip(std::string("the user's clipboard, ") + c.name);
        auto terminal = x11test::startPasteTarget({"--class", "XTerm", "--activate"});
        ASSERT_TRUE(terminal) << c.name;
        send({{"cmd", "insert"}, {"id", "t"}, {"text", "dictated"}, {"restoreMs", 0}});
        EXPECT_EQ(next(), inserted("t", true)) << c.name;
        const auto paste = terminal->nextPaste();
        ASSERT_TRUE(paste) << c.name;
        EXPECT_EQ(paste->selection, "PRIMARY") << c.name;
        EXPECT_EQ(paste->text, "dictated") << c.name;
        EXPECT_TRUE(eventually([&] { return primaryText() == expected.front().second; }))
            << c.name << ": the selection was not given back";

        const long helperPid = helper->pid();
        helper->closeInput();
        EXPECT_EQ(helper->wait(5s), 0) << c.name;
        // A keeper slower to start than the helper's exit bound takes the selection a moment later.
        EXPECT_TRUE(eventually([&] {
            return clipboardOwnerPid("PRIMARY").value_or(helperPid) != helperPid;
        })) << c.name
            << ": nobody serves the selection";
        for (const auto& [target, bytes] : expected) {
            const auto now = primaryText(target);
            EXPECT_TRUE(now == bytes)
                << c.name << ", " << target << ": " << (now ? hex(now->substr(0, 64)) : "nothing");
        }
        EXPECT_EQ(x11test::clipboardText(), std::string("the user's clipboard, ") + c.name)
            << c.name;
        const auto keeper = clipboardOwnerPid("PRIMARY");
        ASSERT_TRUE(keeper) << c.name;
        EXPECT_NE(*keeper, helperPid) << c.name;
        if (manager) {
            EXPECT_EQ(clipboardOwnerPid(), manager->pid()) << c.name;
        } else {
            EXPECT_EQ(clipboardOwnerPid(), keeper) << c.name << ": one keeper for both";
            // Someone copies: the keeper goes on serving the selection.
            x11test::copyWithXclip("copied after");
            std::this_thread::sleep_for(200ms);
            EXPECT_EQ(primaryText(), expected.front().second) << c.name;
        }
        // Someone selects: the keeper has nothing left to serve.
        run({"xclip", "-i", "-selection", "primary"}, "selected after", 30s, false);
        EXPECT_TRUE(endsWithin(*keeper, 3s)) << c.name;
        EXPECT_EQ(primaryText(), "selected after") << c.name;
        startHelper();
    }
}

// A history manager fetches the helper's text the moment it is on the CLIPBOARD; that is not the
// target's fetch, and the user's clipboard must not come back before the target has had it.
TEST_F(Trust, AManagersFetchIsNotTheTargets) {
    auto manager =
        std::make_unique<ChildProcess>(std::vector<std::string>{CLIPBOARD_MANAGER, "--fetch"});
    const auto ready = manager->readLine(10s);
    ASSERT_TRUE(ready && json::parse(*ready).value("event", "") == "ready");
    const struct {
        const char* name;
        const char* readDelayMs;
        int inserts;
    } cases[] = {
        {"a target that fetches 600 ms after the keystroke", "600", 3},
        {"a burst into a 50 ms target", "50", 10},
    };
    for (const auto& c : cases) {
        auto target = x11test::startPasteTarget({"--activate", "--read-delay-ms", c.readDelayMs});
        ASSERT_TRUE(target) << c.name;
        x11test::copyWithXclip("the user's private clipboard");
        std::vector<std::string> texts;
        for (int i = 0; i < c.inserts; ++i) {
            texts.push_back("dictated " + std::to_string(i));
            send({{"cmd", "insert"}, {"id", texts.back()}, {"text", texts.back()}});
        }
        for (const auto& text : texts) {
            EXPECT_EQ(next(), inserted(text, true)) << c.name;
        }
        for (const auto& text : texts) {
            const auto paste = target->nextPaste(10s);
            ASSERT_TRUE(paste) << c.name;
            EXPECT_EQ(paste->text, text) << c.name;
        }
        EXPECT_TRUE(eventually([] {
            return x11test::clipboardText() == "the user's private clipboard";
        })) << c.name;
    }
}

// The keeper that serves the clipboard after the helper has ended is no child of the host's:
// none of the host's descriptors or its working directory stay alive in it.
TEST_F(Trust, TheKeeperHoldsNothingOfTheHosts) {
    int hostPipe[2];
    ASSERT_EQ(::pipe(hostPipe), 0); // inherited by the helper, as a host's careless pipe is
    const auto previous = std::filesystem::current_path();
    std::filesystem::current_path("/tmp");
    startHelper();
    std::filesystem::current_path(previous);
    ::close(hostPipe[1]);

    auto target = x11test::startPasteTarget({"--activate"});
    ASSERT_TRUE(target);
    x11test::copyWithXclip("kept");
    send({{"cmd", "insert"}, {"id", "k"}, {"text", "dictated"}, {"restoreMs", 0}});
    EXPECT_EQ(next()["ok"], true);
    ASSERT_TRUE(target->nextPaste());
    helper->closeInput();
    EXPECT_EQ(helper->wait(5s), 0);
    ASSERT_EQ(x11test::clipboardText(), "kept");
    const auto keeper = clipboardOwnerPid();
    ASSERT_TRUE(keeper);
    EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(*keeper) + "/cwd"), "/");

    pollfd descriptor{hostPipe[0], POLLIN, 0};
    EXPECT_EQ(::poll(&descriptor, 1, 1000), 1) << "the host's pipe never sees its end";
    char byte;
    EXPECT_EQ(::read(hostPipe[0], &byte, 1), 0);
    ::close(hostPipe[0]);
}

TEST_F(Trust, AKeeperVariableLeftInTheEnvironmentChangesNothing) {
    helper->closeInput();
    EXPECT_EQ(helper->wait(5s), 0);
    helper = std::make_unique<ChildProcess>(
        std::vector<std::string>{VELTARA_DICTATION},
        std::vector<std::string>{"VELTARA_DICTATION_CLIPBOARD_KEEPER=1"});
    EXPECT_EQ(next(5s), json({{"event", "ready"}}));
    send({{"cmd", "frontmost"}, {"id", "f"}});
    EXPECT_EQ(next(5s).value("event", ""), "frontmost");
}

} // namespace
