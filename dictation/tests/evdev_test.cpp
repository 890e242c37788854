// The evdev key reader without a compositor: recorded input_event streams through the
// translation into the core's events, the record reader, and the device set over a directory of
// its own with permission refused and devices coming and going.
#include "../event_codes.h"
#include "../linux/key_translator.h"
#include "../wayland/evdev_keys.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace {

using desktop::linux_backend::KeyEvent;
using desktop::linux_backend::KeyTranslator;
using desktop::wayland::KeyboardSet;
using desktop::wayland::RecordReader;

constexpr std::uint32_t down = codes::keyDown;
constexpr std::uint32_t up = codes::keyUp;
constexpr std::uint32_t flags = codes::flagsChanged;

// Device-dependent and device-independent bits of the modifiers used below.
constexpr std::uint64_t rightOption = 0x40 | 0x80000;
constexpr std::uint64_t leftOption = 0x20 | 0x80000;
constexpr std::uint64_t rightCommand = 0x10 | 0x100000;
constexpr std::uint64_t rightControl = 0x2000 | 0x40000;
constexpr std::uint64_t rightShift = 0x4 | 0x20000;
constexpr std::uint64_t fn = 0x800000;

input_event record(std::uint16_t type, std::uint16_t code, std::int32_t value) {
    input_event event{};
    event.type = type;
    event.code = code;
    event.value = value;
    return event;
}

// One key as a USB keyboard reports it: the scan code, the key, the end of the frame.
std::vector<input_event> keyFrame(std::uint16_t code, std::int32_t value) {
    return {record(EV_MSC, MSC_SCAN, 0x700e6), record(EV_KEY, code, value),
            record(EV_SYN, SYN_REPORT, 0)};
}

struct Step {
    int device;
    std::uint16_t code;
    std::int32_t value; // 0 release, 1 press, 2 auto-repeat
};

struct StreamCase {
    const char* name;
    std::vector<Step> steps;
    std::vector<KeyEvent> expected;
};

class Streams : public testing::TestWithParam<StreamCase> {};

