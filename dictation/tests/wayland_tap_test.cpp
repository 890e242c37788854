// The Wayland tap on the real main loop, with pipes standing in for the keyboards under
// /dev/input: records written into a pipe reach the tap callback, a device file that appears is
// opened, a pipe that ends is a keyboard pulled out, and a directory of refused devices gives no
// tap. No compositor is needed.
// GoogleTest before Xlib, whose macros (None, Bool) would clash with it.
#include <gtest/gtest.h>

#include "../desktop.h"
#include "../event_codes.h"
#include "../linux/evdev_watch.h"
#include "../linux/main_loop.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

struct Seen {
    std::uint32_t type;
    std::int64_t keyCode;
    std::uint64_t flags;
};
std::vector<Seen> seen;

desktop::EventRef record(desktop::TapProxy, std::uint32_t type, desktop::EventRef event, void*) {
    seen.push_back({type, desktop::eventGetIntegerValueField(event, codes::keyboardEventKeycode),
                    desktop::eventGetFlags(event)});
    return event;
}

void write(int fd, std::uint16_t code, std::int32_t value) {
    input_event events[2] = {};
    events[0].type = EV_KEY;
    events[0].code = code;
    events[0].value = value;
    events[1].type = EV_SYN;
    events[1].code = SYN_REPORT;
    ASSERT_EQ(::write(fd, events, sizeof events), static_cast<ssize_t>(sizeof events));
}

// Runs the main loop until `done` holds or a second has passed.
bool runUntil(const std::function<bool()>& done) {
    auto& context = desktop::linux_backend::mainContext();
    const auto deadline = std::chrono::steady_clock::now() + 1s;
    while (!done() && std::chrono::steady_clock::now() < deadline) {
        context.restart();
        context.run_for(10ms);
    }
    return done();
}

class WaylandTap : public testing::Test {
protected:
    void SetUp() override {
        // The tap goes through the Linux dispatch: the Wayland backend, without a compositor.
        ::setenv("VELTARA_DICTATION_BACKEND", "wayland", 1);
        char pattern[] = "/tmp/wayland-tap-test.XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        directory = pattern;
        seen.clear();
        desktop::wayland::InputDevices seam;
        seam.directory = directory;
        seam.open = [this](const std::string& path) {
            const auto found = readEnds.find(path);
            if (found == readEnds.end()) {
                return -EACCES;
            }
            return ::dup(found->second);
        };
        seam.isKeyboard = [](int) { return true; };
        seam.heldKeys = [](int) { return std::vector<unsigned>{}; };
        seam.close = [](int fd) { ::close(fd); };
        desktop::linux_backend::useInputDevices(seam);
    }
    void TearDown() override {
        if (source) {
            desktop::runLoopRemoveSource(source);
        }
        for (const auto& [path, fd] : readEnds) {
            ::close(fd);
        }
        for (const auto& [path, fd] : writeEnds) {
            ::close(fd);
        }
        std::filesystem::remove_all(directory);
    }

    // A keyboard: a device file, and a pipe whose write end the test keeps.
    int plug(const std::string& name) {
        int fds[2];
        EXPECT_EQ(::pipe(fds), 0);
        readEnds[directory + "/" + name] = fds[0];
        writeEnds[name] = fds[1];
        std::ofstream(directory + "/" + name).put('\0');
        return fds[1];
    }
    void refused(const std::string& name) { std::ofstream(directory + "/" + name).put('\0'); }

    bool install() {
        const auto keys =
            (std::uint64_t{1} << codes::keyDown) | (std::uint64_t{1} << codes::flagsChanged);
        port = desktop::eventTapCreate(1, 0, 1, keys, record, nullptr);
        if (!port) {
            return false;
        }
        source = desktop::machPortCreateRunLoopSource(port, 0);
        desktop::runLoopAddSource(source);
        return true;
    }

    std::string directory;
    std::map<std::string, int> readEnds, writeEnds;
    desktop::MachPort port;
    desktop::RunLoopSource source;
};

TEST_F(WaylandTap, KeysReachTheCallbackAndKeyUpsAreNotAskedFor) {
    const int keyboard = plug("event0");
    ASSERT_TRUE(install());
    write(keyboard, KEY_RIGHTALT, 1);
    write(keyboard, KEY_A, 1);
    write(keyboard, KEY_A, 0);
    write(keyboard, KEY_RIGHTALT, 0);
    ASSERT_TRUE(runUntil([] { return seen.size() >= 3; }));
    runUntil([] { return false; }); // nothing else may follow
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].type, codes::flagsChanged);
    EXPECT_EQ(seen[0].flags & 0x40, 0x40u);
    EXPECT_EQ(seen[1].type, codes::keyDown);
    EXPECT_EQ(seen[1].keyCode, 0);
    EXPECT_EQ(seen[2].type, codes::flagsChanged);
    EXPECT_EQ(seen[2].flags, 0u);
}

TEST_F(WaylandTap, ADisabledTapDeliversNothing) {
    const int keyboard = plug("event0");
    ASSERT_TRUE(install());
    desktop::eventTapEnable(port, false);
    write(keyboard, KEY_ESC, 1);
    runUntil([] { return false; });
    EXPECT_TRUE(seen.empty());
    desktop::eventTapEnable(port, true);
    write(keyboard, KEY_ESC, 1);
    ASSERT_TRUE(runUntil([] { return !seen.empty(); }));
    EXPECT_EQ(seen[0].keyCode, codes::escape);
}

TEST_F(WaylandTap, HotPlugOpensNewKeyboardsAndReleasesThePulledOnes) {
    const int first = plug("event0");
    ASSERT_TRUE(install());
    const int second = plug("event1");
    runUntil([] { return false; }); // the directory change is seen
    write(second, KEY_FN, 1);
    ASSERT_TRUE(runUntil([] { return seen.size() == 1; }));
    EXPECT_EQ(seen[0].flags, 0x800000u);
    // Pulled out while fn is held: the key comes up.
    ::close(second);
    writeEnds.erase("event1");
    ::close(readEnds[directory + "/event1"]);
    readEnds.erase(directory + "/event1");
    ASSERT_TRUE(runUntil([] { return seen.size() == 2; }));
    EXPECT_EQ(seen[1].type, codes::flagsChanged);
    EXPECT_EQ(seen[1].flags, 0u);
    // The first keyboard still works.
    write(first, KEY_ESC, 1);
    ASSERT_TRUE(runUntil([] { return seen.size() == 3; }));
}

TEST_F(WaylandTap, NoTapWhenEveryDeviceIsRefused) {
    refused("event0");
    refused("event1");
    EXPECT_FALSE(install());
    // Granted later (the user joined the input group): the retry gets a tap.
    plug("event2");
    EXPECT_TRUE(install());
}

} // namespace
