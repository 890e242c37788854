// The built veltara-dictation on a real X server (a private Xvfb per test): the host protocol
// over pipes, xdotool standing in for the user's keys, the paste-target fixture as the
// application that receives the text, xclip as the user's clipboard.
#include <gtest/gtest.h>

#include "x11_support.h"

#include <nlohmann/json.hpp>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <algorithm>
#include <csignal>
#include <ctime>
#include <fstream>
#include <thread>

namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using x11test::run;

void xdotool(const std::vector<std::string>& arguments) {
    std::vector<std::string> argv = {"xdotool"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    ASSERT_EQ(run(argv).status, 0);
}

class Helper {
public:
    Helper() : process_({VELTARA_DICTATION}) {}
    void send(const json& command) { process_.write(command.dump() + "\n"); }
    // The next event, or null when none comes in time. A key event's "time" (a number, tested
    // on its own) is left out, so that the tests compare what happened.
    json next(std::chrono::milliseconds timeout = 30s) {
        const auto line = process_.readLine(timeout);
        if (!line) {
            return json();
        }
        json event = json::parse(*line);
        if (event.contains("time") && event["time"].is_number_integer()) {
            event.erase("time");
        }
        return event;
    }
    ChildProcess& process() { return process_; }

private:
    ChildProcess process_;
};

class X11Helper : public testing::Test {
protected:
    void SetUp() override {
        if (auto why = x11test::missingTools()) {
            GTEST_SKIP() << *why;
        }
        server = x11test::Xvfb::start();
        ASSERT_TRUE(server) << "Xvfb did not start";
        helper = std::make_unique<Helper>();
        ASSERT_EQ(helper->next(), json({{"event", "ready"}}));
    }
    void watch(const std::string& key, std::optional<bool> tapReport = true) {
        helper->send({{"cmd", "watch"}, {"key", key}});
        if (tapReport) {
            ASSERT_EQ(helper->next(), json({{"event", "tap"}, {"ok", *tapReport}})) << key;
        } else {
            // Re-arming has no reply, and the helper reads commands on a thread of its own: a
            // key sent at once may reach it before the command does. Commands run in order, so
            // the reply to the next one says that this one has taken effect.
            helper->send({{"cmd", "frontmost"}, {"id", "armed"}});
            ASSERT_EQ(helper->next().value("id", ""), "armed") << key;
        }
    }
    void expectQuiet(std::chrono::milliseconds duration = 300ms) {
        const auto event = helper->next(duration);
        EXPECT_TRUE(event.is_null()) << "unexpected " << event.dump();
    }
    std::unique_ptr<x11test::Xvfb> server;
    std::unique_ptr<Helper> helper;
};

json event(const char* name) {
    return {{"event", name}};
}

// The reply to an insertion whose target fetched the text.
json delivered(const std::string& id) {
    return {{"event", "inserted"}, {"id", id}, {"ok", true}, {"delivered", true}};
}

TEST_F(X11Helper, TriggerKeysAsTheStateTableSays) {
    const struct {
        const char* trigger;
        const char* keycode; // X keycodes on Xvfb's evdev keymap; keysyms would be ambiguous
        const char* twin;
    } cases[] = {
        {"rightOption", "108", "64"},
        {"rightCommand", "134", "133"},
        {"rightControl", "105", "37"},
        {"rightShift", "62", "50"},
    };
    bool first = true;
    for (const auto& c : cases) {
        // The tap stays installed across re-arming, so only the first arming reports it.
        watch(c.trigger, first ? std::optional<bool>(true) : std::nullopt);
        first = false;
        xdotool({"keydown", c.keycode});
        EXPECT_EQ(helper->next(), event("down")) << c.trigger;
        xdotool({"key", "38"});
        EXPECT_EQ(helper->next(), event("chord")) << c.trigger;
        xdotool({"key", "Escape"});
        EXPECT_EQ(helper->next(), event("escape")) << c.trigger;
        xdotool({"keyup", c.keycode});
        EXPECT_EQ(helper->next(), event("up")) << c.trigger;
        // The left twin is another key; Escape counts whether the trigger is held or not.
        xdotool({"keydown", c.twin});
        xdotool({"keyup", c.twin});
        xdotool({"key", "38"});
        xdotool({"key", "Escape"});
        EXPECT_EQ(helper->next(), event("escape")) << c.trigger;
        expectQuiet(100ms);
    }
}

std::int64_t monotonicMilliseconds() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return std::int64_t{now.tv_sec} * 1000 + now.tv_nsec / 1'000'000;
}