TEST_P(Streams, BecomeTheCoreEvents) {
    KeyTranslator translator;
    std::vector<KeyEvent> out;
    for (const Step& step : GetParam().steps) {
        for (const auto& r : keyFrame(step.code, step.value)) {
            translator.feed(step.device, r, out);
        }
    }
    EXPECT_EQ(out, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    KeyTranslator, Streams,
    testing::Values(
        StreamCase{"RightHandModifiers",
                   {{0, KEY_RIGHTALT, 1},
                    {0, KEY_RIGHTALT, 0},
                    {0, KEY_RIGHTMETA, 1},
                    {0, KEY_RIGHTMETA, 0},
                    {0, KEY_RIGHTCTRL, 1},
                    {0, KEY_RIGHTCTRL, 0},
                    {0, KEY_RIGHTSHIFT, 1},
                    {0, KEY_RIGHTSHIFT, 0}},
                   {{flags, 61, rightOption},
                    {flags, 61, 0},
                    {flags, 54, rightCommand},
                    {flags, 54, 0},
                    {flags, 62, rightControl},
                    {flags, 62, 0},
                    {flags, 60, rightShift},
                    {flags, 60, 0}}},
        StreamCase{
            "FunctionKey", {{0, KEY_FN, 1}, {0, KEY_FN, 0}}, {{flags, 63, fn}, {flags, 63, 0}}},
        // The left twin sets the shared bit and its own, never the right-hand one.
        StreamCase{"LeftTwin",
                   {{0, KEY_LEFTALT, 1}, {0, KEY_RIGHTALT, 1}, {0, KEY_LEFTALT, 0}},
                   {{flags, 58, leftOption},
                    {flags, 61, leftOption | rightOption},
                    {flags, 58, rightOption}}},
        // A held modifier repeats in the kernel; macOS reports it once.
        StreamCase{"ModifierRepeatIsNoEvent",
                   {{0, KEY_RIGHTALT, 1},
                    {0, KEY_RIGHTALT, 2},
                    {0, KEY_RIGHTALT, 2},
                    {0, KEY_RIGHTALT, 0}},
                   {{flags, 61, rightOption}, {flags, 61, 0}}},
        StreamCase{"ChordWithRepeat",
                   {{0, KEY_RIGHTALT, 1},
                    {0, KEY_A, 1},
                    {0, KEY_A, 2},
                    {0, KEY_A, 0},
                    {0, KEY_RIGHTALT, 0}},
                   {{flags, 61, rightOption},
                    {down, 0, rightOption},
                    {down, 0, rightOption},
                    {up, 0, rightOption},
                    {flags, 61, 0}}},
        StreamCase{"Escape", {{0, KEY_ESC, 1}, {0, KEY_ESC, 0}}, {{down, 53, 0}, {up, 53, 0}}},
        // A key without a macOS counterpart is still a key, never Escape.
        StreamCase{"UnmappedKey", {{0, KEY_PROG1, 1}}, {{down, 0xFFFF, 0}}},
        // Mouse buttons share EV_KEY on combined devices; they are no keys.
        StreamCase{"MouseButtonIgnored", {{0, BTN_LEFT, 1}, {0, BTN_LEFT, 0}}, {}},
        // The same modifier on two keyboards: its bits stay until both have let go.
        StreamCase{"TwoKeyboards",
                   {{0, KEY_RIGHTSHIFT, 1},
                    {1, KEY_RIGHTSHIFT, 1},
                    {0, KEY_RIGHTSHIFT, 0},
                    {1, KEY_RIGHTSHIFT, 0}},
                   {{flags, 60, rightShift}, {flags, 60, 0}}},
        StreamCase{"CapsLockToggles",
                   {{0, KEY_CAPSLOCK, 1},
                    {0, KEY_CAPSLOCK, 0},
                    {0, KEY_A, 1},
                    {0, KEY_CAPSLOCK, 1},
                    {0, KEY_CAPSLOCK, 0}},
                   {{flags, 57, 0x10000}, {down, 0, 0x10000}, {flags, 57, 0}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(KeyTranslator, LostRecordsAreMadeUpFromTheDeviceState) {
    KeyTranslator translator;
    std::vector<KeyEvent> out;
    for (const auto& r : keyFrame(KEY_RIGHTALT, 1)) {
        translator.feed(3, r, out);
    }
    // The kernel's buffer ran over: the release of right Alt and a press of fn were lost, and
    // what came before the next frame's end is incomplete.
    std::vector<unsigned> heldNow{KEY_FN};
    int asked = 0;
    const auto held = [&]() -> std::optional<std::vector<unsigned>> {
        ++asked;
        return heldNow;
    };
    translator.feed(3, record(EV_SYN, SYN_DROPPED, 0), out, held);
    translator.feed(3, record(EV_KEY, KEY_B, 1), out, held);
    translator.feed(3, record(EV_SYN, SYN_REPORT, 0), out, held);
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(out,
              (std::vector<KeyEvent>{{flags, 61, rightOption}, {flags, 61, 0}, {flags, 63, fn}}));
    // Without an answer every key counts as released, so a held trigger cannot stay down.
    out.clear();
    translator.feed(3, record(EV_SYN, SYN_DROPPED, 0), out);
    translator.feed(3, record(EV_SYN, SYN_REPORT, 0), out);
    EXPECT_EQ(out, (std::vector<KeyEvent>{{flags, 63, 0}}));
}

TEST(KeyTranslator, AKeyboardThatGoesAwayReleasesItsKeys) {
    KeyTranslator translator;
    std::vector<KeyEvent> out;
    translator.setHeld(1, {KEY_RIGHTCTRL, KEY_A}); // only modifiers count as held at open
    for (const auto& r : keyFrame(KEY_RIGHTMETA, 1)) {
        translator.feed(1, r, out);
    }
    EXPECT_EQ(out.back(), (KeyEvent{flags, 54, rightControl | rightCommand}));
    out.clear();
    translator.removeDevice(1, out);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out.back().flags, 0u);
    EXPECT_EQ(translator.flags(), 0u);
}

TEST(RecordReader, RecordsCutAcrossReadsComeOutWhole) {
    const std::vector<input_event> frame = keyFrame(KEY_RIGHTALT, 1);
    const auto* bytes = reinterpret_cast<const char*>(frame.data());
    const std::size_t size = frame.size() * sizeof(input_event);
    RecordReader reader;
    std::vector<input_event> out;
    reader.append(bytes, 5, out);
    EXPECT_TRUE(out.empty());
    reader.append(bytes + 5, sizeof(input_event) + 3, out);
    ASSERT_EQ(out.size(), 1u);
    reader.append(bytes + 5 + sizeof(input_event) + 3, size - 5 - sizeof(input_event) - 3, out);
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[1].code, KEY_RIGHTALT);
    EXPECT_EQ(out[1].value, 1);
}

// A directory of device files whose behaviour a table gives: the descriptors are fake numbers.
class DeviceDirectory : public testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/evdev-test.XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        directory = pattern;
    }
    void TearDown() override { std::filesystem::remove_all(directory); }

    enum class Kind { keyboard, mouse, refused, busy };
    void add(const std::string& name, Kind kind) {
        std::ofstream(directory + "/" + name).put('\0');
        kinds[directory + "/" + name] = kind;
    }
    void remove(const std::string& name) { std::filesystem::remove(directory + "/" + name); }

    desktop::wayland::InputDevices devices() {
        desktop::wayland::InputDevices seam;
        seam.directory = directory;
        seam.open = [this](const std::string& path) {
            ++opens[path];
            switch (kinds.at(path)) {
            case Kind::refused:
                return -EACCES;
            case Kind::busy:
                return -EBUSY;
            default:
                fds[next] = path;
                return next++;
            }
        };
        seam.isKeyboard = [this](int fd) { return kinds.at(fds.at(fd)) == Kind::keyboard; };
        seam.heldKeys = [](int) { return std::vector<unsigned>{}; };
        seam.close = [this](int fd) { closed.push_back(fd); };
        return seam;
    }

    std::string directory;
    std::map<std::string, Kind> kinds;
    std::map<int, std::string> fds;
    std::map<std::string, int> opens;
    std::vector<int> closed;
    int next = 100;
};

TEST_F(DeviceDirectory, OpensKeyboardsOnlyAndFollowsHotPlug) {
    add("event0", Kind::keyboard);
    add("event1", Kind::mouse);
    add("mouse0", Kind::mouse); // not an event device: never opened
    KeyboardSet set(devices());
    auto scan = set.rescan();
    EXPECT_TRUE(set.canWatch());
    EXPECT_EQ(set.keyboards(), 1u);
    ASSERT_EQ(scan.opened.size(), 1u);
    EXPECT_EQ(fds.at(scan.opened[0]), directory + "/event0");
    EXPECT_EQ(closed, std::vector<int>{101}); // the mouse, looked at once
    EXPECT_EQ(opens.count(directory + "/mouse0"), 0u);

    add("event2", Kind::keyboard);
    scan = set.rescan();
    EXPECT_EQ(scan.opened.size(), 1u);
    EXPECT_EQ(opens.at(directory + "/event1"), 1); // known not to be a keyboard
    EXPECT_EQ(opens.at(directory + "/event0"), 1); // already open
    EXPECT_EQ(set.keyboards(), 2u);

    remove("event0");
    scan = set.rescan();
    EXPECT_TRUE(scan.opened.empty());
    EXPECT_EQ(scan.vanished, std::vector<int>{100});
    EXPECT_EQ(set.keyboards(), 1u);
}

TEST_F(DeviceDirectory, WatchingNeedsReadAccess) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, Kind>> files;
        bool canWatch;
    };
    const Case cases[] = {
        {"every device refused", {{"event0", Kind::refused}, {"event1", Kind::refused}}, false},
        {"one keyboard readable", {{"event0", Kind::refused}, {"event1", Kind::keyboard}}, true},
        {"only a mouse readable", {{"event0", Kind::refused}, {"event1", Kind::mouse}}, false},
        {"no device yet", {}, true},
        {"busy, not refused", {{"event0", Kind::busy}}, true},
    };
    for (const auto& c : cases) {
        std::filesystem::remove_all(directory);
        std::filesystem::create_directory(directory);
        kinds.clear();
        for (const auto& [name, kind] : c.files) {
            add(name, kind);
        }
        KeyboardSet set(devices());
        set.rescan();
        EXPECT_EQ(set.canWatch(), c.canWatch) << c.name;
    }
}

TEST_F(DeviceDirectory, PermissionGrantedLaterIsSeenOnTheNextScan) {
    add("event0", Kind::refused);
    KeyboardSet set(devices());
    set.rescan();
    EXPECT_FALSE(set.canWatch());
    kinds[directory + "/event0"] = Kind::keyboard; // the user joined the input group
    EXPECT_EQ(set.rescan().opened.size(), 1u);
    EXPECT_TRUE(set.canWatch());
}

TEST_F(DeviceDirectory, NoDirectoryNoWatching) {
    auto seam = devices();
    seam.directory = directory + "/missing";
    KeyboardSet set(seam);
    set.rescan();
    EXPECT_FALSE(set.canWatch());
}

} // namespace
