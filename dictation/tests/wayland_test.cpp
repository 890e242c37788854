// The helper on a real Wayland compositor: headless sway with foot, an XWayland terminal and a
// clipboard owner of several types. The helper picks the Wayland backend by itself (WAYLAND_DISPLAY
// set, no DISPLAY); what is checked is what a user sees: the exact text in the application, every
// clipboard type and the primary selection back byte for byte, the right frontmost application.
#include "helper_events.h"
#include "wayland_support.h"

#include <gtest/gtest.h>

#include <csignal>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using waylandtest::Sway;

// A copy as an application makes it: text, markup and an image whose bytes are not text.
const std::vector<std::pair<std::string, std::string>> userContents = {
    {"text/plain;charset=utf-8", "the user's own text"},
    {"text/html", "<p>the user's <b>own</b> markup</p>"},
    {"image/png", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\xff\xfe", 18)},
};

class Wayland : public testing::Test {
protected:
    void SetUp() override {
        if (const auto missing = waylandtest::missingTools()) {
            GTEST_SKIP() << *missing;
        }
        sway = Sway::start();
        ASSERT_TRUE(sway) << "headless sway did not start";
        dataHome = sway->runtimeDirectory() + "/data";
        std::filesystem::create_directories(dataHome + "/applications");
    }

    void startHelper(std::vector<std::string> environment = {}) {
        environment.push_back("XDG_DATA_HOME=" + dataHome);
        environment.push_back("VELTARA_DICTATION_BACKEND");
        helper = std::make_unique<ChildProcess>(std::vector<std::string>{VELTARA_DICTATION},
                                                environment);
        ASSERT_EQ(nextEvent(*helper), nlohmann::json({{"event", "ready"}}));
    }

    nlohmann::json ask(const nlohmann::json& command) {
        helper->write(command.dump() + "\n");
        return nextEvent(*helper);
    }

    // A clipboard owner of the test's own with `contents`, serving until another client copies.
    void own(const std::vector<std::pair<std::string, std::string>>& contents,
             bool primary = false) {
        std::vector<std::string> argv{WAYLAND_OWNER_FIXTURE};
        if (primary) {
            argv.push_back("--primary");
        }
        for (const auto& [type, bytes] : contents) {
            argv.push_back(type);
            argv.push_back(waylandtest::hex(bytes));
        }
        owners.push_back(std::make_unique<ChildProcess>(argv));
        ASSERT_EQ(owners.back()->readLine(10s), "ready");
    }

    // Every type of the selection with its bytes.
    std::map<std::string, std::string> selection(bool primary = false) {
        std::map<std::string, std::string> contents;
        for (const auto& type : waylandtest::types(primary)) {
            contents[type] = waylandtest::paste(type, primary).value_or("<no data>");
        }
        return contents;
    }

    // A terminal in the session whose shell writes what it receives into `file`, unechoed and
    // unbuffered.
    void startTerminal(const std::string& command, const std::string& appId) {
        sway->exec(command);
        // Chromium and GTK take their time to start on a machine busy with a parallel test run.
        ASSERT_TRUE(sway->waitForFocus(appId, 60s)) << appId << " never got the focus";
        std::this_thread::sleep_for(300ms); // its shell has set up the terminal
    }

    std::string outputFile(const std::string& name) {
        return sway->runtimeDirectory() + "/" + name;
    }
    std::string catInto(const std::string& file) {
        return "sh -c 'stty -icanon -echo; exec cat > " + file + "'";
    }

    std::unique_ptr<Sway> sway;
    std::unique_ptr<ChildProcess> helper;
    std::vector<std::unique_ptr<ChildProcess>> owners;
    std::string dataHome;
};

TEST_F(Wayland, FrontmostNamesTheActivatedApplication) {
    std::ofstream(dataHome + "/applications/org.example.Named.desktop")
        << "[Desktop Action new]\nName=Not This\n\n[Desktop Entry]\nType=Application\n"
           "Name[de]=Benannt\nName=Named Example\n";
    startHelper();
    EXPECT_EQ(ask({{"cmd", "frontmost"}, {"id", "none"}}), frontmostReply("none"));

    struct Case {
        std::string appId, title, name;
    };
    const Case cases[] = {
        {"foot", "shell", "Foot"},                          // /usr/share/applications
        {"org.example.Named", "a title", "Named Example"},  // XDG_DATA_HOME
        {"org.example.Nameless", "Its Title", "Its Title"}, // no desktop entry: the title
    };
    for (const auto& c : cases) {
        startTerminal("foot --app-id=" + c.appId + " --title='" + c.title + "' sleep 60", c.appId);
        EXPECT_EQ(
            ask({{"cmd", "frontmost"}, {"id", c.appId}}),
            nlohmann::json(
                {{"event", "frontmost"}, {"id", c.appId}, {"name", c.name}, {"bundleId", c.appId}}))
            << c.appId;
    }
}

TEST_F(Wayland, InsertIntoFootTypesTheTextAndGivesBackEveryType) {
    own(userContents);
    const auto before = selection();
    ASSERT_GE(before.size(), userContents.size());
    startHelper();
    const std::string file = outputFile("foot.txt");
    startTerminal("foot --app-id=foot " + catInto(file), "foot");

    const std::string text = "Grüße aus Wayland — ✓ 42";
    EXPECT_EQ(
        ask({{"cmd", "insert"},
             {"id", "i1"},
             {"text", text},
             {"restoreMs", 300},
             {"expectBundleId", "foot"}}),
        nlohmann::json({{"event", "inserted"}, {"id", "i1"}, {"ok", true}, {"delivered", true}}));
    EXPECT_EQ(waylandtest::waitForFile(file, text.size()), text);
    // The restore has run once the markup is back.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (waylandtest::paste("text/html") != userContents[1].second &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(selection(), before);
    // Nothing else reached the terminal.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(waylandtest::readFile(file), text);
}

// Two insertions sent together: the helper sets the clipboard twice before the compositor has
// answered the first set, and the user's copy still comes back.
TEST_F(Wayland, InsertionsInABurstGiveBackTheUsersCopy) {
    own(userContents);
    const auto before = selection();
    startHelper();
    const std::string file = outputFile("foot.txt");
    startTerminal("foot --app-id=foot " + catInto(file), "foot");
    helper->write(
        nlohmann::json({{"cmd", "insert"}, {"id", "a"}, {"text", "one "}, {"restoreMs", 200}})
            .dump() +
        "\n" +
        nlohmann::json({{"cmd", "insert"}, {"id", "b"}, {"text", "two"}, {"restoreMs", 200}})
            .dump() +
        "\n");
    EXPECT_EQ(nextEvent(*helper).value("ok", false), true);
    EXPECT_EQ(nextEvent(*helper).value("ok", false), true);
    EXPECT_EQ(waylandtest::waitForFile(file, 7), "one two");
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (selection() != before && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(selection(), before);
}

// The helper's keyboard gets its keymap once: handing the seat's keymap, which is its own once
// it has typed, back to it would make the compositor send keymaps to every client without end,
// and the applications would spend their time compiling them.
TEST_F(Wayland, TheKeymapIsNotSentRoundAndRound) {
    startHelper();
    const std::string file = outputFile("foot.txt");
    startTerminal("foot --app-id=foot " + catInto(file), "foot");
    EXPECT_EQ(ask({{"cmd", "insert"}, {"id", "i1"}, {"text", "typed"}}).value("ok", false), true);
    EXPECT_EQ(waylandtest::waitForFile(file, 5), "typed");
    const auto counted = waylandtest::run({WAYLAND_KEYS_FIXTURE, "--count-keymaps", "1000"});
    ASSERT_EQ(counted.status, 0);
    EXPECT_LE(std::stoi(counted.output), 2) << "keymaps a client received within a second";
}

// The paste's "v" is the key that types it on the virtual keyboard's keymap: on Dvorak the period
// key, not the V key (which types "k" there).
TEST_F(Wayland, OnDvorakTheKeyThatTypesVPastes) {
    startHelper({"XKB_DEFAULT_LAYOUT=us", "XKB_DEFAULT_VARIANT=dvorak"});
    const std::string file = outputFile("foot.txt");
    startTerminal("foot --app-id=foot " + catInto(file), "foot");
    EXPECT_EQ(ask({{"cmd", "insert"}, {"id", "d"}, {"text", "dvorak"}}).value("ok", false), true);
    EXPECT_EQ(waylandtest::waitForFile(file, 6), "dvorak");
}

TEST_F(Wayland, ACopyDuringTheDelayStays) {
    own(userContents);
    startHelper();
    const std::string file = outputFile("foot.txt");
    startTerminal("foot --app-id=foot " + catInto(file), "foot");
    EXPECT_EQ(ask({{"cmd", "insert"}, {"id", "i1"}, {"text", "dictated"}, {"restoreMs", 1500}})
                  .value("ok", false),
              true);
    EXPECT_EQ(waylandtest::waitForFile(file, 8), "dictated");
    waylandtest::copy("copied meanwhile", "text/plain;charset=utf-8");
    std::this_thread::sleep_for(2s);
    EXPECT_EQ(waylandtest::paste("text/plain;charset=utf-8"), "copied meanwhile");
}

TEST_F(Wayland, AnotherApplicationInFrontIsNotPastedInto) {
    own(userContents);
    const auto before = selection();
    startHelper();
    const std::string file = outputFile("foot.txt");
    startTerminal("foot --app-id=foot " + catInto(file), "foot");
    EXPECT_EQ(
        ask({{"cmd", "insert"}, {"id", "i1"}, {"text", "x"}, {"expectBundleId", "Foot"}}),
        nlohmann::json(
            {{"event", "inserted"}, {"id", "i1"}, {"ok", false}, {"error", "focus-changed"}}));
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(waylandtest::readFile(file), "");
    EXPECT_EQ(selection(), before);
}

// Chromium on its Wayland platform pastes with Control+V; its page shows what arrived in its
// title, which its window's title begins with.
TEST_F(Wayland, ChromiumGetsTheTextWithControlV) {
    const auto chromium = waylandtest::programPath("chromium");
    if (!chromium) {
        GTEST_SKIP() << "chromium is not installed (scripts/setup installs it)";
    }
    own(userContents);
    const auto before = selection();
    startHelper();
    const std::string page = outputFile("page.html");
    // "ready" once the text area has the keyboard focus, not merely once the page is there.
    std::ofstream(page) << R"(<!doctype html><meta charset="utf-8"><title>loading</title>
<textarea id="t"></textarea>
<script>
const t = document.getElementById('t');
t.addEventListener('input', () => { document.title = 'got:' + encodeURIComponent(t.value); });
t.addEventListener('focus', () => { if (!t.value) document.title = 'ready'; });
window.addEventListener('load', () => t.focus());
</script>)";
    startTerminal(*chromium +
                      " --ozone-platform=wayland --no-sandbox --disable-gpu --no-first-run "
                      "--disable-background-networking --disable-component-update "
                      "--disable-sync --no-default-browser-check --password-store=basic "
                      "--user-data-dir=" +
                      outputFile("profile") + " file://" + page,
                  "chromium");
    ASSERT_TRUE(sway->waitForTitle("ready", 60s));
    const auto front = ask({{"cmd", "frontmost"}, {"id", "f"}});
    EXPECT_EQ(front.value("bundleId", ""), "chromium");
    // Chromium reads the text once when the clipboard changes under its window and again for
    // the paste: the restore must not come between the two.
    const std::string text = "Grüße — ✓ 42";
    EXPECT_EQ(ask({{"cmd", "insert"},
                   {"id", "i1"},
                   {"text", text},
                   {"restoreMs", 300},
                   {"expectBundleId", "chromium"}})
                  .value("ok", false),
              true);
    EXPECT_TRUE(sway->waitForTitle("got:Gr%C3%BC%C3%9Fe%20%E2%80%94%20%E2%9C%93%2042", 20s))
        << sway->tree();
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (selection() != before && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(selection(), before);
}

// A GTK4 editor on Wayland: Control+V, and Control+S (typed by the keys fixture) saves what
// arrived.
TEST_F(Wayland, Gtk4EditorGetsTheTextWithControlV) {
    if (!waylandtest::programPath("gnome-text-editor") ||
        !waylandtest::programPath("dbus-run-session")) {
        GTEST_SKIP() << "gnome-text-editor or dbus-run-session is not installed (scripts/setup "
                        "installs them)";
    }
    own(userContents);
    const auto before = selection();
    startHelper();
    const std::string file = outputFile("edited.txt");
    std::ofstream(file).flush();
    ::chmod(file.c_str(), 0666);
    startTerminal("dbus-run-session -- gnome-text-editor --standalone " + file,
                  "org.gnome.TextEditor");
    ASSERT_TRUE(sway->waitForTitle("edited", 60s)) << "the document was not loaded";
    EXPECT_EQ(ask({{"cmd", "frontmost"}, {"id", "f"}}),
              nlohmann::json({{"event", "frontmost"},
                              {"id", "f"},
                              {"name", "Text Editor"},
                              {"bundleId", "org.gnome.TextEditor"}}));
    const std::string text = "Grüße aus GTK — ✓ 42";
    EXPECT_EQ(ask({{"cmd", "insert"},
                   {"id", "i1"},
                   {"text", text},
                   {"restoreMs", 300},
                   {"expectBundleId", "org.gnome.TextEditor"}})
                  .value("ok", false),
              true);
    // Saved as soon as the paste has landed: Control+S until the file holds something.
    std::string saved;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (saved.empty() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(500ms);
        EXPECT_EQ(waylandtest::run({WAYLAND_KEYS_FIXTURE, "29+31"}).status, 0);
        saved = waylandtest::waitForFile(file, text.size(), 1s);
    }
    if (!saved.empty() && saved.back() == '\n') {
        saved.pop_back(); // the editor ends the last line
    }
    EXPECT_EQ(saved, text);
    EXPECT_EQ(selection(), before);
}

// A Qt application on Qt's Wayland platform: qterminal, which pastes with Control+Shift+V.
TEST_F(Wayland, QtTerminalOnWaylandGetsTheText) {
    if (!waylandtest::programPath("qterminal")) {
        GTEST_SKIP() << "qterminal is not installed (scripts/setup installs it)";
    }
    own(userContents);
    const auto before = selection();
    startHelper();
    const std::string file = outputFile("qterminal.txt");
    startTerminal("env QT_QPA_PLATFORM=wayland qterminal -e \"" + catInto(file) + "\"",
                  "qterminal");
    // A native Wayland window (an XWayland one would carry the same name as its class).
    EXPECT_NE(sway->tree().find("\"app_id\": \"qterminal\""), std::string::npos);
    std::this_thread::sleep_for(1s); // its shell has set up the terminal
    const std::string text = "Grüße aus Qt — ✓ 42";
    EXPECT_EQ(ask({{"cmd", "insert"},
                   {"id", "i1"},
                   {"text", text},
                   {"restoreMs", 300},
                   {"expectBundleId", "qterminal"}})
                  .value("ok", false),
              true);
    EXPECT_EQ(waylandtest::waitForFile(file, text.size()), text);
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (selection() != before && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(selection(), before);
}

// xterm pastes with Shift+Insert from the primary selection; through XWayland the helper lends
// it the text there and gives the user's primary selection back.
TEST_F(Wayland, XWaylandTerminalPastesThePrimarySelectionAndGetsItBack) {
    if (!waylandtest::programPath("xterm") || !waylandtest::programPath("Xwayland")) {
        GTEST_SKIP() << "xterm or Xwayland is not installed (scripts/setup installs them)";
    }
    own({{"text/plain;charset=utf-8", "the user's primary selection"}}, true);
    own(userContents);
    const auto primaryBefore = selection(true);
    const auto before = selection();
    startHelper();
    const std::string file = outputFile("xterm.txt");
    startTerminal("xterm -class XTerm -e " + catInto(file), "XTerm");
    const auto front = ask({{"cmd", "frontmost"}, {"id", "f"}});
    EXPECT_EQ(front.value("bundleId", ""), "XTerm");

    const std::string text = "through XWayland";
    EXPECT_EQ(ask({{"cmd", "insert"}, {"id", "i1"}, {"text", text}, {"restoreMs", 300}})
                  .value("ok", false),
              true);
    EXPECT_EQ(waylandtest::waitForFile(file, text.size()), text);
    // The lending ends once the terminal has fetched the text; the clipboard, which the
    // terminal never read, comes back when the helper stops waiting for a read.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while ((selection(true) != primaryBefore || selection() != before) &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(selection(true), primaryBefore);
    EXPECT_EQ(selection(), before);
}

// Emacs scrolls on Control+V and yanks on Control+Y, on Wayland as on X11 (here through XWayland,
// whose window the compositor names by its class). Its buffer writes itself to a file after
// every change.
TEST_F(Wayland, EmacsYanksTheText) {
    if (!waylandtest::programPath("emacs") || !waylandtest::programPath("Xwayland")) {
        GTEST_SKIP() << "emacs or Xwayland is not installed (scripts/setup installs them)";
    }
    own(userContents);
    startHelper();
    const std::string file = outputFile("emacs.txt");
    const std::string init = outputFile("readback.el");
    std::ofstream(init) << "(let ((coding-system-for-write 'utf-8-unix))"
                           " (switch-to-buffer (get-buffer-create \"dictation\"))"
                           " (add-hook 'after-change-functions (lambda (&rest _)"
                           " (let ((coding-system-for-write 'utf-8-unix))"
                           " (write-region nil nil \""
                        << file << "\" nil 'silent))) nil t))\n";
    startTerminal("emacs -Q -l " + init, "Emacs");
    std::this_thread::sleep_for(1s); // the buffer of its own is current
    const std::string text = "yanked — ✓";
    EXPECT_EQ(ask({{"cmd", "insert"}, {"id", "e"}, {"text", text}, {"restoreMs", 300}})
                  .value("ok", false),
              true);
    EXPECT_EQ(waylandtest::waitForFile(file, text.size(), 10s), text);
}

// A terminal paste while another client owns the user's primary selection: the helper reads it
// first, off the main thread, which serves other commands meanwhile, and presses Shift+Insert
// once it is saved or given up, into the window that had the focus only. foot named as xterm
// takes the Shift+Insert path, which foot binds to pasting the primary selection.
TEST_F(Wayland, AShiftInsertPasteReadsASlowPrimaryWithoutHoldingUpTheMainThread) {
    const struct {
        const char* name;
        const char* delayMs; // the owner's answer to each request
        bool focusMoves;     // another window is focused while the paste waits
        bool selectsAnew;    // the user selects other text while the paste waits
        bool pasted;
        bool selectionBack;
    } cases[] = {
        {"an owner that answers within the bound", "400", false, false, true, true},
        {"an owner too slow to save: the paste goes on", "1600", false, false, true, false},
        {"the focus moves meanwhile: nothing is pasted", "600", true, false, false, true},
        {"a new selection meanwhile is the one that comes back", "400", false, true, true, true},
    };
    startHelper();
    int round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string suffix = std::to_string(++round);
        const std::string otherFile = outputFile("other" + suffix + ".txt");
        if (c.focusMoves) {
            startTerminal("foot --app-id=other" + suffix + " " + catInto(otherFile),
                          "other" + suffix);
        }
        const std::string file = outputFile("xterm" + suffix + ".txt");
        startTerminal("foot --app-id=xterm " + catInto(file), "xterm");
        ChildProcess owner({WAYLAND_OWNER_FIXTURE, "--primary", "--delay-ms", c.delayMs,
                            "text/plain;charset=utf-8", waylandtest::hex("selected by the user")});
        ASSERT_EQ(owner.readLine(10s), "ready");

        const std::string text = "dictated " + suffix;
        helper->write(nlohmann::json({{"cmd", "insert"},
                                      {"id", "i" + suffix},
                                      {"text", text},
                                      {"restoreMs", 200},
                                      {"expectBundleId", "xterm"}})
                          .dump() +
                      "\n");
        // The paste has asked for the user's selection; the owner takes its time to answer.
        ASSERT_EQ(owner.readLine(10s), "request");
        if (c.focusMoves) {
            ASSERT_TRUE(sway->command("[app_id=\"other" + suffix + "\"] focus"));
        }
        EXPECT_EQ(ask({{"cmd", "frontmost"}, {"id", "f"}}).value("id", ""), "f");
        EXPECT_EQ(owner.readLine(10ms), std::nullopt)
            << "the frontmost command waited for the owner's answer";
        const std::string selected = c.selectsAnew ? "selected anew" : "selected by the user";
        if (c.selectsAnew) {
            own({{"text/plain;charset=utf-8", selected}}, true);
        }

        const auto inserted = nextEvent(*helper);
        EXPECT_EQ(inserted.value("id", ""), "i" + suffix);
        EXPECT_EQ(inserted.value("ok", false), true);
        EXPECT_EQ(inserted.value("delivered", true), c.pasted);
        if (c.pasted) {
            EXPECT_EQ(waylandtest::waitForFile(file, text.size()), text);
        } else {
            std::this_thread::sleep_for(500ms);
            EXPECT_EQ(waylandtest::readFile(file), "");
            EXPECT_EQ(waylandtest::readFile(otherFile), "");
        }
        const std::map<std::string, std::string> userSelection = {
            {"text/plain;charset=utf-8", selected}};
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        const auto settled = [&] {
            return c.selectionBack ? selection(true) == userSelection
                                   : waylandtest::types(true).empty();
        };
        while (!settled() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(100ms);
        }
        if (c.selectionBack) {
            EXPECT_EQ(selection(true), userSelection) << "the user's selection is back";
        } else {
            EXPECT_EQ(waylandtest::types(true), std::vector<std::string>{})
                << "a selection that could not be saved is not made up";
        }
        // The windows of this round go, so that the next one's has the focus.
        EXPECT_TRUE(sway->command("[app_id=\"xterm\"] kill"));
        if (c.focusMoves) {
            EXPECT_TRUE(sway->command("[app_id=\"other" + suffix + "\"] kill"));
        }
        std::this_thread::sleep_for(300ms);
    }
}

// The paste's keys are held like a real keyboard's: the key comes up tens of milliseconds after
// its press (after the target asked for the text), and the modifier after the key. Seen by an X
// client on XWayland, whose key events carry the server's time in milliseconds.
TEST_F(Wayland, ThePasteKeysAreHeldLikeARealKeyboards) {
    if (!waylandtest::programPath("Xwayland")) {
        GTEST_SKIP() << "Xwayland is not installed (scripts/setup installs it)";
    }
    const struct {
        const char* windowClass;
        const char* selection;
        unsigned key, modifier; // X keycodes: evdev's plus 8
    } cases[] = {
        {"Notes", "CLIPBOARD", 47 + 8, 29 + 8}, // Control+V
        {"URxvt", "PRIMARY", 110 + 8, 42 + 8},  // Shift+Insert
    };
    startHelper();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.windowClass);
        const std::string file = outputFile(std::string(c.windowClass) + ".log");
        sway->exec(std::string("sh -c '") + PASTE_TARGET_FIXTURE + " --class " + c.windowClass +
                   " --report-keys > " + file + "'");
        ASSERT_TRUE(sway->waitForFocus(c.windowClass, 60s));
        ASSERT_FALSE(waylandtest::waitForFile(file, 1).empty()) << "the target is not ready";
        EXPECT_EQ(ask({{"cmd", "insert"}, {"id", "k"}, {"text", "held"}, {"restoreMs", 200}})
                      .value("ok", false),
                  true);
        std::optional<nlohmann::json> paste;
        std::vector<nlohmann::json> keys;
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < deadline && (!paste || keys.size() < 4)) {
            std::this_thread::sleep_for(100ms);
            paste.reset();
            keys.clear();
            std::istringstream lines(waylandtest::readFile(file));
            for (std::string line; std::getline(lines, line);) {
                const auto event = nlohmann::json::parse(line, nullptr, false);
                if (event.value("event", "") == "paste") {
                    paste = event;
                } else if (event.value("event", "") == "key") {
                    keys.push_back(event);
                }
            }
        }
        ASSERT_TRUE(paste);
        EXPECT_EQ(paste->value("selection", ""), c.selection);
        EXPECT_EQ(paste->value("hex", ""), waylandtest::hex("held"));
        const auto find = [&](unsigned keycode, bool pressed) -> std::optional<long> {
            for (const auto& key : keys) {
                if (key.value("keycode", 0u) == keycode &&
                    key.value("pressed", !pressed) == pressed) {
                    return key.value("time", 0L);
                }
            }
            return std::nullopt;
        };
        const auto down = find(c.key, true);
        const auto up = find(c.key, false);
        const auto modifierUp = find(c.modifier, false);
        ASSERT_TRUE(down && up && modifierUp) << nlohmann::json(keys).dump();
        // 40 ms at the least in the helper; the compositor and XWayland may take a little of it.
        EXPECT_GE(*up - *down, 30) << "the key was not held";
        // The modifier comes up at once, so that keys typed during the hold arrive as typed.
        EXPECT_GE(*modifierUp, *down);
        EXPECT_LT(*modifierUp, *up);
        EXPECT_TRUE(sway->command(std::string("[class=\"") + c.windowClass + "\"] kill"));
        std::this_thread::sleep_for(300ms);
    }
}