// Keys pressed while the helper is stopped reach the host all at once when it continues; their
// times say when the keys moved. In a session of its own: a stopped process in an orphaned
// process group gets SIGHUP whenever another member of the group ends, as under CTest.
TEST_F(X11Helper, KeyEventsCarryTheirOwnTimeAlsoWhenTheyComeLate) {
    ChildProcess stoppable({"/usr/bin/setsid", VELTARA_DICTATION});
    const auto next = [&] {
        const auto line = stoppable.readLine(30s);
        return line ? json::parse(*line) : json();
    };
    ASSERT_EQ(next(), json({{"event", "ready"}}));
    stoppable.write(R"({"cmd":"watch","key":"rightOption"})"
                    "\n");
    ASSERT_EQ(next(), json({{"event", "tap"}, {"ok", true}}));
    const std::int64_t before = monotonicMilliseconds();
    xdotool({"keydown", "108"});
    xdotool({"keyup", "108"});
    const json fresh[] = {next(), next()};
    const std::int64_t after = monotonicMilliseconds();
    for (const auto& event : fresh) {
        ASSERT_TRUE(event.contains("time")) << event.dump();
        EXPECT_GE(event["time"].get<std::int64_t>(), before - 20) << event.dump();
        EXPECT_LE(event["time"].get<std::int64_t>(), after) << event.dump();
    }

    ASSERT_EQ(::kill(stoppable.pid(), SIGSTOP), 0);
    const std::int64_t pressed = monotonicMilliseconds();
    xdotool({"keydown", "108"});
    std::this_thread::sleep_for(1500ms);
    xdotool({"keyup", "108"});
    ::kill(stoppable.pid(), SIGCONT);
    const json down = next();
    const json up = next();
    const std::int64_t received = monotonicMilliseconds();
    ASSERT_EQ(down.value("event", ""), "down") << down.dump();
    ASSERT_EQ(up.value("event", ""), "up") << up.dump();
    const auto downAt = down["time"].get<std::int64_t>();
    const auto upAt = up["time"].get<std::int64_t>();
    EXPECT_GE(downAt, pressed - 20);
    EXPECT_GE(upAt - downAt, 1400) << "the key was held for 1.5 s";
    EXPECT_GE(received - downAt, 1400) << "the down is 1.5 s old when it comes";
    stoppable.closeInput();
    EXPECT_EQ(stoppable.wait(), 0);
}

TEST_F(X11Helper, FnArmsAndInstallsTheTapButX11NeverShowsIt) {
    watch("fn");
    xdotool({"key", "38"});
    xdotool({"keydown", "108"});
    xdotool({"keyup", "108"});
    expectQuiet();
    xdotool({"key", "Escape"});
    EXPECT_EQ(helper->next(), event("escape"));
}

TEST_F(X11Helper, FrontmostNamesTheActiveWindow) {
    helper->send({{"cmd", "frontmost"}, {"id", "f0"}});
    EXPECT_EQ(helper->next(),
              json({{"event", "frontmost"}, {"id", "f0"}, {"name", ""}, {"bundleId", ""}}));
    auto target = x11test::startPasteTarget(
        {"--class", "Notes", "--gtk-id", "org.example.Notes", "--activate"});
    ASSERT_TRUE(target);
    helper->send({{"cmd", "frontmost"}, {"id", "f1"}});
    EXPECT_EQ(helper->next(), json({{"event", "frontmost"},
                                    {"id", "f1"},
                                    {"name", "Notes"},
                                    {"bundleId", "org.example.Notes"}}));
}

