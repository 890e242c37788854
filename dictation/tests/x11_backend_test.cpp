// The X11 backend against a real X server (a private Xvfb per test), driven the way a user and
// other programs would: xdotool for keys, xclip for the clipboard, the paste-target fixture as
// the application that receives the paste.
// GoogleTest before Xlib, whose macros (None, Bool) clash with its names.
#include <gtest/gtest.h>

#include "x11_support.h"

#include "desktop.h"
#include "event_codes.h"
#include "linux/evdev_codes.h"
#include "pasteboard.h"
#include "x11/backend.h"

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstring>
#include <functional>
#include <poll.h>
#include <sstream>
#include <thread>

namespace {

using namespace std::chrono_literals;
using x11test::hex;
using x11test::run;

// Serves the backend's main loop on the calling thread for the whole duration, whatever happens
// meanwhile. Tests use it to let queued work run, or to prove that nothing further arrives. It can
// overrun slightly, because the deadline is checked only between slices.
void pumpFor(std::chrono::milliseconds duration) {
    auto& context = desktop::linux_backend::mainContext();
    const auto deadline = std::chrono::steady_clock::now() + duration;
    while (std::chrono::steady_clock::now() < deadline) {
        // A context that ran out of work stays stopped, and run_for on a stopped context returns
        // at once. Without the restart, work posted later would not be served.
        context.restart();
        context.run_for(5ms);
    }
}

// The condition is checked before the deadline, so one that already holds returns true without
// running any handler, and one that comes true in the last slice still counts. A timeout returns
// false and reports nothing itself, so the caller has to assert on the result.
bool pumpUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = 30s) {
    auto& context = desktop::linux_backend::mainContext();
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        context.restart();
        context.run_for(5ms);
    }
    return true;
}

// Runs `blocking` (a client of the helper's X connection, such as xclip or the fixture) on
// another thread while this one serves the backend's main loop, and returns its result.
template <class F> auto pumpDuring(F blocking) {
    // The result is written before the flag is set and read only after the join, so the two
    // threads do not touch it at once. Its type must be default-constructible and assignable.
    std::atomic<bool> done = false;
    decltype(blocking()) result;
    std::thread worker([&] {
        result = blocking();
        done = true;
    });
    pumpUntil([&] { return done.load(); }, 30s);
    // The join waits even when the pumping gave up after 30 seconds, and by then nobody serves the
    // loop. The callable therefore has to end by itself, through a timeout of its own.
    worker.join();
    return result;
}

// The bytes of one type as a plain value, none when the item has no data for it.
std::optional<std::string> dataOf(const desktop::PasteboardItem& item, const std::string& type) {
    // Copies the bytes out. A type that is present with no bytes gives an empty string, which
    // stays distinct from nullopt; the tests of the empty marker types depend on that difference.
    const auto data = desktop::itemDataForType(item, type);
    return data ? std::optional<std::string>(*data) : std::nullopt;
}

// What the core receives when it reads the pasteboard, the main loop serving meanwhile.
desktop::PasteboardContents readContents() {
    std::optional<desktop::PasteboardContents> result;
    desktop::readPasteboardItems(desktop::generalPasteboard(),
                                 [&](auto contents) { result = std::move(contents); });
    // The callback must not run inside the call itself. Delivery comes through the main loop, so
    // the result has to be empty here and is filled only by the pumping that follows.
    EXPECT_FALSE(result) << "delivered before the main loop ran";
    EXPECT_TRUE(pumpUntil([&] { return result.has_value(); }, 20s));
    // After a timeout the test has already failed, and default contents are returned so that the
    // caller has something to look at.
    return result.value_or(desktop::PasteboardContents{});
}

// The pasteboard's items, read whole.
std::optional<std::vector<desktop::PasteboardItem>> readItems() {
    auto contents = readContents();
    // A non-fatal check: the items are returned even when the read was not whole, and may then be
    // absent, which is why most callers assert on the optional before using it.
    EXPECT_TRUE(contents.whole);
    return std::move(contents.items);
}