// A helper stopped, or killed, while its paste key is down: Wayland clients repeat a held key
// themselves, so the target would paste again and again for as long as the key stays down. The
// helper's keyboard has the paste keys not repeat, and the text arrives once.
TEST_F(Wayland, AHelperStoppedOrKilledWithItsKeysDownPastesOnce) {
    for (const int signal : {SIGSTOP, SIGKILL}) {
        SCOPED_TRACE(signal == SIGSTOP ? "stopped for 3 s" : "killed");
        startHelper();
        const std::string file = outputFile(std::string("repeat-") + std::to_string(signal));
        startTerminal("foot --app-id=foot " + catInto(file), "foot");
        helper->write(nlohmann::json({{"cmd", "insert"}, {"id", "r"}, {"text", "once"}}).dump() +
                      "\n");
        // Its keys are down for 40 ms at the least once the snapshot is in.
        std::this_thread::sleep_for(20ms);
        ::kill(helper->pid(), signal);
        std::this_thread::sleep_for(3s);
        if (signal == SIGSTOP) {
            ::kill(helper->pid(), SIGCONT);
            EXPECT_EQ(nextEvent(*helper).value("id", ""), "r");
        }
        std::this_thread::sleep_for(1s);
        const std::string received = waylandtest::readFile(file);
        EXPECT_TRUE(received == "once" || (signal == SIGKILL && received.empty())) << received;
        EXPECT_TRUE(sway->command("[app_id=\"foot\"] kill"));
        helper.reset();
        std::this_thread::sleep_for(300ms);
    }
}

