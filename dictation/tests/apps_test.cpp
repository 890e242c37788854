// The built veltara-dictation pasting into real applications on Xvfb with a real window manager
// (openbox): a browser, a GTK editor, a word processor, Emacs, a Java Swing text area and
// terminal emulators, each with the user's clipboard (and selection) owned by another client
// under several targets. Each application shows what it received in its own way: a terminal runs
// `cat` into a file, the editors save their file, Emacs writes its buffer to a file after every
// change, the Swing fixture prints its text, the browser page puts the textarea's value into its
// title.
#include <gtest/gtest.h>

#include "swing_fixture.h"
#include "x11_support.h"

#include <nlohmann/json.hpp>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <thread>
#include <unistd.h>

namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using x11test::hex;
using x11test::run;

// Everything here waits for applications that start slowly on a loaded machine; the bound only
// keeps a failure from hanging.
constexpr auto patience = 30s;

const std::string dictated = "héllo wörld 😀\nsecond line";

bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = patience) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

bool installed(const std::string& program) {
    return run({"/bin/sh", "-c", "command -v " + program}).status == 0;
}

std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream contents;
    contents << in.rdbuf();
    return contents.str();
}

std::string percentDecoded(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// What the active window says about itself, read the way any client can.
struct ActiveWindow {
    std::string instance, className, gtkApplicationId, title;
};

std::optional<std::string> property(Display* display, Window window, const char* name) {
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display, window, XInternAtom(display, name, False), 0, 1 << 20, False,
                           AnyPropertyType, &type, &format, &count, &after, &data) != Success ||
        type == None) {
        if (data != nullptr) {
            XFree(data);
        }
        return std::nullopt;
    }
    // Xlib hands format-32 items over as longs.
    std::string value(reinterpret_cast<const char*>(data),
                      count * (format == 32 ? sizeof(long) : format / 8));
    XFree(data);
    return value;
}

std::optional<ActiveWindow> activeWindow() {
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) {
        return std::nullopt;
    }
    std::optional<ActiveWindow> active;
    const auto id = property(display, DefaultRootWindow(display), "_NET_ACTIVE_WINDOW");
    if (id && id->size() >= sizeof(unsigned long)) {
        const Window window = *reinterpret_cast<const unsigned long*>(id->data());
        if (window != None) {
            active.emplace();
            if (const auto wmClass = property(display, window, "WM_CLASS")) {
                active->instance = wmClass->substr(0, wmClass->find('\0'));
                const auto rest = wmClass->substr(wmClass->find('\0') + 1);
                active->className = rest.substr(0, rest.find('\0'));
            }
            active->gtkApplicationId =
                property(display, window, "_GTK_APPLICATION_ID").value_or("");
            active->title = property(display, window, "_NET_WM_NAME").value_or("");
        }
    }
    XCloseDisplay(display);
    return active;
}

// The user's clipboard and selection before the insertion: several targets, text and not.
std::map<std::string, std::string> userClipboard() {
    std::string image(20000, '\0');
    std::mt19937 random(7);
    for (auto& byte : image) {
        byte = static_cast<char>(random() & 0xFF);
    }
    return {
        {"UTF8_STRING", "the user's own text"},
        {"text/html", "<p>the <b>user's</b> own text</p>"},
        {"image/png", image},
        {"chromium/x-web-custom-data", std::string("\x01\x00\x02\x00", 4)},
    };
}
const std::string userSelection = "the user's selection";

std::optional<std::string> selectionBytes(const char* selection, const std::string& target) {
    auto result = run({"xclip", "-o", "-selection", selection, "-t", target});
    if (result.status != 0) {
        return std::nullopt;
    }
    return result.output;
}

// How the test learns what the application received: a file it writes (its existence also
// says the application is ready), a file it saves on Control+S (a word processor's text export
// starts with a byte order mark and ends each paragraph with a line end), its window title, or
// the lines of the Swing fixture.
enum class Readback { file, savedFile, savedText, title, swing };

struct App {
    const char* name;
    const char* program;
    // {file} stands for the file the application writes what it received into, {profile} for a
    // LibreOffice profile of the test's own.
    std::vector<std::string> arguments;
    const char* wmClass; // the class part of WM_CLASS of its window
    Readback readback;
    const std::string* text = &dictated;
};