std::string largeText() {
    std::string text;
    for (int i = 0; text.size() < 100 * 1024; ++i) {
        text += "Zeile " + std::to_string(i) + ": Grüße, ça va? \"quoted\" \\ back\ttab\n";
    }
    return text;
}

// Waits for xclip to show `expected`, as the restore comes a moment after the paste.
bool clipboardBecomes(const std::string& expected, std::chrono::milliseconds timeout = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (x11test::clipboardText() == expected) {
            return true;
        }
        std::this_thread::sleep_for(50ms);
    }
    return false;
}

TEST_F(X11Helper, InsertDeliversTheTextByteForByteAndPutsTheClipboardBack) {
    auto target = x11test::startPasteTarget({"--class", "Notes", "--activate"});
    ASSERT_TRUE(target);
    const std::string texts[] = {"Hello there", "Grüße — 日本語 🎙 naïve", "",
                                 largeText()};
    int round = 0;
    for (const auto& text : texts) {
        const std::string previous = "previous " + std::to_string(round);
        x11test::copyWithXclip(previous);
        const std::string id = "r" + std::to_string(round++);
        helper->send({{"cmd", "insert"}, {"id", id}, {"text", text}, {"expectBundleId", "Notes"}});
        EXPECT_EQ(helper->next(), delivered(id));
        const auto paste = target->nextPaste();
        ASSERT_TRUE(paste) << id;
        EXPECT_EQ(paste->state, 4u) << "exactly Control";
        EXPECT_TRUE(paste->text == text)
            << id << ": got " << (paste->text ? paste->text->size() : 0) << " bytes of "
            << text.size();
        EXPECT_TRUE(clipboardBecomes(previous)) << id;
    }
}

// The user types while the paste's key is held down for a target that fetches late: X delivers
// each key with the modifiers down at that moment, before any client could react to it, so the
// paste's modifiers must not be down then, or "ab" becomes two shortcuts of the target's.
TEST_F(X11Helper, KeysTypedDuringThePasteKeysHoldArriveAsTyped) {
    const struct {
        const char* className;
        unsigned pasteKeycode; // on Xvfb's evdev keymap
        unsigned state;        // the paste's modifiers on its key
    } cases[] = {
        {"Notes", 55, ControlMask},                  // Control+V
        {"Lxterminal", 55, ControlMask | ShiftMask}, // Control+Shift+V
        {"XTerm", 118, ShiftMask},                   // Shift+Insert, PRIMARY lent
    };
    Display* user = XOpenDisplay(nullptr);
    ASSERT_NE(user, nullptr);
    for (const auto& c : cases) {
        auto target =
            x11test::startPasteTarget({"--class", c.className, "--activate", "--read-delay-ms",
                                       "600", "--report-keys", "--expect-typed", "2"});
        ASSERT_TRUE(target) << c.className;
        helper->send({{"cmd", "insert"}, {"id", c.className}, {"text", "dictated"}});
        // The paste key's press, as the target saw it; it stays down for tens of milliseconds.
        bool pressed = false;
        while (!pressed) {
            const auto line = target->process->readLine(10s);
            ASSERT_TRUE(line) << c.className << ": no paste key";
            const auto key = json::parse(*line);
            pressed = key.value("event", "") == "key" && key.value("pressed", false) &&
                      key.value("keycode", 0u) == c.pasteKeycode;
        }
        for (const KeyCode key : {38, 56}) { // a, b
            XTestFakeKeyEvent(user, key, True, CurrentTime);
            XTestFakeKeyEvent(user, key, False, CurrentTime);
        }
        XFlush(user);
        std::optional<std::string> typed;
        std::optional<unsigned> pasteState;
        while (!typed) {
            const auto line = target->process->readLine(10s);
            ASSERT_TRUE(line) << c.className << ": the keys did not arrive";
            const auto event = json::parse(*line);
            if (event.value("event", "") == "typed") {
                typed = x11test::unhex(event.value("hex", ""));
            } else if (event.value("event", "") == "paste") {
                pasteState = event.value("state", 0u);
                EXPECT_EQ(x11test::unhex(event.value("hex", "")), "dictated") << c.className;
            }
        }
        EXPECT_EQ(typed, "ab") << c.className << ": got " << x11test::hex(typed.value_or(""));
        EXPECT_EQ(pasteState, c.state) << c.className;
        EXPECT_EQ(helper->next().value("ok", false), true) << c.className;
    }
    XCloseDisplay(user);
}