TEST_F(Wayland, TheClipboardOutlivesTheHelper) {
    own(userContents);
    const auto before = selection();
    startHelper();
    const std::string file = outputFile("foot.txt");
    startTerminal("foot --app-id=foot " + catInto(file), "foot");
    EXPECT_EQ(ask({{"cmd", "insert"}, {"id", "i1"}, {"text", "last words"}, {"restoreMs", 100}})
                  .value("ok", false),
              true);
    EXPECT_EQ(waylandtest::waitForFile(file, 10), "last words");
    std::this_thread::sleep_for(500ms);
    // The user's copy was served by the helper since the restore; the owner has gone.
    EXPECT_EQ(owners.back()->wait(5s), 0);
    helper->closeInput();
    EXPECT_EQ(helper->wait(5s), 0);
    EXPECT_EQ(selection(), before);
    // The keeper gives way to the next copy.
    waylandtest::copy("next", "text/plain;charset=utf-8");
    EXPECT_EQ(waylandtest::paste("text/plain;charset=utf-8"), "next");
}

// A helper that can start no more threads (a process limit reached while it runs) still serves
// its text and the user's restored copy, and still hands the copy over at its end: it holds the
// user's clipboard, and must not end over a thread it could not have.
TEST_F(Wayland, WithoutThreadsToBeHadTheClipboardIsStillServedAndKept) {
#ifdef DICTATION_SANITIZED
    GTEST_SKIP() << "the thread refuser cannot be preloaded before a sanitizer's runtime";
#endif
    own(userContents);
    const auto before = selection();
    const std::string flag = outputFile("refuse-threads");
    startHelper({"LD_PRELOAD=" THREAD_REFUSER, "VELTARA_TEST_REFUSE_THREADS=" + flag});
    const std::string file = outputFile("foot.txt");
    startTerminal("foot --app-id=foot " + catInto(file), "foot");
    // The helper's own queues are up once it has inserted once.
    EXPECT_EQ(ask({{"cmd", "insert"}, {"id", "i1"}, {"text", "one"}, {"restoreMs", 100}})
                  .value("delivered", false),
              true);
    EXPECT_EQ(waylandtest::waitForFile(file, 3), "one");
    std::this_thread::sleep_for(500ms);
    std::ofstream(flag).put('x');

    EXPECT_EQ(
        ask({{"cmd", "insert"}, {"id", "i2"}, {"text", " two"}, {"restoreMs", 100}}),
        nlohmann::json({{"event", "inserted"}, {"id", "i2"}, {"ok", true}, {"delivered", true}}));
    EXPECT_EQ(waylandtest::waitForFile(file, 7), "one two");
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(selection(), before);
    helper->closeInput();
    EXPECT_EQ(helper->wait(5s), 0);
    EXPECT_EQ(selection(), before);
}