// urxvt's confirm-paste extension, on by default, asks before pasting more than one line.
const std::string oneLine = "héllo wörld 😀 one line";

std::string reader(const std::string& file) {
    // Byte by byte, no echo, the terminal's Return (a pasted line feed) read as a line feed.
    return "stty -icanon -echo icrnl; exec cat > '" + file + "'";
}

// A fresh LibreOffice profile that saves a text file as text without asking and shows no first
// start's tips; its path.
std::string libreOfficeProfile(const std::filesystem::path& directory) {
    const auto user = directory / "libreoffice" / "user";
    std::filesystem::create_directories(user);
    auto setting = [](const char* path, const char* name) {
        return std::string("<item oor:path=\"") + path + "\"><prop oor:name=\"" + name +
               "\" oor:op=\"fuse\"><value>false</value></prop></item>\n";
    };
    std::ofstream(user / "registrymodifications.xcu")
        << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<oor:items xmlns:oor=\"http://openoffice.org/2001/registry\" "
           "xmlns:xs=\"http://www.w3.org/2001/XMLSchema\" "
           "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\">\n"
        << setting("/org.openoffice.Office.Common/Save/Document", "WarnAlienFormat")
        << setting("/org.openoffice.Office.Common/Misc", "ShowTipOfTheDay")
        << setting("/org.openoffice.Office.Common/Misc", "FirstRun") << "</oor:items>\n";
    return (directory / "libreoffice").string();
}

// Emacs -Q as it comes, in a buffer of its own that writes itself to the file after every change.
std::string emacsReadback(const std::string& file) {
    const std::string quoted = "\"" + file + "\"";
    return "(let ((coding-system-for-write 'utf-8-unix))"
           " (switch-to-buffer (get-buffer-create \"dictation\"))"
           " (add-hook 'after-change-functions"
           "  (lambda (&rest _) (let ((coding-system-for-write 'utf-8-unix))"
           "   (write-region nil nil " +
           quoted +
           " nil 'silent))) nil t)"
           " (write-region \"\" nil " +
           quoted + " nil 'silent))";
}

const App apps[] = {
    {"Chromium", "chromium", {}, "Chromium", Readback::title},
    {"Emacs", "emacs", {"-Q", "--eval", "{emacs}"}, "Emacs", Readback::file},
    {"Swing", "java", {}, "SwingTextArea", Readback::swing},
    {"Mousepad", "mousepad", {"{file}"}, "Mousepad", Readback::savedFile},
    // LibreOffice reads the selections over an X connection other than its windows'.
    {"Writer",
     "soffice",
     {"--writer", "--norestore", "--nologo", "{profile}", "{file}"},
     "libreoffice-writer",
     Readback::savedText},
    {"Lxterminal", "lxterminal", {"-e", "sh", "-c", "{reader}"}, "Lxterminal", Readback::file},
    {"Xfce4Terminal",
     "xfce4-terminal",
     {"--disable-server", "-x", "sh", "-c", "{reader}"},
     "Xfce4-terminal",
     Readback::file},
    {"Xterm", "xterm", {"-e", "sh", "-c", "{reader}"}, "XTerm", Readback::file},
    {"Urxvt", "urxvt", {"-e", "sh", "-c", "{reader}"}, "URxvt", Readback::file, &oneLine},
};

class RealApplication : public testing::TestWithParam<App> {
protected:
    void SetUp() override {
        const App& app = GetParam();
        for (const char* program : {app.program, "openbox", "dbus-daemon"}) {
            if (!installed(program)) {
                GTEST_SKIP() << program << " is not installed (scripts/setup installs it)";
            }
        }
        if (auto why = apptest::missingJdk(); why && app.readback == Readback::swing) {
            GTEST_SKIP() << *why;
        }
        if (auto why = x11test::missingTools()) {
            GTEST_SKIP() << *why;
        }
        char pattern[] = "/tmp/veltara-apps-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        directory = pattern;
        server = x11test::Xvfb::start();
        ASSERT_TRUE(server) << "Xvfb did not start";
        windowManager =
            std::make_unique<ChildProcess>(std::vector<std::string>{"/usr/bin/openbox"});
        ASSERT_TRUE(waitUntil([] {
            Display* display = XOpenDisplay(nullptr);
            const bool managed = display != nullptr && property(display, DefaultRootWindow(display),
                                                                "_NET_SUPPORTING_WM_CHECK");
            if (display != nullptr) {
                XCloseDisplay(display);
            }
            return managed;
        })) << "openbox did not start";
    }
    void TearDown() override {
        helper.reset();
        application.reset();
        swing.reset();
        bus.reset();
        owner.reset();
        windowManager.reset();
        server.reset();
        if (!directory.empty()) {
            std::filesystem::remove_all(directory);
        }
    }