TEST_F(X11Helper, OnDvorakTheKeyThatTypesVPastes) {
    ASSERT_EQ(run({"setxkbmap", "-layout", "us", "-variant", "dvorak"}).status, 0);
    auto target = x11test::startPasteTarget({"--activate"});
    ASSERT_TRUE(target);
    helper->send({{"cmd", "insert"}, {"id", "d"}, {"text", "dvorak"}});
    EXPECT_EQ(helper->next(), delivered("d"));
    const auto paste = target->nextPaste();
    ASSERT_TRUE(paste);
    EXPECT_EQ(paste->keycode, 60u) << "the period key types v on Dvorak";
    EXPECT_EQ(paste->text, "dvorak");
}

TEST_F(X11Helper, ACopyMadeDuringTheDelayIsKept) {
    auto target = x11test::startPasteTarget({"--activate"});
    ASSERT_TRUE(target);
    x11test::copyWithXclip("before");
    helper->send({{"cmd", "insert"}, {"id", "c"}, {"text", "dictated"}, {"restoreMs", 1500}});
    EXPECT_EQ(helper->next()["ok"], true);
    ASSERT_TRUE(target->nextPaste());
    x11test::copyWithXclip("copied meanwhile");
    // A second insertion, restored later than the first: the helper runs its timers in order,
    // so once this one has put back what it found ("copied meanwhile"), the first restore has
    // had its turn. Had that one put "before" back, this one would find its own text gone and
    // leave "before" there.
    helper->send({{"cmd", "insert"}, {"id", "d"}, {"text", "later"}, {"restoreMs", 1500}});
    EXPECT_EQ(helper->next()["ok"], true);
    const auto later = target->nextPaste();
    ASSERT_TRUE(later);
    EXPECT_EQ(later->text, "later");
    EXPECT_TRUE(clipboardBecomes("copied meanwhile"));
}

TEST_F(X11Helper, ASlowTargetStillPastesTheTextNotTheOldClipboard) {
    auto target = x11test::startPasteTarget({"--activate", "--read-delay-ms", "800"});
    ASSERT_TRUE(target);
    x11test::copyWithXclip("old contents");
    helper->send({{"cmd", "insert"}, {"id", "s"}, {"text", "fresh text"}, {"restoreMs", 50}});
    EXPECT_EQ(helper->next()["ok"], true);
    const auto paste = target->nextPaste();
    ASSERT_TRUE(paste);
    EXPECT_EQ(paste->text, "fresh text");
    EXPECT_TRUE(clipboardBecomes("old contents"));
}

TEST_F(X11Helper, ALostServerLeavesTheHelperUntrustedNotDead) {
    watch("rightOption");
    helper->send({{"cmd", "insert"}, {"id", "before"}, {"text", "owned by the helper"}});
    EXPECT_EQ(helper->next()["ok"], true);
    server->stop();
    helper->send({{"cmd", "frontmost"}, {"id", "f"}});
    // The helper may notice the loss on its own or only while answering.
    std::vector<json> events = {helper->next(), helper->next()};
    std::sort(events.begin(), events.end(),
              [](const json& a, const json& b) { return a.dump() < b.dump(); });
    EXPECT_EQ(events,
              (std::vector<json>{
                  json({{"event", "frontmost"}, {"id", "f"}, {"name", ""}, {"bundleId", ""}}),
                  json({{"event", "tap"}, {"ok", false}})}));
    helper->send({{"cmd", "insert"}, {"id", "after"}, {"text", "nowhere to go"}});
    EXPECT_EQ(
        helper->next(),
        json({{"event", "inserted"}, {"id", "after"}, {"ok", false}, {"error", "accessibility"}}));
    helper->process().closeInput();
    EXPECT_EQ(helper->process().wait(), 0);
}