// The compositor ends under the helper (the session is over, or it crashed): the helper goes on
// answering, and says it can no longer insert.
TEST_F(Wayland, TheCompositorGoingAwayLeavesTheHelperAnswering) {
    own(userContents);
    startHelper();
    const std::string file = outputFile("foot.txt");
    startTerminal("foot --app-id=foot " + catInto(file), "foot");
    EXPECT_EQ(ask({{"cmd", "insert"}, {"id", "i1"}, {"text", "before"}, {"restoreMs", 2000}})
                  .value("ok", false),
              true);
    sway->stop(); // while the helper owns the clipboard and a restore is pending
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(
        ask({{"cmd", "insert"}, {"id", "i2"}, {"text", "after"}}),
        nlohmann::json(
            {{"event", "inserted"}, {"id", "i2"}, {"ok", false}, {"error", "accessibility"}}));
    EXPECT_EQ(ask({{"cmd", "frontmost"}, {"id", "f"}}), frontmostReply("f"));
    std::this_thread::sleep_for(2s); // the pending restore finds no compositor
    helper->closeInput();
    EXPECT_EQ(helper->wait(5s), 0);
}

// A keeper's variable left in the host's environment (any value, even one shaped like a token)
// makes no keeper: the helper runs and uses the compositor.
TEST_F(Wayland, AKeeperVariableFromTheHostIsIgnored) {
    for (const char* variable :
         {"VELTARA_DICTATION_WAYLAND_KEEPER=1",
          "VELTARA_DICTATION_WAYLAND_KEEPER=0123456789abcdef0123456789abcdef",
          "VELTARA_DICTATION_CLIPBOARD_KEEPER=1"}) {
        startHelper({variable});
        EXPECT_EQ(ask({{"cmd", "insert"}, {"id", "i"}, {"text", "x"}}).value("ok", false), true)
            << variable;
        helper->closeInput();
        EXPECT_EQ(helper->wait(5s), 0) << variable;
    }
}