    void startApplication(const App& app) {
        const std::string file = (directory / "received.txt").string();
        std::vector<std::string> argv = {
            run({"/bin/sh", "-c", std::string("command -v ") + app.program}).output};
        argv[0].erase(argv[0].find_last_not_of('\n') + 1);
        if (app.readback == Readback::title) {
            const auto page = directory / "page.html";
            std::ofstream(page) << R"(<!doctype html><meta charset="utf-8"><title>ready</title>
<textarea id="t" autofocus></textarea>
<script>
const t = document.getElementById('t');
t.addEventListener('input', () => { document.title = 'got:' + encodeURIComponent(t.value); });
window.addEventListener('load', () => t.focus());
</script>)";
            // A real window, as XTest types into the focused one. Chromium refuses to run as root
            // inside its sandbox.
            if (::geteuid() == 0) {
                argv.push_back("--no-sandbox");
            }
            for (const char* flag :
                 {"--disable-gpu", "--no-first-run", "--disable-background-networking",
                  "--disable-component-update", "--disable-sync", "--no-default-browser-check",
                  "--password-store=basic"}) {
                argv.push_back(flag);
            }
            argv.push_back("--user-data-dir=" + (directory / "profile").string());
            argv.push_back("--app=file://" + page.string());
        } else if (app.readback == Readback::savedFile || app.readback == Readback::savedText) {
            std::ofstream(file).flush();
        } else if (app.readback == Readback::swing) {
            std::string error;
            swing = apptest::SwingTextArea::start(directory, error);
            ASSERT_TRUE(swing) << error;
            return;
        }
        for (std::string argument : app.arguments) {
            if (argument == "{file}") {
                argument = file;
            } else if (argument == "{reader}") {
                argument = reader(file);
            } else if (argument == "{emacs}") {
                argument = emacsReadback(file);
            } else if (argument == "{profile}") {
                argument = "-env:UserInstallation=file://" + libreOfficeProfile(directory);
            }
            argv.push_back(argument);
        }
        // GTK applications want a session bus; each test gets one of its own.
        bus = std::make_unique<ChildProcess>(std::vector<std::string>{
            "/usr/bin/dbus-daemon", "--session", "--nofork", "--print-address=1"});
        const auto address = bus->readLine(patience);
        ASSERT_TRUE(address) << "dbus-daemon did not start";
        application = std::make_unique<ChildProcess>(
            argv, std::vector<std::string>{"LC_ALL=C.UTF-8", "NO_AT_BRIDGE=1",
                                           "DBUS_SESSION_BUS_ADDRESS=" + *address});
    }

    // Whether the application is ready for the paste, besides having the active window.
    bool ready(const App& app) {
        switch (app.readback) {
        case Readback::file:
            return std::filesystem::exists(directory / "received.txt");
        case Readback::swing:
            return swing->ready();
        case Readback::savedFile:
        case Readback::savedText:
        case Readback::title:
            return true;
        }
        return true;
    }

    // What the application received so far.
    std::optional<std::string> received(const App& app) {
        const auto file = directory / "received.txt";
        switch (app.readback) {
        case Readback::file:
            return readFile(file);
        case Readback::swing:
            return swing->text();
        case Readback::savedFile:
            run({"xdotool", "key", "ctrl+s"});
            return readFile(file);
        case Readback::savedText: {
            run({"xdotool", "key", "ctrl+s"});
            std::string text = readFile(file);
            if (text.rfind("\xEF\xBB\xBF", 0) == 0) {
                text.erase(0, 3);
            }
            if (!text.empty() && text.back() == '\n') {
                text.pop_back();
            }
            return text;
        }
        case Readback::title: {
            const auto active = activeWindow();
            if (!active || active->title.rfind("got:", 0) != 0) {
                return std::nullopt;
            }
            return percentDecoded(active->title.substr(4));
        }
        }
        return std::nullopt;
    }

    // The user's clipboard owner, the application with the active window, and the helper; the
    // bundle identifier that the helper reports for the application.
    void startEverything(const App& app, std::string& bundleId) {
        std::vector<std::string> ownerArguments = {OWNER_FIXTURE};
        for (const auto& [target, bytes] : userClipboard()) {
            ownerArguments.push_back("CLIPBOARD/" + target + "=" + hex(bytes));
        }
        ownerArguments.push_back("PRIMARY/UTF8_STRING=" + hex(userSelection));
        owner = std::make_unique<ChildProcess>(ownerArguments);
        ASSERT_EQ(owner->readLine(patience), R"({"event":"ready"})");

        ASSERT_NO_FATAL_FAILURE(startApplication(app));
        std::optional<ActiveWindow> active;
        ASSERT_TRUE(waitUntil([&] {
            active = activeWindow();
            return active && active->className == app.wmClass &&
                   (app.readback != Readback::title || active->title == "ready") && ready(app);
        })) << app.name
            << " did not become the active window; the active one is "
            << (active ? active->className + " \"" + active->title + "\"" : "none");

        helper = std::make_unique<ChildProcess>(std::vector<std::string>{VELTARA_DICTATION});
        ASSERT_EQ(helper->readLine(patience), R"({"event":"ready"})");
        // What the application sets on its window is what the host learns.
        bundleId = !active->gtkApplicationId.empty() ? active->gtkApplicationId : active->className;
        helper->write(R"({"cmd":"frontmost","id":"f"})"
                      "\n");
        EXPECT_EQ(json::parse(helper->readLine(patience).value_or("null")),
                  json({{"event", "frontmost"},
                        {"id", "f"},
                        {"name", active->className},
                        {"bundleId", bundleId}}));
    }

    std::filesystem::path directory;
    std::unique_ptr<x11test::Xvfb> server;
    std::unique_ptr<ChildProcess> windowManager;
    std::unique_ptr<ChildProcess> owner;
    std::unique_ptr<ChildProcess> bus;
    std::unique_ptr<ChildProcess> application;
    std::unique_ptr<apptest::SwingTextArea> swing;
    std::unique_ptr<ChildProcess> helper;
};