TEST_F(X11Helper, TwoInsertsInOneWritePasteEachTextInOrder) {
    auto target = x11test::startPasteTarget({"--activate"});
    ASSERT_TRUE(target);
    x11test::copyWithXclip("the user's own");
    helper->process().write(R"({"cmd":"insert","id":"c1","text":"first-text"})"
                            "\n"
                            R"({"cmd":"insert","id":"c2","text":"second-text"})"
                            "\n");
    EXPECT_EQ(helper->next(), delivered("c1"));
    EXPECT_EQ(helper->next(), delivered("c2"));
    for (const char* expected : {"first-text", "second-text"}) {
        const auto paste = target->nextPaste();
        ASSERT_TRUE(paste) << expected;
        EXPECT_EQ(paste->text, expected);
    }
    EXPECT_TRUE(clipboardBecomes("the user's own"));
}

// The window that owns CLIPBOARD now, or None.
Window clipboardOwner() {
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) {
        return None;
    }
    const Window owner = XGetSelectionOwner(display, XInternAtom(display, "CLIPBOARD", False));
    XCloseDisplay(display);
    return owner;
}

// Taken as "", such an insert once took the clipboard for a moment, pasted nothing and
// reported success.
TEST_F(X11Helper, AnInsertWithoutAStringTextIsInvalidAndTouchesNothing) {
    auto target = x11test::startPasteTarget({"--activate"});
    ASSERT_TRUE(target);
    x11test::copyWithXclip("the user's own");
    const Window owner = clipboardOwner();
    ASSERT_NE(owner, None);
    const char* lines[] = {
        R"({"cmd":"insert","id":"missing"})",
        R"({"cmd":"insert","id":"number","text":42,"restoreMs":0})",
        R"({"cmd":"insert","id":"null","text":null})",
        R"({"cmd":"insert","id":"object","text":{"text":"a"}})",
        R"({"cmd":"insert","id":"array","text":["a"]})",
    };
    for (const char* line : lines) {
        helper->process().write(std::string(line) + "\n");
        const auto id = json::parse(line)["id"];
        EXPECT_EQ(
            helper->next(),
            json({{"event", "inserted"}, {"id", id}, {"ok", false}, {"error", "invalid-command"}}));
    }
    // Past the default restore delay: a clipboard taken and given back has another owner now.
    std::this_thread::sleep_for(600ms);
    EXPECT_EQ(clipboardOwner(), owner);
    EXPECT_EQ(x11test::clipboardText(), "the user's own");
    EXPECT_FALSE(target->nextPaste(300ms)) << "nothing is pasted";
}

// Who serves the clipboard: the _NET_WM_PID of the owner's window, or none without one.
std::optional<long> clipboardOwnerPid() {
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) {
        return std::nullopt;
    }
    std::optional<long> pid;
    const Window owner = XGetSelectionOwner(display, XInternAtom(display, "CLIPBOARD", False));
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

// Whether a process has ended (gone, or a zombie that nobody has reaped yet).
bool ended(long pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) {
        return true;
    }
    const auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

bool endsWithin(long pid, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!ended(pid)) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// The clipboard manager fixture, started and owning CLIPBOARD_MANAGER.
std::unique_ptr<ChildProcess> startManager(bool refuse) {
    std::vector<std::string> argv = {CLIPBOARD_MANAGER};
    if (refuse) {
        argv.push_back("--refuse");
    }
    auto manager = std::make_unique<ChildProcess>(argv);
    const auto line = manager->readLine(10s);
    if (!line || json::parse(*line, nullptr, false).value("event", "") != "ready") {
        return nullptr;
    }
    return manager;
}

