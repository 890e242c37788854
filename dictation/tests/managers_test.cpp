// The built veltara-dictation on Xvfb with the clipboard managers desktop users run (copyq,
// parcellite, clipit, diodon, xfce4-clipman): they fetch every new clipboard the moment it
// appears, which must never count as the target's fetch, or the user's clipboard comes back
// before the target has pasted and the target pastes that instead.
#include <gtest/gtest.h>

#include "x11_support.h"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <thread>
#include <unistd.h>

namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using x11test::run;

// The shell's own lookup decides: `command -v` exits with 0 when it finds the program. The name
// goes into the shell command unquoted, so it has to be a plain word, as the names in `managers`
// are.
bool installed(const std::string& program) {
    return run({"/bin/sh", "-c", "command -v " + program}).status == 0;
}

// Polls at 50 ms intervals and checks once more after the deadline, so a condition that turns true
// during the last sleep still counts, and a timeout of zero still gets one check.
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

struct Manager {
    // Ends up in the test's name, where googletest takes letters, digits and underscores: hence
    // `xfce4_clipman` here beside `xfce4-clipman` in argv.
    const char* name;
    std::vector<std::string> argv;
};

// googletest finds this by argument-dependent lookup and prints the name in place of the struct's
// raw bytes.
void PrintTo(const Manager& manager, std::ostream* os) {
    *os << manager.name;
}

// copyq has to stay first: the `History` suite is instantiated with `managers[0]`.
const Manager managers[] = {
    {"copyq", {"copyq"}},   {"parcellite", {"parcellite", "-n"}}, {"clipit", {"clipit", "-n"}},
    {"diodon", {"diodon"}}, {"xfce4_clipman", {"xfce4-clipman"}},
};

class WithManager : public testing::TestWithParam<Manager> {
protected:
    // The order matters: display and bus come before the manager that uses them, and the manager
    // runs before the helper, so it is already there for the first insert. A skip or a failed
    // assertion returns from here at once, with the later members still null.
    void SetUp() override {
        const auto& manager = GetParam();
        for (const std::string& program : {manager.argv[0], std::string("dbus-daemon")}) {
            if (!installed(program)) {
                GTEST_SKIP() << program << " is not installed (scripts/setup installs it)";
            }
        }
        if (auto why = x11test::missingTools()) {
            GTEST_SKIP() << *why;
        }
        char pattern[] = "/tmp/veltara-managers-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        home = pattern;
        std::filesystem::create_directories(home / "run");
        // The XDG base directory rules want the runtime directory open to its owner alone.
        std::filesystem::permissions(home / "run", std::filesystem::perms::owner_all);
        server = x11test::Xvfb::start();
        ASSERT_TRUE(server) << "Xvfb did not start";
        // `--nofork` keeps the daemon itself as the child held in `bus`, and `--print-address=1`
        // puts its address on standard output, where the next line reads it.
        bus = std::make_unique<ChildProcess>(std::vector<std::string>{
            "/usr/bin/dbus-daemon", "--session", "--nofork", "--print-address=1"});
        const auto address = bus->readLine(30s);
        ASSERT_TRUE(address) << "dbus-daemon did not start";
        std::vector<std::string> argv = manager.argv;
        argv[0] = run({"/bin/sh", "-c", "command -v " + argv[0]}).output;
        // `command -v` ends its output with a line feed, which would otherwise become part of the
        // path. Output with nothing but line feeds gives npos + 1, which is 0, and leaves an empty
        // string.
        argv[0].erase(argv[0].find_last_not_of('\n') + 1);
        program = argv[0];
        // A home of its own: no history or settings of the machine's, nothing left behind.
        managerProcess = std::make_unique<ChildProcess>(
            argv, std::vector<std::string>{
                      "HOME=" + home.string(), "XDG_CONFIG_HOME=" + (home / "config").string(),
                      "XDG_DATA_HOME=" + (home / "data").string(),
                      "XDG_CACHE_HOME=" + (home / "cache").string(),
                      "XDG_RUNTIME_DIR=" + (home / "run").string(), "NO_AT_BRIDGE=1",
                      "DBUS_SESSION_BUS_ADDRESS=" + *address, "QT_QPA_PLATFORM=xcb"});
        // It watches the clipboard once it is up: until then a copy may pass unseen, which
        // would only make the test easier.
        std::this_thread::sleep_for(3s);
        ASSERT_FALSE(managerProcess->wait(0ms)) << manager.name << " did not stay up";
        helper = std::make_unique<ChildProcess>(std::vector<std::string>{VELTARA_DICTATION});
        // Takes the ready event off the helper's output, so the first `next()` in a test reads the
        // reply to its first insert.
        ASSERT_EQ(next(), json({{"event", "ready"}}));
    }
    // Runs after a skipped or failed SetUp too: resetting a null pointer does nothing, and `home`
    // is empty if no directory was made. Clients go before the bus and the display they use, and
    // the directory goes last, once the manager that writes to it has been let go.
    void TearDown() override {
        helper.reset();
        managerProcess.reset();
        bus.reset();
        server.reset();
        if (!home.empty()) {
            std::filesystem::remove_all(home);
        }
    }
    // A timeout gives a null json, which compares unequal to an expected event and so fails the
    // test's comparison.
    json next(std::chrono::milliseconds timeout = 30s) {
        const auto line = helper->readLine(timeout);
        return line ? json::parse(*line) : json();
    }