// This machine, like CI's, has no readable keyboards under /dev/input.
TEST_F(Wayland, WithoutReadableKeyboardsTheTapIsOff) {
    if (::access("/dev/input", R_OK) == 0) {
        GTEST_SKIP() << "/dev/input is readable here";
    }
    startHelper();
    EXPECT_EQ(ask({{"cmd", "watch"}, {"key", "rightOption"}}),
              nlohmann::json({{"event", "tap"}, {"ok", false}}));
}

// Forced onto Wayland without a compositor that offers the protocols (or any compositor) the
// helper inserts nothing; the tap depends on the keyboards alone, and this machine has none that
// can be read (desktops_test.cpp watches a recorded one).
TEST(WaylandMissing, WithoutTheProtocolsNothingIsInserted) {
    ChildProcess helper({VELTARA_DICTATION},
                        {"VELTARA_DICTATION_BACKEND=wayland",
                         "WAYLAND_DISPLAY=veltara-no-such-compositor", "DISPLAY"});
    ASSERT_EQ(nextEvent(helper), nlohmann::json({{"event", "ready"}}));
    helper.write("{\"cmd\":\"watch\",\"key\":\"fn\"}\n");
    EXPECT_EQ(nextEvent(helper), nlohmann::json({{"event", "tap"}, {"ok", false}}));
    helper.write("{\"cmd\":\"insert\",\"id\":\"i\",\"text\":\"x\"}\n");
    EXPECT_EQ(nextEvent(helper),
              nlohmann::json(
                  {{"event", "inserted"}, {"id", "i"}, {"ok", false}, {"error", "accessibility"}}));
    helper.write("{\"cmd\":\"frontmost\",\"id\":\"f\"}\n");
    EXPECT_EQ(nextEvent(helper), frontmostReply("f"));
}

} // namespace