// The end of input with a restore still pending: the user's contents come back at once, and
// they outlive the helper, through a clipboard manager where one runs and the helper's keeper
// otherwise.
TEST_F(X11Helper, AtTheEndOfInputTheUsersClipboardComesBackAndOutlivesTheHelper) {
    const struct {
        const char* name;
        const char* manager; // none, "saves", "refuses"
        bool servedByManager;
        bool large; // travels by INCR
    } cases[] = {
        {"no manager", nullptr, false, false},
        {"a manager that saves", "saves", true, false},
        {"a manager that refuses", "refuses", false, false},
        {"no manager, large contents", nullptr, false, true},
        {"a manager that saves large contents", "saves", true, true},
    };
    for (const auto& c : cases) {
        std::unique_ptr<ChildProcess> manager;
        if (c.manager) {
            manager = startManager(std::string(c.manager) == "refuses");
            ASSERT_TRUE(manager) << c.name;
        }
        auto target = x11test::startPasteTarget({"--activate"});
        ASSERT_TRUE(target);
        const std::string own =
            std::string("copied before: ") + c.name + (c.large ? largeText() : std::string());
        x11test::copyWithXclip(own);
        helper->send({{"cmd", "insert"}, {"id", "e"}, {"text", "dictated"}, {"restoreMs", 5000}});
        EXPECT_EQ(helper->next(), delivered("e"));
        const auto paste = target->nextPaste();
        ASSERT_TRUE(paste) << c.name;
        EXPECT_EQ(paste->text, "dictated") << c.name;

        const long helperPid = helper->process().pid();
        const auto closed = std::chrono::steady_clock::now();
        helper->process().closeInput();
        EXPECT_EQ(helper->process().wait(5s), 0) << c.name;
        // The end of input and the hand-over are bounded (0.1 s and 1.5 s); the rest is margin
        // for a loaded machine.
        EXPECT_LT(std::chrono::steady_clock::now() - closed, 3s) << c.name;

        EXPECT_TRUE(x11test::clipboardText() == own) << c.name;
        const auto server = clipboardOwnerPid();
        ASSERT_TRUE(server) << c.name;
        EXPECT_NE(*server, helperPid) << c.name;
        if (c.servedByManager) {
            EXPECT_EQ(*server, manager->pid()) << c.name;
            const auto saved = manager->readLine(1s);
            EXPECT_TRUE(saved && json::parse(*saved).value("event", "") == "saved") << c.name;
        } else {
            // The keeper: gone as soon as someone else takes the clipboard.
            x11test::copyWithXclip("copied after");
            EXPECT_TRUE(endsWithin(*server, 3s)) << c.name;
            EXPECT_EQ(x11test::clipboardText(), "copied after") << c.name;
        }
        manager.reset();
        helper = std::make_unique<Helper>();
        ASSERT_EQ(helper->next(), json({{"event", "ready"}}));
    }
}

TEST_F(X11Helper, TheKeeperNeverOutlivesTheServer) {
    x11test::copyWithXclip("kept");
    auto target = x11test::startPasteTarget({"--activate"});
    ASSERT_TRUE(target);
    helper->send({{"cmd", "insert"}, {"id", "k"}, {"text", "dictated"}, {"restoreMs", 0}});
    EXPECT_EQ(helper->next()["ok"], true);
    ASSERT_TRUE(target->nextPaste());
    ASSERT_TRUE(clipboardBecomes("kept"));
    helper->process().closeInput();
    EXPECT_EQ(helper->process().wait(5s), 0);
    EXPECT_EQ(x11test::clipboardText(), "kept");
    const auto keeper = clipboardOwnerPid();
    ASSERT_TRUE(keeper);
    EXPECT_FALSE(ended(*keeper));
    server->stop();
    EXPECT_TRUE(endsWithin(*keeper, 3s));
}