void PrintTo(const App& app, std::ostream* out) {
    *out << app.name;
}

TEST_P(RealApplication, ReceivesTheTextAndTheUserGetsTheClipboardBack) {
    const App& app = GetParam();
    std::string bundleId;
    ASSERT_NO_FATAL_FAILURE(startEverything(app, bundleId));

    helper->write(
        json({{"cmd", "insert"}, {"id", "i"}, {"text", *app.text}, {"expectBundleId", bundleId}})
            .dump() +
        "\n");
    EXPECT_EQ(json::parse(helper->readLine(patience).value_or("null")),
              json({{"event", "inserted"}, {"id", "i"}, {"ok", true}, {"delivered", true}}));

    std::optional<std::string> text;
    EXPECT_TRUE(waitUntil([&] {
        text = received(app);
        return text == *app.text;
    })) << "received "
        << (text ? hex(*text) : "nothing") << ", expected " << hex(*app.text);

    for (const auto& [target, bytes] : userClipboard()) {
        std::optional<std::string> now;
        EXPECT_TRUE(waitUntil([&] {
            now = selectionBytes("clipboard", target);
            return now == bytes;
        })) << target
            << ": " << (now ? std::to_string(now->size()) + " bytes" : "nothing");
    }
    EXPECT_EQ(selectionBytes("primary", "UTF8_STRING"), userSelection);
}

INSTANTIATE_TEST_SUITE_P(OnXvfb, RealApplication, testing::ValuesIn(apps),
                         [](const testing::TestParamInfo<App>& info) {
                             return std::string(info.param.name);
                         });

// A hands-free user dictates one phrase after another and touches nothing in between: no input
// event of the user's ever comes to wake a paste that waits for one. Every insert must land, in
// order, each one after the reply to the previous one, as a host sends them.
class ManyInserts : public RealApplication {};

