// The helper on the two desktops most Linux users run, headless: KDE Plasma (KWin, where the
// helper's desktop entry grants it fake input and window management) and GNOME (gnome-shell,
// where the remote-desktop session and the helper's shell extension serve it). Checked is what a
// user sees: the focused editor named, the dictated text in it byte for byte, and the user's own
// copy of three types back on the clipboard, also once the helper has ended.
#include "desktop_sessions.h"
#include "helper_events.h"
#include "wayland_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <linux/input.h>
#include <map>
#include <sstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using desktoptest::Desktop;
using desktoptest::Session;
using Contents = std::map<std::string, std::string>;

// A copy as an application makes it: text, markup and bytes that are not text.
const Contents userContents = {
    {"text/plain;charset=utf-8", "the user's own text: ü"},
    {"text/html", "<p>the user's <b>own</b> markup</p>"},
    {"image/png", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\xff\xfe", 18)},
};

const char* const editorAppId = "org.gnome.TextEditor";

std::string unhex(const std::string& digits) {
    std::string bytes;
    for (std::size_t i = 0; i + 1 < digits.size(); i += 2) {
        bytes += static_cast<char>(std::stoi(digits.substr(i, 2), nullptr, 16));
    }
    return bytes;
}

class Desktops : public testing::TestWithParam<Desktop> {
protected:
    void SetUp() override {
        if (const auto missing = desktoptest::missingTools(GetParam())) {
            GTEST_SKIP() << *missing;
        }
    }

    void startSession(bool listed = true, bool extension = true) {
        session =
            Session::start(GetParam(), DESKTOP_ENTRY,
                           listed ? std::vector<std::string>{VELTARA_DICTATION, KDE_KEYS_FIXTURE}
                                  : std::vector<std::string>{KDE_KEYS_FIXTURE},
                           extension ? GNOME_EXTENSION : "");
        ASSERT_TRUE(session) << "the compositor did not start";
    }

    void startHelper(const std::string& executable = VELTARA_DICTATION,
                     const std::vector<std::string>& environment = {}) {
        helper = std::make_unique<ChildProcess>(session->command({executable}, environment));
        ASSERT_EQ(nextEvent(*helper), nlohmann::json({{"event", "ready"}}));
    }

    nlohmann::json ask(const nlohmann::json& command) {
        helper->write(command.dump() + "\n");
        return nextEvent(*helper);
    }

    // The user copies `contents` in an application of the test's own.
    void copy(const Contents& contents) {
        std::vector<std::string> argv;
        if (GetParam() == Desktop::kde) {
            argv = {WAYLAND_OWNER_FIXTURE};
        } else {
            argv = {GNOME_REMOTE_FIXTURE, "own"};
        }
        for (const auto& [type, bytes] : contents) {
            argv.push_back(type);
            argv.push_back(waylandtest::hex(bytes));
        }
        owners.push_back(std::make_unique<ChildProcess>(session->command(argv)));
        ASSERT_EQ(owners.back()->readLine(10s), "ready");
    }

    // Every type of the clipboard with its bytes.
    Contents clipboard() {
        Contents contents;
        if (GetParam() == Desktop::kde) {
            std::stringstream types(session->run({"wl-paste", "--list-types"}));
            std::string type;
            while (std::getline(types, type)) {
                contents[type] = session->run({"wl-paste", "--no-newline", "--type", type});
            }
            return contents;
        }
        std::stringstream lines(session->run({GNOME_REMOTE_FIXTURE, "read"}));
        std::string type, digits;
        while (lines >> type && type != "none") {
            std::getline(lines, digits);
            contents[type] = unhex(digits.substr(digits.empty() ? 0 : 1));
        }
        return contents;
    }

    // Read only once the restore is due and the target's requests have settled: every read of
    // the helper's text after its keys counts as the target still pasting (on GNOME, too, where
    // nothing tells who asks), which would hold the restore back.
    Contents clipboardOnceItIs(const Contents& expected, std::chrono::milliseconds timeout = 15s) {
        std::this_thread::sleep_for(2500ms);
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        Contents now = clipboard();
        while (now != expected && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(500ms);
            now = clipboard();
        }
        return now;
    }

    // The user's keys: chords of evdev codes on KDE, of keysyms on GNOME.
    void keys(const std::vector<std::string>& kde, const std::vector<std::string>& gnome) {
        std::vector<std::string> argv;
        if (GetParam() == Desktop::kde) {
            argv = {KDE_KEYS_FIXTURE};
            argv.insert(argv.end(), kde.begin(), kde.end());
        } else {
            argv = {GNOME_REMOTE_FIXTURE, "keys"};
            argv.insert(argv.end(), gnome.begin(), gnome.end());
        }
        session->run(argv);
    }

    // Starts gnome-text-editor and waits until the helper finds it frontmost.
    void startEditor() {
        session->spawn({"gnome-text-editor", "--standalone"});
        if (GetParam() == Desktop::gnome) {
            // The shell starts in the overview, where no window has the focus.
            std::this_thread::sleep_for(2s);
            keys({}, {"ff1b"});
        }
        ASSERT_TRUE(frontmostBecomes(editorAppId)) << "the editor never became frontmost";
    }

    bool frontmostBecomes(const std::string& appId) {
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (std::chrono::steady_clock::now() < deadline) {
            if (ask({{"cmd", "frontmost"}, {"id", "f"}}).value("bundleId", "") == appId) {
                return true;
            }
            std::this_thread::sleep_for(250ms);
        }
        return false;
    }

    // What the editor holds: all of it selected and copied, as a user would.
    std::string editorText() {
        keys({"29+30", "29+46"}, {"ffe3+61", "ffe3+63"});
        std::this_thread::sleep_for(300ms);
        return clipboard()["text/plain;charset=utf-8"];
    }

    std::unique_ptr<Session> session;
    std::unique_ptr<ChildProcess> helper;
    std::vector<std::unique_ptr<ChildProcess>> owners;
};

TEST_P(Desktops, AnInsertArrivesAndTheUsersCopyComesBackAndOutlivesTheHelper) {
    startSession();
    copy(userContents);
    ASSERT_EQ(clipboard(), userContents);
    startHelper();
    startEditor();
    EXPECT_EQ(ask({{"cmd", "frontmost"}, {"id", "f"}}),
              nlohmann::json({{"event", "frontmost"},
                              {"id", "f"},
                              {"name", "Text Editor"},
                              {"bundleId", editorAppId}}));

    const std::string text = "Grüße vom Desktop — ✓ 42";
    EXPECT_EQ(
        ask({{"cmd", "insert"},
             {"id", "i1"},
             {"text", text},
             {"restoreMs", 300},
             {"expectBundleId", editorAppId}}),
        nlohmann::json({{"event", "inserted"}, {"id", "i1"}, {"ok", true}, {"delivered", true}}));
    EXPECT_EQ(clipboardOnceItIs(userContents), userContents);

    // The helper ends while it serves the user's copy, which must not end with it (on GNOME the
    // compositor itself would keep only the plain text).
    helper->closeInput();
    EXPECT_EQ(helper->wait(5s), 0);
    owners.clear(); // the application the user copied in has gone too
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(clipboard(), userContents);

    EXPECT_EQ(editorText(), text);
}

// The user copies while the helper waits to restore: the new copy stays.
TEST_P(Desktops, ACopyDuringTheDelayStays) {
    startSession();
    copy(userContents);
    startHelper();
    startEditor();
    EXPECT_EQ(ask({{"cmd", "insert"}, {"id", "i1"}, {"text", "dictated"}, {"restoreMs", 1500}})
                  .value("delivered", false),
              true);
    const Contents newer = {{"text/plain;charset=utf-8", "copied meanwhile"}};
    copy(newer);
    std::this_thread::sleep_for(2s);
    EXPECT_EQ(clipboard(), newer);
}

// The trigger key is read from the keyboards under /dev/input on every Wayland desktop, whether or
// not the helper may paste there: here a recorded keyboard (this machine has no /dev/uinput to
// make a real one), before and without any grant of KWin's.
TEST_P(Desktops, TheTriggerIsWatchedWhetherOrNotPastingIs) {
#ifdef DICTATION_SANITIZED
    GTEST_SKIP() << "the recorded keyboard is preloaded, which a sanitizer's runtime forbids";
#endif
    startSession(false); // on KWin: no grant, so no paste
    const std::string input = session->directory() + "/input";
    std::filesystem::create_directory(input);
    ::chmod(input.c_str(), 0755);
    const std::string device = input + "/event0";
    ASSERT_EQ(::mkfifo(device.c_str(), 0666), 0);
    ::chmod(device.c_str(), 0666);
    // Held open for writing, so that the helper reads records, not the end of a stream.
    const int keyboard = ::open(device.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(keyboard, 0);
    startHelper(VELTARA_DICTATION,
                {std::string("LD_PRELOAD=") + EVDEV_REPLAY, "VELTARA_TEST_INPUT_DIR=" + input});
    EXPECT_EQ(ask({{"cmd", "watch"}, {"key", "rightOption"}}),
              nlohmann::json({{"event", "tap"}, {"ok", true}}));
    const auto press = [keyboard](int value) {
        const input_event records[] = {{{}, EV_KEY, KEY_RIGHTALT, value},
                                       {{}, EV_SYN, SYN_REPORT, 0}};
        return ::write(keyboard, records, sizeof records) == static_cast<ssize_t>(sizeof records);
    };
    // A key event carries the moment the key moved ("time"), tested with the X11 helper.
    const auto keyEvent = [this] {
        auto event = nextEvent(*helper);
        EXPECT_TRUE(event.contains("time") && event["time"].is_number_integer()) << event.dump();
        event.erase("time");
        return event;
    };
    ASSERT_TRUE(press(1));
    EXPECT_EQ(keyEvent(), nlohmann::json({{"event", "down"}}));
    ASSERT_TRUE(press(0));
    EXPECT_EQ(keyEvent(), nlohmann::json({{"event", "up"}}));
    if (GetParam() == Desktop::kde) {
        EXPECT_EQ(ask({{"cmd", "insert"}, {"id", "i"}, {"text", "x"}}).value("error", ""),
                  "accessibility");
    }
    ::close(keyboard);
}

INSTANTIATE_TEST_SUITE_P(Headless, Desktops, testing::Values(Desktop::kde, Desktop::gnome),
                         [](const testing::TestParamInfo<Desktop>& info) {
                             return info.param == Desktop::kde ? "KWin" : "GnomeShell";
                         });

class Kde : public Desktops {};

// KWin names the active window through plasma window management.
TEST_P(Kde, FrontmostNamesKwrite) {
    startSession();
    startHelper();
    session->spawn({"kwrite"});
    ASSERT_TRUE(frontmostBecomes("org.kde.kwrite"));
    EXPECT_EQ(ask({{"cmd", "frontmost"}, {"id", "k"}}),
              nlohmann::json({{"event", "frontmost"},
                              {"id", "k"},
                              {"name", "KWrite"},
                              {"bundleId", "org.kde.kwrite"}}));
}

// KWin grants its interfaces to the executable that the desktop entry names, and only to it: a
// helper started through a copy (or a wrapper that is the client itself) can neither name the
// window nor paste, and says so.
TEST_P(Kde, AnUnlistedExecutableGetsNeitherKeysNorWindows) {
    startSession(false);
    const std::string copy = session->directory() + "/veltara-dictation";
    std::filesystem::copy_file(VELTARA_DICTATION, copy);
    startHelper(copy);
    session->spawn({"gnome-text-editor", "--standalone"});
    std::this_thread::sleep_for(3s);
    EXPECT_EQ(ask({{"cmd", "frontmost"}, {"id", "f"}}), frontmostReply("f"));
    EXPECT_EQ(ask({{"cmd", "insert"}, {"id", "i"}, {"text", "x"}}),
              nlohmann::json(
                  {{"event", "inserted"}, {"id", "i"}, {"ok", false}, {"error", "accessibility"}}));
}

INSTANTIATE_TEST_SUITE_P(Headless, Kde, testing::Values(Desktop::kde),
                         [](const testing::TestParamInfo<Desktop>&) { return "KWin"; });

class Gnome : public Desktops {};

// Without the shell extension GNOME tells the helper nothing about the focused window: the
// helper names no application, refuses an insert that names one, and still pastes one that does
// not.
TEST_P(Gnome, WithoutTheExtensionNoApplicationIsNamed) {
    startSession(true, false);
    copy(userContents);
    startHelper();
    session->spawn({"gnome-text-editor", "--standalone"});
    std::this_thread::sleep_for(2s);
    keys({}, {"ff1b"});
    std::this_thread::sleep_for(2s);
    EXPECT_EQ(ask({{"cmd", "frontmost"}, {"id", "f"}}), frontmostReply("f"));
    EXPECT_EQ(ask({{"cmd", "insert"}, {"id", "a"}, {"text", "x"}, {"expectBundleId", editorAppId}}),
              nlohmann::json(
                  {{"event", "inserted"}, {"id", "a"}, {"ok", false}, {"error", "focus-changed"}}));
    EXPECT_EQ(
        ask({{"cmd", "insert"}, {"id", "b"}, {"text", "unchecked"}}),
        nlohmann::json({{"event", "inserted"}, {"id", "b"}, {"ok", true}, {"delivered", true}}));
    EXPECT_EQ(clipboardOnceItIs(userContents), userContents);
    EXPECT_EQ(editorText(), "unchecked");
}

INSTANTIATE_TEST_SUITE_P(Headless, Gnome, testing::Values(Desktop::gnome),
                         [](const testing::TestParamInfo<Desktop>&) { return "GnomeShell"; });

} // namespace