TEST(X11HelperLosingItsServer, EndsAHeldTriggerAndWatchesAgainOnceTheServerIsBack) {
    if (auto why = x11test::missingTools()) {
        GTEST_SKIP() << *why;
    }
    const int number = x11test::reserveDisplayNumber();
    auto server = x11test::Xvfb::startOn(number);
    ASSERT_TRUE(server);
    Helper helper;
    ASSERT_EQ(helper.next(), json({{"event", "ready"}}));
    helper.send({{"cmd", "watch"}, {"key", "rightOption"}});
    ASSERT_EQ(helper.next(), json({{"event", "tap"}, {"ok", true}}));
    xdotool({"keydown", "108"});
    ASSERT_EQ(helper.next(), event("down"));

    server->stop();
    EXPECT_EQ(helper.next(), event("up")) << "a host recording since \"down\" must hear the end";
    EXPECT_EQ(helper.next(), json({{"event", "tap"}, {"ok", false}}));
    // The retries while the server is away are silent.
    EXPECT_TRUE(helper.next(2000ms).is_null());

    server = x11test::Xvfb::startOn(number);
    ASSERT_TRUE(server);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(helper.next(30s), json({{"event", "tap"}, {"ok", true}}));
    EXPECT_LE(std::chrono::steady_clock::now() - started, 2500ms)
        << "one retry interval, and a margin";
    xdotool({"keydown", "108"});
    EXPECT_EQ(helper.next(), event("down"));
    xdotool({"keyup", "108"});
    EXPECT_EQ(helper.next(), event("up"));
    auto target = x11test::startPasteTarget({"--class", "Notes", "--activate"});
    ASSERT_TRUE(target);
    helper.send({{"cmd", "frontmost"}, {"id", "back"}});
    EXPECT_EQ(
        helper.next(),
        json({{"event", "frontmost"}, {"id", "back"}, {"name", "Notes"}, {"bundleId", "Notes"}}));
}

TEST(X11HelperLosingItsServer, FrontmostAndInsertConnectAgainWithoutAWatch) {
    if (auto why = x11test::missingTools()) {
        GTEST_SKIP() << *why;
    }
    const int number = x11test::reserveDisplayNumber();
    auto server = x11test::Xvfb::startOn(number);
    ASSERT_TRUE(server);
    Helper helper;
    ASSERT_EQ(helper.next(), json({{"event", "ready"}}));
    helper.send({{"cmd", "frontmost"}, {"id", "before"}});
    ASSERT_EQ(helper.next()["event"], "frontmost");
    server->stop();
    server = x11test::Xvfb::startOn(number);
    ASSERT_TRUE(server);
    auto target = x11test::startPasteTarget({"--class", "Notes", "--activate"});
    ASSERT_TRUE(target);
    // Nothing is watched, so no timer retries: the commands themselves connect.
    helper.send({{"cmd", "frontmost"}, {"id", "after"}});
    EXPECT_EQ(
        helper.next(),
        json({{"event", "frontmost"}, {"id", "after"}, {"name", "Notes"}, {"bundleId", "Notes"}}));
    helper.send({{"cmd", "insert"}, {"id", "i"}, {"text", "back"}, {"expectBundleId", "Notes"}});
    EXPECT_EQ(helper.next(), delivered("i"));
    const auto paste = target->nextPaste();
    ASSERT_TRUE(paste);
    EXPECT_EQ(paste->text, "back");
}

TEST(X11HelperBeforeItsServer, ReportsTheTapOnceTheServerIsUp) {
    if (auto why = x11test::missingTools()) {
        GTEST_SKIP() << *why;
    }
    const int number = x11test::reserveDisplayNumber();
    ::setenv("DISPLAY", (":" + std::to_string(number)).c_str(), 1);
    Helper helper;
    ASSERT_EQ(helper.next(), json({{"event", "ready"}}));
    helper.send({{"cmd", "watch"}, {"key", "rightOption"}});
    EXPECT_EQ(helper.next(), json({{"event", "tap"}, {"ok", false}}));
    auto server = x11test::Xvfb::startOn(number);
    ASSERT_TRUE(server);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(helper.next(), json({{"event", "tap"}, {"ok", true}}));
    EXPECT_LE(std::chrono::steady_clock::now() - started,
              2000ms); // one retry interval, and a margin
    xdotool({"keydown", "108"});
    EXPECT_EQ(helper.next(), json({{"event", "down"}}));
    xdotool({"keyup", "108"});
    EXPECT_EQ(helper.next(), json({{"event", "up"}}));
}

} // namespace