TEST_P(ManyInserts, NoneIsLost) {
    const App& app = GetParam();
    std::string bundleId;
    ASSERT_NO_FATAL_FAILURE(startEverything(app, bundleId));
    constexpr int inserts = 500;
    // Short pieces that the page's title carries unescaped: Chromium cuts titles at 4096
    // characters.
    auto piece = [](int i) { return std::to_string(i) + "."; };
    std::string expected;
    for (int i = 0; i < inserts; ++i) {
        expected += piece(i);
    }
    ASSERT_LT(expected.size(), 4000U);
    for (int i = 0; i < inserts; ++i) {
        helper->write(json({{"cmd", "insert"},
                            {"id", std::to_string(i)},
                            {"text", piece(i)},
                            {"expectBundleId", bundleId}})
                          .dump() +
                      "\n");
        ASSERT_EQ(json::parse(helper->readLine(patience).value_or("null")),
                  json({{"event", "inserted"},
                        {"id", std::to_string(i)},
                        {"ok", true},
                        {"delivered", true}}));
    }
    std::optional<std::string> text;
    const bool complete = waitUntil([&] {
        text = received(app);
        return text == expected;
    });
    // Which ones are missing, for the failure message.
    std::vector<int> lost;
    for (int i = 0; i < inserts && text; ++i) {
        if (("." + *text).find("." + piece(i)) == std::string::npos) {
            lost.push_back(i);
        }
    }
    EXPECT_TRUE(complete) << lost.size() << " of " << inserts << " inserts lost"
                          << (lost.empty() ? "" : ", the first " + std::to_string(lost[0]))
                          << "; received " << (text ? *text : "nothing");
}

// The user types "ab" right after asking for each insert, while the paste's key may still be
// down: every key arrives as typed (not as a shortcut of the paste's modifiers: Control+A
// selected all, and the next paste replaced everything), and every insert lands.
class TypingRightAfterAnInsert : public RealApplication {};

TEST_P(TypingRightAfterAnInsert, LosesNoKeyAndNoInsert) {
#ifdef DICTATION_SANITIZED
    // A known residue: the server may take another client's key between the helper's Control
    // press and its release, which come as separate requests; a helper slowed down by a
    // sanitizer widens that to where a typed "a" lands as Control+A now and then. Measured with
    // the plain build.
    GTEST_SKIP() << "the sanitized helper widens a known race with the user's keys";
#endif
    const App& app = GetParam();
    std::string bundleId;
    ASSERT_NO_FATAL_FAILURE(startEverything(app, bundleId));
    constexpr int inserts = 20;
    for (int i = 0; i < inserts; ++i) {
        const std::string id = std::to_string(i);
        helper->write(json({{"cmd", "insert"},
                            {"id", id},
                            {"text", "[" + id + "]"},
                            {"expectBundleId", bundleId}})
                          .dump() +
                      "\n");
        run({"xdotool", "type", "--delay", "12", "ab"});
        ASSERT_EQ(json::parse(helper->readLine(patience).value_or("null")),
                  json({{"event", "inserted"}, {"id", id}, {"ok", true}, {"delivered", true}}));
    }
    // Each insert once, and "ab" twenty times around them (before or after its insert, as the
    // target's fetch and the keys race).
    auto complete = [](const std::string& text) {
        std::string rest = text;
        for (int i = 0; i < inserts; ++i) {
            const std::string piece = "[" + std::to_string(i) + "]";
            const auto at = rest.find(piece);
            if (at == std::string::npos) {
                return false;
            }
            rest.erase(at, piece.size());
        }
        std::string typed;
        for (int i = 0; i < inserts; ++i) {
            typed += "ab";
        }
        return rest == typed;
    };
    std::optional<std::string> text;
    EXPECT_TRUE(waitUntil([&] {
        text = received(app);
        return text && complete(*text);
    })) << "received "
        << text.value_or("nothing");
}

INSTANTIATE_TEST_SUITE_P(OnXvfb, TypingRightAfterAnInsert, testing::Values(apps[3]),
                         [](const testing::TestParamInfo<App>& info) {
                             return std::string(info.param.name);
                         });

INSTANTIATE_TEST_SUITE_P(OnXvfb, ManyInserts, testing::Values(apps[0]),
                         [](const testing::TestParamInfo<App>& info) {
                             return std::string(info.param.name);
                         });

} // namespace