// Numeric key arguments are X keycodes, which are evdev codes plus 8 on this keymap: "38" is evdev
// 30, the A key, which the tap reports as key code 0.
void xdotool(const std::vector<std::string>& arguments) {
    std::vector<std::string> argv = {"xdotool"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    // ASSERT in a helper leaves the helper only. The calling test goes on after a failed xdotool
    // run and usually fails again at its next wait.
    ASSERT_EQ(run(argv).status, 0);
}

// The paste as the core asks for it, for the contents the pasteboard holds now.
void postPaste() {
    // The change count and the frontmost application are taken at the moment of the call. Text has
    // to be written and the target activated beforehand, or the request names other contents or
    // another window.
    auto* pasteboard = desktop::generalPasteboard();
    desktop::postPaste(
        {pasteboard, desktop::changeCount(pasteboard), desktop::frontmostApplication()});
}

// One event as the tap callback saw it. The defaulted equality lets a test compare type, key code
// and flags in a single expectation.
struct Seen {
    std::uint32_t type;
    std::int64_t keyCode;
    std::uint64_t flags;
    bool operator==(const Seen&) const = default;
};
// Filled by the tap callback and shared by the tests. Constructing a Tap empties it, so events of
// an earlier test do not count in the next one.
std::vector<Seen> seen;

// Returns the event it was given, unchanged, so that this tap only observes.
desktop::EventRef record(desktop::TapProxy, std::uint32_t type, desktop::EventRef event, void*) {
    seen.push_back({type, desktop::eventGetIntegerValueField(event, codes::keyboardEventKeycode),
                    desktop::eventGetFlags(event)});
    return event;
}

// Bit n of the mask admits events of type n, as the shift by codes::keyUp further down shows.
// 0x1400 is 0x1000 | 0x400, which is bits 12 and 10.
constexpr std::uint64_t keyDownAndFlagsChanged = 0x1400;

// An installed tap as the core installs one.
struct Tap {
    explicit Tap(std::uint64_t mask = keyDownAndFlagsChanged) {
        seen.clear();
        port = desktop::eventTapCreate(1, 0, 1, mask, record, nullptr);
        // Creation gives null without a server. The source then stays unset, and the destructor
        // tests the same port before it touches the source. Tests that need events assert on the
        // port.
        if (port) {
            source = desktop::machPortCreateRunLoopSource(port, 0);
            desktop::runLoopAddSource(source);
            desktop::eventTapEnable(port, true);
        }
        // Gives the loop time to act on the newly enabled tap before the test sends its first key,
        // which could otherwise be missed.
        pumpFor(50ms);
    }
    ~Tap() {
        if (port) {
            desktop::runLoopRemoveSource(source);
            desktop::eventTapEnable(port, false);
        }
    }
    desktop::MachPort port;
    desktop::RunLoopSource source;
};

// Gives a test its own server, stopped when the fixture is destroyed, so selections, keymaps and
// held keys do not carry over. A skip or a fatal failure in SetUp keeps the test body from
// running, which is why the bodies use the server without checking it.
class X11Backend : public testing::Test {
protected:
    void SetUp() override {
        if (auto why = x11test::missingTools()) {
            GTEST_SKIP() << *why;
        }
        server = x11test::Xvfb::start();
        ASSERT_TRUE(server) << "Xvfb did not start";
        ASSERT_TRUE(desktop::isProcessTrusted());
    }
    std::unique_ptr<x11test::Xvfb> server;
};

// ---- The key table --------------------------------------------------------------------------

TEST(X11KeyTable, ReadsTheSameBothWays) {
    int mapped = 0;
    for (unsigned evdev = 0; evdev < 256; ++evdev) {
        if (const auto mac = desktop::linux_backend::macKeyForEvdev(evdev)) {
            ++mapped;
            // Going there and back must give the same code. Two evdev codes mapped to one key code
            // would fail here, because the reverse lookup can return only one of them.
            EXPECT_EQ(desktop::linux_backend::evdevForMacKey(*mac), evdev) << "evdev " << evdev;
        }
    }
    for (std::uint16_t mac = 0; mac < 128; ++mac) {
        if (const auto evdev = desktop::linux_backend::evdevForMacKey(mac)) {
            EXPECT_EQ(desktop::linux_backend::macKeyForEvdev(*evdev), mac) << "mac " << mac;
        }
    }
    // Without a minimum, an empty table would pass both loops, since they check only the codes
    // that are mapped.
    EXPECT_GT(mapped, 100);
    // Codes outside the table's range must give no value rather than read past its end.
    EXPECT_FALSE(desktop::linux_backend::macKeyForEvdev(1000));
    EXPECT_FALSE(desktop::linux_backend::evdevForMacKey(200));
}

TEST(X11KeyTable, PhysicalKeysLandOnTheirMacCounterparts) {
    // These are evdev codes, 8 lower than the X keycodes used elsewhere: V is 47 here and 55
    // there. Both sides of each modifier are listed because their order differs: right Super is
    // 126 to 54 and left Super 125 to 55, while left Shift is 42 to 56 and right Shift 54 to 60.
    const struct {
        unsigned evdev;
        std::uint16_t mac;
        const char* key;
    } cases[] = {
        {1, 53, "Escape"},       {47, 9, "V"},           {30, 0, "A"},
        {100, 61, "right Alt"},  {56, 58, "left Alt"},   {126, 54, "right Super"},
        {125, 55, "left Super"}, {97, 62, "right Ctrl"}, {29, 59, "left Ctrl"},
        {54, 60, "right Shift"}, {42, 56, "left Shift"}, {58, 57, "Caps Lock"},
        {52, 47, "period"},      {28, 36, "Return"},     {57, 49, "space"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(desktop::linux_backend::macKeyForEvdev(c.evdev), c.mac) << c.key;
    }
}

// ---- Connection -----------------------------------------------------------------------------

TEST(X11Connection, WithoutADisplayNothingIsTrustedAndThePasteboardIsLocal) {
    ::unsetenv("DISPLAY");
    EXPECT_FALSE(desktop::isProcessTrusted());
    EXPECT_FALSE(desktop::frontmostApplication());
    EXPECT_FALSE(desktop::eventTapCreate(1, 0, 1, keyDownAndFlagsChanged, record, nullptr));

    auto* pasteboard = desktop::generalPasteboard();
    const auto before = desktop::changeCount(pasteboard);
    // Clearing raises the count by one, and the write that follows does not raise it again. A
    // clear and its write therefore count as a single change, without a display just as with one.
    EXPECT_EQ(desktop::clearContents(pasteboard), before + 1);
    auto item = desktop::createPasteboardItem();
    desktop::itemSetString(item, "kept", desktop::pasteboardTypeString());
    desktop::writeObjects(pasteboard, {item});
    EXPECT_EQ(desktop::changeCount(pasteboard), before + 1);
    const auto items = readItems();
    ASSERT_TRUE(items);
    ASSERT_EQ(items->size(), 1u);
    EXPECT_EQ(dataOf(items->front(), desktop::pasteboardTypeString()), "kept");
}

TEST(X11Connection, TrustFollowsTheServerComingAndGoing) {
    if (auto why = x11test::missingTools()) {
        GTEST_SKIP() << *why;
    }
    const int number = x11test::reserveDisplayNumber();
    ::setenv("DISPLAY", (":" + std::to_string(number)).c_str(), 1);
    // DISPLAY already names the number, but no server listens on it yet. The failed attempt must
    // not be remembered, because the same question has to succeed as soon as the server is up.
    EXPECT_FALSE(desktop::isProcessTrusted());

    auto server = x11test::Xvfb::startOn(number);
    ASSERT_TRUE(server);
    EXPECT_TRUE(desktop::isProcessTrusted());
    Tap tap;
    ASSERT_TRUE(tap.port);

    // A lost server is an untrusted helper, not a dead one.
    server->stop();
    // The loss need not be noticed in the very next call, so the question is repeated while the
    // loop is served.
    EXPECT_TRUE(pumpUntil([] { return !desktop::isProcessTrusted(); }));
    EXPECT_FALSE(desktop::frontmostApplication());
    postPaste(); // nothing to post to

    // The same display number is used again, so DISPLAY stays valid and a reconnect needs no new
    // setting.
    server = x11test::Xvfb::startOn(number);
    ASSERT_TRUE(server);
    EXPECT_TRUE(desktop::isProcessTrusted());
    // The tap that was installed before watches the new server.
    pumpFor(50ms);
    xdotool({"key", "38"});
    // No key was sent before this point, so an event here can only come from the new server,
    // through the tap created on the old one.
    EXPECT_TRUE(pumpUntil([] { return !seen.empty(); }));
}

// ---- The event tap --------------------------------------------------------------------------

TEST_F(X11Backend, ModifierKeysGiveFlagsChangedWithTheirOwnBit) {
    // The flags hold a bit for the one key and a bit for its kind. Right Alt, X keycode 108, is
    // evdev 100 and key code 61, and gives 0x40 | 0x80000 = 0x80040. Left Alt shares 0x80000 but
    // has 0x20 in place of 0x40.
    const struct {
        const char* keycode; // X keycode on an evdev keymap
        std::int64_t macKey;
        std::uint64_t flags;
        const char* key;
    } cases[] = {
        {"108", 61, 0x40 | 0x80000, "right Alt"},    {"64", 58, 0x20 | 0x80000, "left Alt"},
        {"134", 54, 0x10 | 0x100000, "right Super"}, {"133", 55, 0x8 | 0x100000, "left Super"},
        {"105", 62, 0x2000 | 0x40000, "right Ctrl"}, {"37", 59, 0x1 | 0x40000, "left Ctrl"},
        {"62", 60, 0x4 | 0x20000, "right Shift"},    {"50", 56, 0x2 | 0x20000, "left Shift"},
    };
    Tap tap;
    ASSERT_TRUE(tap.port);
    for (const auto& c : cases) {
        // Emptied per case, so that indices 0 and 1 are this key's press and release. A release
        // arrives as flagsChanged too and is told apart by its flags being 0 again.
        seen.clear();
        xdotool({"keydown", c.keycode});
        xdotool({"keyup", c.keycode});
        ASSERT_TRUE(pumpUntil([] { return seen.size() >= 2; })) << c.key;
        EXPECT_EQ(seen[0], (Seen{codes::flagsChanged, c.macKey, c.flags})) << c.key;
        EXPECT_EQ(seen[1], (Seen{codes::flagsChanged, c.macKey, 0})) << c.key;
    }
}

TEST_F(X11Backend, FlagsCarryEveryHeldModifier) {
    Tap tap;
    xdotool({"keydown", "108"});
    xdotool({"keydown", "50"});
    xdotool({"keyup", "108"});
    xdotool({"keyup", "50"});
    // Flags show the state after the event. Right Alt down gives 0x80040, left Shift down adds
    // 0x20002 to make 0xA0042, right Alt up leaves 0x20002, and left Shift up leaves 0.
    ASSERT_TRUE(pumpUntil([] { return seen.size() >= 4; }));
    EXPECT_EQ(seen[1].flags, 0x40u | 0x80000 | 0x2 | 0x20000);
    EXPECT_EQ(seen[2], (Seen{codes::flagsChanged, 61, 0x2 | 0x20000}));
    EXPECT_EQ(seen[3].flags, 0u);
}

TEST_F(X11Backend, OtherKeysGiveKeyDownsAndReleasesOnlyWhenAskedFor) {
    {
        // This tap lives in a scope of its own, so that it is removed before the second one, with
        // a different mask, is installed.
        Tap tap;
        xdotool({"key", "Escape"});
        xdotool({"key", "38"});
        xdotool({"keydown", "108"});
        xdotool({"key", "38"});
        xdotool({"keyup", "108"});
        // Five events: Escape down, A down, right Alt down, A down with Alt's flags, right Alt up.
        // The three ordinary releases are outside the mask.
        ASSERT_TRUE(pumpUntil([] { return seen.size() >= 5; }));
        // Reaching five is not enough. The extra wait would let an unwanted key release arrive as
        // a sixth event before the exact count is checked.
        pumpFor(100ms);
        ASSERT_EQ(seen.size(), 5u);
        EXPECT_EQ(seen[0], (Seen{codes::keyDown, codes::escape, 0}));
        EXPECT_EQ(seen[1], (Seen{codes::keyDown, 0, 0}));
        EXPECT_EQ(seen[3], (Seen{codes::keyDown, 0, 0x40 | 0x80000}));
    }
    // Adds the bit for key releases to the mask, so a single Escape now gives two events, the
    // press and then the release.
    Tap withReleases(keyDownAndFlagsChanged | (1u << codes::keyUp));
    xdotool({"key", "Escape"});
    ASSERT_TRUE(pumpUntil([] { return seen.size() >= 2; }));
    EXPECT_EQ(seen[1], (Seen{codes::keyUp, codes::escape, 0}));
}

TEST_F(X11Backend, AHeldKeyRepeatsUntilReleased) {
    Tap tap;
    xdotool({"keydown", "38"});
    pumpFor(1500ms);
    xdotool({"keyup", "38"});
    // Lets repeats that were already under way arrive before the count is taken. The later
    // comparison then fails only if repeating goes on after the release.
    pumpFor(100ms);
    const auto count = seen.size();
    // The server's default: a repeat after 660 ms, then 25 a second.
    EXPECT_GE(count, 5u);
    for (const auto& event : seen) {
        EXPECT_EQ(event, (Seen{codes::keyDown, 0, 0}));
    }
    pumpFor(300ms);
    EXPECT_EQ(seen.size(), count);
}

TEST_F(X11Backend, TheHelpersOwnKeysAreNotSeenButOtherProgramsKeysAre) {
    Tap tap;
    xdotool({"keydown", "62"}); // a held modifier, released and pressed again around the paste
    ASSERT_TRUE(pumpUntil([] { return seen.size() == 1; }));
    postPaste();
    pumpFor(300ms);
    // The count stays at one although the paste releases and presses the held Shift and adds keys
    // of its own: the helper's own key events must not reach its own tap.
    EXPECT_EQ(seen.size(), 1u);
    xdotool({"keyup", "62"});
    xdotool({"key", "38"});
    ASSERT_TRUE(pumpUntil([] { return seen.size() == 3; }));
    // The user's later release is still reported, with flags 0. The paste's own release and press
    // of Shift have therefore not upset the tracked modifier state.
    EXPECT_EQ(seen[1], (Seen{codes::flagsChanged, 60, 0}));
    EXPECT_EQ(seen[2], (Seen{codes::keyDown, 0, 0}));
}

// ---- Workspace ------------------------------------------------------------------------------

TEST_F(X11Backend, FrontmostIsTheActiveWindowsApplication) {
    EXPECT_FALSE(desktop::frontmostApplication());
    // The window class serves as both name and bundle id. A GTK application id replaces the bundle
    // id only. With an empty class, the title becomes the name and there is no bundle id.
    const struct {
        std::vector<std::string> arguments;
        std::optional<std::string> name;
        std::optional<std::string> bundleId;
    } cases[] = {
        {{"--class", "Notes"}, "Notes", "Notes"},
        {{"--class", "Notes", "--gtk-id", "org.example.Notes"}, "Notes", "org.example.Notes"},
        {{"--class", "", "--title", "Untitled — Editor"}, "Untitled — Editor", std::nullopt},
    };
    for (const auto& c : cases) {
        auto arguments = c.arguments;
        arguments.push_back("--activate");
        auto target = x11test::startPasteTarget(arguments);
        ASSERT_TRUE(target);
        const auto application = desktop::frontmostApplication();
        ASSERT_TRUE(application);
        EXPECT_EQ(application->localizedName, c.name);
        EXPECT_EQ(application->bundleIdentifier, c.bundleId);
    }
    // The last one has gone, but _NET_ACTIVE_WINDOW still names its window.
    pumpFor(100ms);
    EXPECT_FALSE(desktop::frontmostApplication());
}

// ---- The paste keystroke --------------------------------------------------------------------

// The key the paste's "v" is pressed on: the lowest that types it in the current group, on a
// map asked for anew, else the V key.
TEST_F(X11Backend, TheKeyThatTypesVFollowsTheLayoutAndItsGroup) {
    // Keycodes are evdev plus 8: V is 47 + 8 = 55, and the period key, which types v on Dvorak, is
    // 52 + 8 = 60. The last two rows load the same two-group map and differ only in the active
    // group, so an answer that ignored the group would fail one of them.
    const struct {
        std::vector<std::string> setxkbmap;
        int group;
        KeyCode keycode; // on Xvfb's evdev keymap
    } cases[] = {
        {{"-layout", "us"}, 0, 55},
        {{"-layout", "us", "-variant", "dvorak"}, 0, 60}, // on the period key
        {{"-layout", "fr"}, 0, 55},
        {{"-layout", "ru"}, 0, 55}, // no key types it: the V key
        {{"-layout", "us,us", "-variant", ",dvorak"}, 0, 55},
        {{"-layout", "us,us", "-variant", ",dvorak"}, 1, 60},
    };
    Display* display = XOpenDisplay(nullptr);
    ASSERT_NE(display, nullptr);
    for (const auto& c : cases) {
        std::vector<std::string> argv = {"setxkbmap"};
        argv.insert(argv.end(), c.setxkbmap.begin(), c.setxkbmap.end());
        ASSERT_EQ(run(argv).status, 0);
        XkbLockGroup(display, XkbUseCoreKbd, static_cast<unsigned>(c.group));
        // The group is locked over the test's own connection while the backend asks over another.
        // The sync makes sure that the server has applied the change before the backend's question
        // arrives.
        XSync(display, False);
        // 47 is the evdev code of the V key, used when no key types the symbol. In the Russian
        // layout that gives X keycode 55.
        EXPECT_EQ(desktop::x11::keycodeTyping(desktop::x11::display(), XK_v, 47), c.keycode)
            << c.setxkbmap[1] << " group " << c.group;
    }
    XCloseDisplay(display);
}

// One call is one step of the change count, from the clear. The item is complete before it is
// written: the text, plus two marker types that carry no bytes and matter by their presence.
void writeText(const std::string& text) {
    auto* pasteboard = desktop::generalPasteboard();
    desktop::clearContents(pasteboard);
    auto item = desktop::createPasteboardItem();
    desktop::itemSetString(item, text, desktop::pasteboardTypeString());
    const auto empty = std::make_shared<const desktop::Bytes>();
    desktop::itemSetData(item, empty, "org.nspasteboard.TransientType");
    desktop::itemSetData(item, empty, "org.nspasteboard.AutoGeneratedType");
    desktop::writeObjects(pasteboard, {item});
}

// Pastes while the main loop serves the target's read, as the helper's event loop does.
std::optional<x11test::PasteTarget::Paste> pasteInto(x11test::PasteTarget& target) {
    postPaste();
    // The fixture gets the text from this process, through the main loop. Waiting for its report
    // on this thread without serving the loop would leave both sides waiting until the timeout.
    return pumpDuring([&] { return target.nextPaste(); });
}

// The two kinds of keyboard a user's modifier can be held on: XTest's own (where xdotool and
// the helper press keys) and another one attached to the core keyboard, which on Xvfb is its
// own "Xvfb keyboard" and on a desktop the physical one. XTest can press keys on the latter too.
struct Keyboards {
    // Sorts the slave keyboards by name. Both pointers stay null when there is no display or no
    // matching device, so a test has to assert on the ones it needs.
    Keyboards() : display(XOpenDisplay(nullptr)) {
        if (display == nullptr) {
            return;
        }
        int count = 0;
        XIDeviceInfo* devices = XIQueryDevice(display, XIAllDevices, &count);
        for (int i = 0; i < count; ++i) {
            if (devices[i].use != XISlaveKeyboard) {
                continue;
            }
            // A reference to the pointer to be filled. The first device of each kind is kept, and
            // further ones are not opened.
            XDevice*& slot = std::strstr(devices[i].name, "XTEST") ? xtest : other;
            if (slot == nullptr) {
                slot = XOpenDevice(display, static_cast<XID>(devices[i].deviceid));
            }
        }
        XIFreeDeviceInfo(devices);
    }
    ~Keyboards() {
        // Devices are closed before the display, because closing them goes over its connection.
        for (XDevice* device : {xtest, other}) {
            if (device != nullptr) {
                XCloseDevice(display, device);
            }
        }
        if (display != nullptr) {
            XCloseDisplay(display);
        }
    }
    void key(XDevice* device, unsigned keycode, bool press) {
        XTestFakeDeviceKeyEvent(display, device, keycode, press ? True : False, nullptr, 0,
                                CurrentTime);
        // The event has to be processed by the server before the next step, which often acts over
        // another connection, such as the backend's or the fixture's.
        XSync(display, False);
    }
    // The keys down on one keyboard's own record.
    std::vector<unsigned> down(XDevice* device) {
        std::vector<unsigned> keys;
        XDeviceState* state = XQueryDeviceState(display, device);
        auto* item = state != nullptr ? state->data : nullptr;
        for (int i = 0; state != nullptr && i < state->num_classes; ++i) {
            if (item->c_class == KeyClass) {
                const auto* keyState = reinterpret_cast<XKeyState*>(item);
                // X keycodes start at 8, and the record has one bit for each. Keycode 55 is bit 7
                // of byte 6, as 55 / 8 = 6 and 55 % 8 = 7.
                for (unsigned k = 8; k < 256; ++k) {
                    if (keyState->keys[k / 8] & (1 << (k % 8))) {
                        keys.push_back(k);
                    }
                }
            }
            // The class records differ in size, so each one gives the length in bytes to the next.
            // The step is made on a char pointer for that reason.
            item = reinterpret_cast<XInputClass*>(reinterpret_cast<char*>(item) + item->length);
        }
        if (state != nullptr) {
            XFreeDeviceState(state);
        }
        return keys;
    }
    // The state of the core keyboard, which combines the keyboards attached to it, in contrast to
    // the record of a single device that down() reads.
    unsigned coreModifiers() {
        XkbStateRec state;
        XkbGetState(display, XkbUseCoreKbd, &state);
        return state.mods;
    }
    Display* display;
    XDevice* xtest = nullptr;
    XDevice* other = nullptr;
};

TEST_F(X11Backend, ThePasteCarriesExactlyItsModifiersAndLeavesNoKeyDown) {
    Keyboards keyboards;
    ASSERT_TRUE(keyboards.xtest && keyboards.other) << "Xvfb offers two keyboards";
    // The window class decides the keystroke: Control+V by default, Control+Shift+V for one
    // terminal, and Shift with keycode 118 for XTerm, which reads PRIMARY instead of CLIPBOARD.
    // The state is compared exactly, so the user's held Alt or Shift must not leak into it.
    const struct {
        const char* className;
        const char* selection;
        unsigned state;
        unsigned keycode; // on Xvfb's evdev keymap
    } targets[] = {
        {"PasteTarget", "CLIPBOARD", ControlMask, 55},
        {"Lxterminal", "CLIPBOARD", ControlMask | ShiftMask, 55},
        {"XTerm", "PRIMARY", ShiftMask, 118},
    };
    // Both keyboards are tried because they keep separate records. A modifier held on one cannot
    // be lifted by a release sent through the other.
    for (XDevice* holder : {keyboards.xtest, keyboards.other}) {
        const char* holderName =
            holder == keyboards.xtest ? "XTest's keyboard" : "another keyboard";
        for (const auto& c : targets) {
            SCOPED_TRACE(std::string(c.className) + ", modifiers held on " + holderName);
            auto target = x11test::startPasteTarget({"--class", c.className, "--activate"});
            ASSERT_TRUE(target);
            writeText("pasted");
            keyboards.key(holder, 62, true); // right Shift
            keyboards.key(holder, 64, true); // left Alt
            const auto paste = pasteInto(*target);
            ASSERT_TRUE(paste);
            EXPECT_EQ(paste->state, c.state);
            EXPECT_EQ(paste->keycode, c.keycode);
            EXPECT_EQ(paste->selection, c.selection);
            EXPECT_EQ(paste->text, "pasted");
            pumpFor(400ms); // the paste's keys come up after their hold
            // Once the user has let go, no keyboard holds a key any more.
            keyboards.key(holder, 62, false);
            keyboards.key(holder, 64, false);
            // Both records are checked, and not just the combined state. A key put back on the
            // wrong keyboard would stay down there after the user's release on the other one.
            EXPECT_EQ(keyboards.down(keyboards.xtest), std::vector<unsigned>());
            EXPECT_EQ(keyboards.down(keyboards.other), std::vector<unsigned>());
            EXPECT_EQ(keyboards.coreModifiers(), 0u);
            // Shift pressed anew through XTest counts: a key left down there would swallow it.
            keyboards.key(keyboards.xtest, 50, true);
            EXPECT_EQ(keyboards.coreModifiers(), unsigned(ShiftMask));
            keyboards.key(keyboards.xtest, 50, false);
            pumpFor(100ms); // the primary goes back before the next round lends it again
            target->process.reset();
        }
    }
}

// The paste keystroke is held like a real key: its keys are still down once the target has
// fetched the text, and work waiting for that read (the restore, the next insertion) runs only
// once they are up, without the main loop being held up meanwhile.
TEST_F(X11Backend, ThePasteKeysComeUpAfterAHoldAndReadWaitersAfterThem) {
    Keyboards keyboards;
    ASSERT_TRUE(keyboards.xtest) << "Xvfb offers XTest's keyboard";
    auto target = x11test::startPasteTarget({"--class", "PasteTarget", "--activate"});
    ASSERT_TRUE(target);
    writeText("held");
    const auto pasteboard = desktop::generalPasteboard();
    const auto start = std::chrono::steady_clock::now();
    postPaste();
    std::optional<std::vector<unsigned>> downAtRead;
    std::optional<std::chrono::steady_clock::duration> readAfter;
    // Registered right after the paste and before the loop runs, so the read cannot be missed. The
    // callback records which keys are down at the moment when waiting work would start.
    desktop::whenPasteboardRead(pasteboard, desktop::changeCount(pasteboard), 2.0, [&](bool) {
        downAtRead = keyboards.down(keyboards.xtest);
        readAfter = std::chrono::steady_clock::now() - start;
    });
    const auto paste = pumpDuring([&] { return target->nextPaste(); });
    ASSERT_TRUE(paste);
    EXPECT_EQ(paste->text, "held");
    // The target has the text; the key it was pasted with is still down, its Control came up
    // right after the press.
    EXPECT_EQ(keyboards.down(keyboards.xtest), (std::vector<unsigned>{55}));
    ASSERT_TRUE(pumpUntil([&] { return downAtRead.has_value(); }, 2s));
    EXPECT_EQ(*downAtRead, std::vector<unsigned>());
    // The lower bound shows that the keys were really held, and the upper bound that the callback
    // came from the read and not from its 2 second timeout.
    EXPECT_GE(*readAfter, 40ms);
    EXPECT_LT(*readAfter, 1s);
}

// What `xclip -o` prints for a selection, read while this thread serves the helper's loop.
std::optional<std::string> selectionText(const char* selection) {
    // A failing xclip, as when nobody owns the selection or the owner does not offer UTF8_STRING,
    // gives nullopt. The loop has to be served because the backend itself may be the owner being
    // asked.
    return pumpDuring([&]() -> std::optional<std::string> {
        auto result = run({"xclip", "-o", "-selection", selection, "-t", "UTF8_STRING"});
        if (result.status != 0) {
            return std::nullopt;
        }
        return result.output;
    });
}

TEST_F(X11Backend, AShiftInsertPasteLendsPrimaryAndGivesTheUsersBack) {
    // The case with nothing selected comes first. The xclip of the second case stays on as the
    // owner of PRIMARY, so in the other order there would be no empty selection to start from.
    for (const bool userHasPrimary : {false, true}) {
        SCOPED_TRACE(userHasPrimary ? "the user has selected text" : "nothing selected");
        if (userHasPrimary) {
            run({"xclip", "-i", "-selection", "primary", "-t", "UTF8_STRING"},
                "selected by the user", 10s, false);
            // xclip takes the selection a moment after it is started. The paste must not begin
            // earlier, or there would be nothing of the user's to give back.
            ASSERT_TRUE(
                pumpUntil([] { return selectionText("primary") == "selected by the user"; }));
        }
        auto target = x11test::startPasteTarget({"--class", "URxvt", "--activate"});
        ASSERT_TRUE(target);
        writeText("dictated\nsecond line");
        const auto paste = pasteInto(*target);
        ASSERT_TRUE(paste);
        EXPECT_EQ(paste->selection, "PRIMARY");
        EXPECT_EQ(paste->text, "dictated\nsecond line");
        if (userHasPrimary) {
            EXPECT_TRUE(pumpUntil([] {
                return selectionText("primary") == "selected by the user";
            })) << "the user's selection is back";
        } else {
            Display* display = XOpenDisplay(nullptr);
            const Atom primary = XInternAtom(display, "PRIMARY", False);
            // Asks the server for the owner rather than reading text, since a failed read could
            // also mean an owner that refuses the request.
            EXPECT_TRUE(pumpUntil([&] { return XGetSelectionOwner(display, primary) == None; }))
                << "nothing is left selected";
            XCloseDisplay(display);
        }
        // Only PRIMARY is lent and given back. The dictated text has to stay on the clipboard
        // itself.
        EXPECT_EQ(selectionText("clipboard"), "dictated\nsecond line");
    }
}

// The selection's owner, by the window that holds it; None for nobody.
Window primaryOwner() {
    // A short-lived connection of its own keeps this usable anywhere, also inside a main loop
    // callback. Window ids hold for the whole server, so values from separate calls can be
    // compared.
    Display* display = XOpenDisplay(nullptr);
    const Window owner = XGetSelectionOwner(display, XInternAtom(display, "PRIMARY", False));
    XCloseDisplay(display);
    return owner;
}

// A terminal paste with no copy of the user's PRIMARY at hand (it changed since the snapshot, or
// there was none): the paste reads it first, off the main thread, which serves other work
// meanwhile, and its keys go out once the selection is saved or given up, into the window that
// had the focus only.
TEST_F(X11Backend, AShiftInsertPasteReadsASlowPrimaryWithoutHoldingUpTheMainThread) {
    // The delay decides whether the user's selection can be saved: with 300 ms it comes back, with
    // 700 ms it is given up but the paste still happens. In the third row saving succeeds but the
    // focus has moved, so no keys are sent.
    const struct {
        const char* name;
        const char* delayMs; // the owner's answer to each request
        bool focusMoves;     // another window is activated while the paste waits
        bool pasted;
        bool selectionBack;
    } cases[] = {
        {"an owner that answers within the bounds", "300", false, true, true},
        {"an owner too slow to save: the paste goes on", "700", false, true, false},
        {"the focus moves meanwhile: nothing is pasted", "300", true, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ChildProcess owner({OWNER_FIXTURE, "--delay-ms", c.delayMs,
                            "PRIMARY/UTF8_STRING=" + hex("selected by the user")});
        const auto ready = owner.readLine(10s);
        ASSERT_TRUE(ready && ready->find("ready") != std::string::npos);
        // Recorded before the paste, so that later checks can tell the user's owner from the
        // backend lending PRIMARY.
        const Window userOwner = primaryOwner();
        auto terminal = x11test::startPasteTarget({"--class", "URxvt", "--activate"});
        ASSERT_TRUE(terminal);
        writeText("dictated");

        auto* pasteboard = desktop::generalPasteboard();
        postPaste();
        // Returned before the owner could answer: PRIMARY is not lent yet.
        EXPECT_EQ(primaryOwner(), userOwner);
        std::optional<Window> ownerWhileWaiting;
        // Runs on the main loop as soon as it is served. Had the paste held up that loop until the
        // selection was read, this would run after the lending began and see another owner.
        desktop::dispatchMain([&] { ownerWhileWaiting = primaryOwner(); });
        std::optional<bool> read;
        desktop::whenPasteboardRead(pasteboard, desktop::changeCount(pasteboard), 3.0,
                                    [&](bool wasRead) { read = wasRead; });
        std::unique_ptr<x11test::PasteTarget> other;
        if (c.focusMoves) {
            other = x11test::startPasteTarget({"--class", "Notes", "--activate"});
            ASSERT_TRUE(other);
        }
        // Where no paste is expected, the timeout has to run out in full, so it is kept short. At
        // 1500 ms it is still well beyond the owner's 300 ms delay.
        const auto paste = pumpDuring([&] { return terminal->nextPaste(c.pasted ? 10s : 1500ms); });
        EXPECT_EQ(ownerWhileWaiting, userOwner) << "the main loop ran while PRIMARY was read";
        ASSERT_EQ(paste.has_value(), c.pasted);
        if (c.pasted) {
            EXPECT_EQ(paste->selection, "PRIMARY");
            EXPECT_EQ(paste->text, "dictated");
        } else {
            // The newly focused window must not receive the text either. The keys are dropped, not
            // redirected.
            EXPECT_FALSE(pumpDuring([&] { return other->nextPaste(500ms); }));
        }
        // Work that waits for the read runs, after the paste went out or was given up.
        ASSERT_TRUE(pumpUntil([&] { return read.has_value(); }, 5s));
        // The waiting work runs in all three cases and learns which one it was: true after a
        // paste, false when the paste was given up.
        EXPECT_EQ(*read, c.pasted);
        if (c.selectionBack) {
            EXPECT_TRUE(pumpUntil([] {
                return selectionText("primary") == "selected by the user";
            })) << "the user's selection is back";
        } else {
            EXPECT_TRUE(pumpUntil([] { return primaryOwner() == None; }))
                << "a selection that could not be saved is not made up";
        }
        pumpFor(300ms); // the lending is over before the next round
    }
}

TEST_F(X11Backend, OnDvorakThePasteUsesTheKeyThatTypesV) {
    ASSERT_EQ(run({"setxkbmap", "-layout", "us", "-variant", "dvorak"}).status, 0);
    auto target = x11test::startPasteTarget({"--activate"});
    ASSERT_TRUE(target);
    writeText("dvorak");
    const auto paste = pasteInto(*target);
    ASSERT_TRUE(paste);
    // 60 is the period key, evdev 52 + 8. The same key is covered by the lookup test above; here
    // it goes through a real paste and the fixture reports it.
    EXPECT_EQ(paste->keycode, 60u); // the period key
    EXPECT_EQ(paste->text, "dvorak");
}

// ---- The pasteboard -------------------------------------------------------------------------

TEST_F(X11Backend, WrittenTextIsServedUnderEveryTextTargetAndMarked) {
    writeText("Grüße, naïve café");
    // STRING is Latin-1, so ü is the single byte FC and ß is DF. Its literal is split because the
    // hex escape would otherwise take in the e that follows. The last four rows are hints and
    // markers rather than text; the two nspasteboard ones are served with no bytes.
    const struct {
        const char* target;
        std::string expected;
    } cases[] = {
        {"UTF8_STRING", "Grüße, naïve café"},
        {"text/plain;charset=utf-8", "Grüße, naïve café"},
        {"STRING", "Gr\xFC\xDF"
                   "e, na\xEFve caf\xE9"},
        {"x-kde-passwordManagerHint", "secret"},
        {"application/x-copyq-hidden", "1"},
        {"org.nspasteboard.TransientType", ""},
        {"org.nspasteboard.AutoGeneratedType", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(pumpDuring([&] { return x11test::clipboardText(c.target); }), c.expected)
            << c.target;
    }
}

// A MULTIPLE request as an ICCCM client makes it: several targets at once, each into its own
// property; a target that is not offered comes back as None in the pair list.
struct MultipleResult {
    // True only if the reply names the pair list's property. A refusal carries None there and
    // leaves this false, as does no reply at all.
    bool answered = false;
    std::string text;
    std::vector<long> pairs;
};
// Meant to run on a worker thread: it has a connection of its own and blocks for up to 5 seconds
// while the main loop produces the answer.
MultipleResult requestMultiple() {
    MultipleResult result;
    Display* display = XOpenDisplay(nullptr);
    const Window window =
        XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 1, 1, 0, 0, 0);
    const Atom textProperty = XInternAtom(display, "TEXT_PROPERTY", False);
    const Atom missingProperty = XInternAtom(display, "MISSING_PROPERTY", False);
    const Atom pairsProperty = XInternAtom(display, "PAIRS", False);
    // Targets and properties alternate. Xlib takes format 32 data as an array of long, even where
    // long has 64 bits, so the atoms are not stored as 32-bit values.
    const long pairs[] = {static_cast<long>(XInternAtom(display, "UTF8_STRING", False)),
                          static_cast<long>(textProperty),
                          static_cast<long>(XInternAtom(display, "image/none", False)),
                          static_cast<long>(missingProperty)};
    // The list has to be on the window before the conversion is asked for, because the owner reads
    // it from there to learn what is wanted.
    XChangeProperty(display, window, pairsProperty, XInternAtom(display, "ATOM_PAIR", False), 32,
                    PropModeReplace, reinterpret_cast<const unsigned char*>(pairs), 4);
    XConvertSelection(display, XInternAtom(display, "CLIPBOARD", False),
                      XInternAtom(display, "MULTIPLE", False), pairsProperty, window, CurrentTime);
    XFlush(display);
    XEvent event;
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < deadline) {
        // Polled and not waited for with a blocking call, so that an owner that does not answer
        // ends in a failed test instead of a hang.
        if (XCheckTypedWindowEvent(display, window, SelectionNotify, &event)) {
            result.answered = event.xselection.property == pairsProperty;
            break;
        }
        std::this_thread::sleep_for(2ms);
    }
    auto read = [&](Atom property) {
        Atom type = None;
        int format = 0;
        unsigned long count = 0;
        unsigned long after = 0;
        unsigned char* data = nullptr;
        // The length is counted in units of 4 bytes, so 1 << 20 allows 4 MiB. The property is not
        // deleted by reading it.
        XGetWindowProperty(display, window, property, 0, 1 << 20, False, AnyPropertyType, &type,
                           &format, &count, &after, &data);
        std::pair<int, std::vector<unsigned char>> value{format, {}};
        if (data != nullptr) {
            // Format 32 comes back as longs: four entries are 32 bytes where long has 8. For a
            // missing property the count is 0 and nothing is copied.
            const std::size_t size = format == 32 ? count * sizeof(long) : count * (format / 8);
            value.second.assign(data, data + size);
            XFree(data);
        }
        return value;
    };
    const auto text = read(textProperty);
    result.text.assign(text.second.begin(), text.second.end());
    const auto list = read(pairsProperty);
    for (std::size_t i = 0; i + sizeof(long) <= list.second.size(); i += sizeof(long)) {
        long value = 0;
        std::memcpy(&value, list.second.data() + i, sizeof(long));
        result.pairs.push_back(value);
    }
    XCloseDisplay(display);
    return result;
}

TEST_F(X11Backend, AMultipleRequestGetsEveryOfferedTargetAndNoneForTheRest) {
    writeText("several at once");
    const auto result = pumpDuring(requestMultiple);
    EXPECT_TRUE(result.answered);
    EXPECT_EQ(result.text, "several at once");
    ASSERT_EQ(result.pairs.size(), 4u);
    // Indices 1 and 3 are the property halves of the two pairs. The owner keeps the name of one it
    // filled and puts None, which is 0, for one it could not.
    EXPECT_NE(result.pairs[1], 0) << "the text's property stays named";
    EXPECT_EQ(result.pairs[3], 0) << "a target that is not offered has None";
}

TEST_F(X11Backend, LargeContentsTravelByIncrBothWays) {
    // The text is made of numbered lines, so a lost, repeated or swapped piece changes the result,
    // and its non-ASCII letters take several bytes that a piece may split.
    std::string large;
    for (int i = 0; large.size() < 300 * 1024; ++i) {
        large += "line " + std::to_string(i) + " — ünïcödé\n";
    }
    writeText(large);
    const auto result = pumpDuring([] { return x11test::clipboardText(); });
    // Compared inside EXPECT_TRUE, so that a failure prints the size and not 300 KB of text twice.
    EXPECT_TRUE(result == large) << "served " << (result ? result->size() : 0) << " bytes";

    // xclip sends data above its request size (about 1 MB here) by INCR.
    const std::string huge = large + large + large + large;
    x11test::copyWithXclip(huge);
    const auto items = readItems();
    ASSERT_TRUE(items);
    ASSERT_EQ(items->size(), 1u);
    EXPECT_TRUE(dataOf(items->front(), "UTF8_STRING") == huge);
}

TEST_F(X11Backend, ReadingTakesEveryTargetOfAnotherOwner) {
    // With no owner the read succeeds and is whole, with an empty list. That is a different
    // outcome from an owner that could not be read.
    EXPECT_EQ(readItems()->size(), 0u);
    x11test::copyWithXclip("<b>bold</b>", "text/html");
    const auto items = readItems();
    ASSERT_TRUE(items);
    ASSERT_EQ(items->size(), 1u);
    // The exact list matters: targets of the protocol itself, such as TARGETS, must not show up as
    // data of the item.
    EXPECT_EQ(desktop::itemTypes(items->front()), std::vector<std::string>{"text/html"});
    EXPECT_EQ(dataOf(items->front(), "text/html"), "<b>bold</b>");
}

TEST_F(X11Backend, AnOwnerThatNeverAnswersIsNotReadWhole) {
    // A stopped process keeps its connection and its ownership but answers nothing, so the server
    // still names it as owner. It is resumed after the read so that it can end normally.
    auto owner = x11test::startPasteTarget({"--own", "stuck"});
    ASSERT_TRUE(owner);
    ::kill(owner->process->pid(), SIGSTOP);
    const auto start = std::chrono::steady_clock::now();
    const auto contents = readContents();
    const auto waited = std::chrono::steady_clock::now() - start;
    ::kill(owner->process->pid(), SIGCONT);
    EXPECT_FALSE(contents.whole);
    // The read has to give up by itself, well before the 20 seconds for which readContents would
    // wait.
    EXPECT_LT(waited, 5s);
}

TEST_F(X11Backend, TheChangeCountFollowsOwnerChangesAndOwnWritesOnce) {
    auto* pasteboard = desktop::generalPasteboard();
    const auto start = desktop::changeCount(pasteboard);
    writeText("mine");
    // The count moves with the write itself, before the loop has run. The server's notice about
    // the helper's own ownership arrives later, during the next wait, and must not count a second
    // time.
    EXPECT_EQ(desktop::changeCount(pasteboard), start + 1);
    pumpFor(200ms);
    EXPECT_EQ(desktop::changeCount(pasteboard), start + 1);
    x11test::copyWithXclip("theirs");
    // Another owner is noticed only through the loop, so this change is waited for. Exactly one
    // more step is expected, and the later wait checks that it stays at that.
    EXPECT_TRUE(pumpUntil([&] { return desktop::changeCount(pasteboard) == start + 2; }));
    // The helper's contents are gone with its ownership.
    const auto items = readItems();
    ASSERT_EQ(items->size(), 1u);
    EXPECT_EQ(dataOf(items->front(), "UTF8_STRING"), "theirs");
    pumpFor(200ms);
    EXPECT_EQ(desktop::changeCount(pasteboard), start + 2);
}

TEST_F(X11Backend, ClearingAloneLeavesTheClipboardWithoutOwner) {
    writeText("transient");
    desktop::clearContents(desktop::generalPasteboard());
    pumpFor(100ms);
    // Clearing gives up the ownership instead of offering empty contents, so a client gets no
    // answer at all and not an empty text.
    EXPECT_FALSE(x11test::clipboardText());
    EXPECT_TRUE(readItems()->empty());
}

TEST_F(X11Backend, WhenReadWaitsForAnotherClientToFetchTheText) {
    auto* pasteboard = desktop::generalPasteboard();
    writeText("fetch me");
    bool ran = false;
    // Timeouts far beyond the waits below: only the read may run it.
    std::optional<bool> read;
    // The callback writes to locals that all three waits share. Each wait therefore has to finish
    // before the flag is reset for the next one.
    desktop::whenPasteboardRead(pasteboard, desktop::changeCount(pasteboard), 120.0,
                                [&](bool fetched) { ran = true, read = fetched; });
    EXPECT_TRUE(pumpDuring([] { return x11test::clipboardText("TARGETS"); }));
    pumpFor(100ms);
    EXPECT_FALSE(ran) << "asking for the targets is not reading the text";
    EXPECT_EQ(pumpDuring([] { return x11test::clipboardText(); }), "fetch me");
    EXPECT_TRUE(pumpUntil([&] { return ran; }));
    EXPECT_EQ(read, true);

    // Nobody reads: the timeout runs it.
    writeText("nobody reads");
    ran = false;
    const auto start = std::chrono::steady_clock::now();
    desktop::whenPasteboardRead(pasteboard, desktop::changeCount(pasteboard), 0.3,
                                [&](bool fetched) { ran = true, read = fetched; });
    ASSERT_TRUE(pumpUntil([&] { return ran; }));
    // The bound is a little under the 300 ms timeout, to allow for timer rounding. It shows that
    // the callback did not run right away.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 250ms);
    EXPECT_EQ(read, false);

    // Contents that are no longer there need no waiting.
    ran = false;
    // One less than the present count stands for contents that were replaced. The 120 second
    // timeout is far beyond the 30 seconds waited here, so the callback can only have run without
    // waiting for it.
    desktop::whenPasteboardRead(pasteboard, desktop::changeCount(pasteboard) - 1, 120.0,
                                [&](bool fetched) { ran = true, read = fetched; });
    EXPECT_TRUE(pumpUntil([&] { return ran; }));
    EXPECT_EQ(read, false);
}

// ---- Restore fidelity ----------------------------------------------------------------------

// One target as an owner delivers it: its type, format and bytes (format 32 as 32-bit values).
struct Form {
    std::string target;
    std::string type;
    int format;
    std::string bytes;
    bool operator==(const Form&) const = default;
};

// Packs values at 4 bytes each in the machine's own byte order, without the padding that Xlib's
// long arrays have: {1, 0xFFFFFFFF, 7} gives 12 bytes.
std::string words32(std::initializer_list<std::uint32_t> values) {
    std::string bytes;
    for (const auto value : values) {
        bytes.append(reinterpret_cast<const char*>(&value), 4);
    }
    return bytes;
}

// The same for format 16 at 2 bytes each, so three values give 6 bytes.
std::string words16(std::initializer_list<std::uint16_t> values) {
    std::string bytes;
    for (const auto value : values) {
        bytes.append(reinterpret_cast<const char*>(&value), 2);
    }
    return bytes;
}

// Another client that owns the CLIPBOARD and serves `forms` exactly, on a connection and thread
// of its own, until it is destroyed.
class FormOwner {
public:
    // Ownership is taken and synced before the thread starts, so a reader can ask as soon as the
    // constructor returns. From then until the join only the thread uses the connection.
    explicit FormOwner(std::vector<Form> forms) : forms_(std::move(forms)) {
        display_ = XOpenDisplay(nullptr);
        window_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 1, 1, 0, 0, 0);
        XSetSelectionOwner(display_, XInternAtom(display_, "CLIPBOARD", False), window_,
                           CurrentTime);
        XSync(display_, False);
        thread_ = std::thread([this] { serve(); });
    }
    ~FormOwner() {
        // The flag ends the loop, the join makes sure the thread is done with the connection, and
        // only then is it closed. Closing it also destroys the window and with it the ownership.
        stop_ = true;
        thread_.join();
        XCloseDisplay(display_);
    }

private:
    void serve() {
        while (!stop_) {
            if (XPending(display_) == 0) {
                // Waits at most 10 ms at a time, so the stop flag is noticed soon even when no
                // requests come.
                pollfd descriptor{ConnectionNumber(display_), POLLIN, 0};
                ::poll(&descriptor, 1, 10);
                continue;
            }
            XEvent event;
            XNextEvent(display_, &event);
            if (event.type != SelectionRequest) {
                continue;
            }
            const auto& request = event.xselectionrequest;
            XSelectionEvent reply{};
            reply.type = SelectionNotify;
            reply.requestor = request.requestor;
            reply.selection = request.selection;
            reply.target = request.target;
            reply.time = request.time;
            // Stays None, which means refusal, unless one of the branches below has written the
            // data and put in the property.
            reply.property = None;
            if (request.target == XInternAtom(display_, "TARGETS", False)) {
                // The list names TARGETS itself first and then the forms in their order.
                std::vector<long> targets = {static_cast<long>(request.target)};
                for (const auto& form : forms_) {
                    targets.push_back(
                        static_cast<long>(XInternAtom(display_, form.target.c_str(), False)));
                }
                XChangeProperty(display_, request.requestor, request.property, XA_ATOM, 32,
                                PropModeReplace, reinterpret_cast<unsigned char*>(targets.data()),
                                static_cast<int>(targets.size()));
                reply.property = request.property;
            }
            for (const auto& form : forms_) {
                if (request.target != XInternAtom(display_, form.target.c_str(), False)) {
                    continue;
                }
                const Atom type = XInternAtom(display_, form.type.c_str(), False);
                if (form.format == 32) {
                    // Xlib wants longs for format 32, so the packed 4-byte values are widened one
                    // by one. Reading them through an unsigned 32-bit value keeps 0xFFFFFFFF from
                    // being taken as negative.
                    std::vector<long> values(form.bytes.size() / 4);
                    for (std::size_t i = 0; i < values.size(); ++i) {
                        std::uint32_t value = 0;
                        std::memcpy(&value, form.bytes.data() + i * 4, 4);
                        values[i] = value;
                    }
                    XChangeProperty(display_, request.requestor, request.property, type, 32,
                                    PropModeReplace,
                                    reinterpret_cast<unsigned char*>(values.data()),
                                    static_cast<int>(values.size()));
                } else {
                    // The size is given in elements, not bytes: 6 bytes of format 16 are 3
                    // elements.
                    XChangeProperty(display_, request.requestor, request.property, type,
                                    form.format, PropModeReplace,
                                    reinterpret_cast<const unsigned char*>(form.bytes.data()),
                                    static_cast<int>(form.bytes.size() / (form.format / 8)));
                }
                reply.property = request.property;
            }
            XEvent notify{};
            notify.xselection = reply;
            XSendEvent(display_, request.requestor, False, NoEventMask, &notify);
            XFlush(display_);
        }
    }

    std::vector<Form> forms_;
    Display* display_ = nullptr;
    Window window_ = 0;
    std::atomic<bool> stop_ = false;
    std::thread thread_;
};

// What the CLIPBOARD owner delivers for each of `targets`, read as any client would.
std::vector<Form> readForms(const std::vector<std::string>& targets) {
    Display* display = XOpenDisplay(nullptr);
    const Window window =
        XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 1, 1, 0, 0, 0);
    const Atom property = XInternAtom(display, "FORM", False);
    std::vector<Form> forms;
    for (const auto& target : targets) {
        XConvertSelection(display, XInternAtom(display, "CLIPBOARD", False),
                          XInternAtom(display, target.c_str(), False), property, window,
                          CurrentTime);
        XFlush(display);
        XEvent event;
        const auto deadline = std::chrono::steady_clock::now() + 3s;
        bool answered = false;
        while (std::chrono::steady_clock::now() < deadline) {
            if (XCheckTypedWindowEvent(display, window, SelectionNotify, &event)) {
                answered = event.xselection.property != None;
                break;
            }
            std::this_thread::sleep_for(1ms);
        }
        Form form{target, "", 0, ""};
        Atom type = None;
        unsigned long count = 0;
        unsigned long after = 0;
        unsigned char* data = nullptr;
        // Reading also deletes the property, since all targets use the same one and the next
        // answer should start from nothing.
        if (answered &&
            XGetWindowProperty(display, window, property, 0, 1 << 20, True, AnyPropertyType, &type,
                               &form.format, &count, &after, &data) == Success) {
            if (char* name = type != None ? XGetAtomName(display, type) : nullptr) {
                form.type = name;
                XFree(name);
            }
            for (unsigned long i = 0; data != nullptr && i < count; ++i) {
                if (form.format == 32) {
                    // Format 32 arrives as longs, possibly sign-extended. Narrowing to 32 bits
                    // gives the same packed form as the expected bytes, 0xFFFFFFFF included.
                    form.bytes +=
                        words32({static_cast<std::uint32_t>(reinterpret_cast<long*>(data)[i])});
                } else {
                    form.bytes.append(reinterpret_cast<const char*>(data) + i * (form.format / 8),
                                      form.format / 8);
                }
            }
        }
        // An empty property can still come with an allocated buffer, so freeing depends on the
        // pointer and not on the count.
        if (data != nullptr) {
            XFree(data);
        }
        forms.push_back(form);
    }
    XCloseDisplay(display);
    return forms;
}