    std::filesystem::path home;
    std::string program; // the manager's executable
    std::unique_ptr<x11test::Xvfb> server;
    std::unique_ptr<ChildProcess> bus;
    std::unique_ptr<ChildProcess> managerProcess;
    std::unique_ptr<ChildProcess> helper;
};

TEST_P(WithManager, TheTargetPastesTheDictatedTextNeverTheUsersClipboard) {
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
        std::this_thread::sleep_for(300ms); // the manager takes its copy
        std::vector<std::string> texts;
        // The inserts are all written before a reply is read, so they pile up at the helper. The
        // text doubles as the id: "dictated 0" to "dictated 2" in the first case.
        for (int i = 0; i < c.inserts; ++i) {
            texts.push_back("dictated " + std::to_string(i));
            helper->write(
                json({{"cmd", "insert"}, {"id", texts.back()}, {"text", texts.back()}}).dump() +
                "\n");
        }
        for (const auto& text : texts) {
            EXPECT_EQ(
                next(),
                json({{"event", "inserted"}, {"id", text}, {"ok", true}, {"delivered", true}}))
                << c.name;
        }
        // Pastes are compared in the order of the inserts, so a lost, repeated or swapped text
        // fails as well as the user's clipboard turning up.
        for (const auto& text : texts) {
            const auto paste = target->nextPaste(10s);
            ASSERT_TRUE(paste) << c.name;
            EXPECT_EQ(paste->text, text) << c.name;
        }
        EXPECT_TRUE(eventually([] {
            return x11test::clipboardText() == "the user's private clipboard";
        })) << c.name
            << ": the clipboard holds " << x11test::clipboardText().value_or("(nothing)");
    }
}

// CopyQ keeps contents marked with its "hidden" marker out of its history; the user's own
// clipboard, put back after the paste, is recorded as any copy is. Only copyq honours a marker for
// this (see the README).
class History : public WithManager {};

TEST_P(History, DictationStaysOutOfIt) {
    auto target = x11test::startPasteTarget({"--activate"});
    ASSERT_TRUE(target);
    x11test::copyWithXclip("the user's own");
    helper->write(json({{"cmd", "insert"}, {"id", "h"}, {"text", "dictated secretly"}}).dump() +
                  "\n");
    EXPECT_EQ(next().value("ok", false), true);
    ASSERT_TRUE(target->nextPaste());
    EXPECT_TRUE(eventually([] { return x11test::clipboardText() == "the user's own"; }));
    // Time for the manager to record the restored clipboard before its history is read.
    std::this_thread::sleep_for(500ms);
    // The same directories the running manager was given, so that the reading commands work with
    // that instance's settings and data.
    const std::vector<std::string> environment = {
        "HOME=" + home.string(), "XDG_CONFIG_HOME=" + (home / "config").string(),
        "XDG_DATA_HOME=" + (home / "data").string(), "XDG_RUNTIME_DIR=" + (home / "run").string(),
        "QT_QPA_PLATFORM=xcb"};
    std::string history;
    // Reads the rows 0 to 4 with a command apiece; the line feed keeps the end of one row from
    // running into the next.
    for (int row = 0; row < 5; ++row) {
        ChildProcess read({program, "read", std::to_string(row)}, environment);
        history += read.readAll(10s) + "\n";
        read.wait(10s);
    }
    // Finding the user's copy shows that the history was recorded and could be read; without that,
    // the absence checked next would prove nothing.
    EXPECT_NE(history.find("the user's own"), std::string::npos) << history;
    EXPECT_EQ(history.find("dictated"), std::string::npos) << history;
}

INSTANTIATE_TEST_SUITE_P(Managers, WithManager, testing::ValuesIn(managers),
                         [](const auto& info) { return std::string(info.param.name); });
INSTANTIATE_TEST_SUITE_P(Managers, History, testing::Values(managers[0]),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