std::vector<std::string> targetsOf(const std::vector<Form>& forms) {
    std::vector<std::string> targets;
    for (const auto& form : forms) {
        targets.push_back(form.target);
    }
    return targets;
}

TEST_F(X11Backend, ARestoreServesEveryTargetWithItsTypeFormatAndBytes) {
    // Each form can catch a different loss: bytes that are not UTF-8, a type that differs from the
    // target, values with all bits set, a format of 16, and no bytes at all. The HTML is given its
    // length, 8 + 1 + 4 = 13, because the zero byte inside would otherwise end it.
    const std::vector<Form> forms = {
        {"UTF8_STRING", "UTF8_STRING", 8,
         "Gr\xC3\xBC\xC3\x9F"
         "e"},
        {"TEXT", "STRING", 8,
         "Gr\xFC\xDF"
         "e"},
        {"text/html", "text/html", 8, std::string("<b>x</b>\0tail", 13)},
        {"x-test/atoms", "ATOM", 32, words32({XA_PRIMARY, XA_STRING})},
        {"x-test/numbers", "INTEGER", 32, words32({1, 0xFFFFFFFFu, 7})},
        {"x-test/pairs", "x-test/pair-type", 16, words16({1, 0xFFFF, 3})},
        {"x-test/empty", "x-test/empty", 8, ""},
    };
    auto owner = std::make_unique<FormOwner>(forms);
    // Reads the fixture first with the same reader. If this holds, a mismatch after the restore
    // comes from the snapshot or the restore.
    ASSERT_EQ(pumpDuring([&] { return readForms(targetsOf(forms)); }), forms) << "the fixture";

    auto* pasteboard = desktop::generalPasteboard();
    std::optional<PasteboardSnapshot> snapshot;
    snapshotPasteboard(
        pasteboard, [&](std::optional<PasteboardSnapshot> taken) { snapshot = std::move(taken); });
    // The snapshot is delivered through the loop and has to be complete before the next write
    // takes the clipboard from its owner.
    ASSERT_TRUE(pumpUntil([&] { return snapshot.has_value(); }));
    writeText("dictated");
    // The original owner is gone before the restore, so what is read afterwards can only come from
    // the snapshot.
    owner.reset();
    restorePasteboard(pasteboard, *snapshot);

    EXPECT_EQ(pumpDuring([&] { return readForms(targetsOf(forms)); }), forms);
    // The extra text targets and the password-manager hint went with the dictated text only.
    std::vector<std::string> expected = {"TARGETS", "TIMESTAMP", "MULTIPLE", "SAVE_TARGETS"};
    const auto listed = targetsOf(forms);
    expected.insert(expected.end(), listed.begin(), listed.end());
    // Both lists are sorted, because only the set of targets is checked and not the order in which
    // they are offered.
    std::sort(expected.begin(), expected.end());
    auto offered = pumpDuring([] { return x11test::clipboardText("TARGETS"); });
    ASSERT_TRUE(offered);
    std::vector<std::string> names;
    std::istringstream lines(*offered);
    for (std::string line; std::getline(lines, line);) {
        names.push_back(line);
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, expected);
}

} // namespace

// The backend starts helper processes of its own (the paste keys' guard, the keeper) as this
// executable again, as the helper starts them as itself: such a start runs as that process, not
// as the tests once more (whose pastes would start guards of their own, without end).
int main(int argc, char** argv) {
    // Has to come before GoogleTest reads the arguments. An ordinary start gives no status here
    // and goes on to the tests; a helper start returns its own exit status.
    if (const auto status = desktop::runBackendProcess()) {
        return *status;
    }
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
