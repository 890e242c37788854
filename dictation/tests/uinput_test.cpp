// The Wayland tap on the system's own /dev/input, with a keyboard that /dev/uinput makes for the
// test: found by its key bits, opened when it appears, its keys read as the kernel reports them.
// Needs /dev/uinput and read access to /dev/input (root, or the input group); skipped elsewhere.
#include <gtest/gtest.h>

#include "../event_codes.h"
#include "../linux/main_loop.h"
#include "../wayland/backend.h"

#include <linux/uinput.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <thread>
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

bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = 3s) {
    auto& context = desktop::linux_backend::mainContext();
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done() && std::chrono::steady_clock::now() < deadline) {
        context.restart();
        context.run_for(10ms);
    }
    return done();
}

void emit(int fd, std::uint16_t type, std::uint16_t code, std::int32_t value) {
    input_event event{};
    event.type = type;
    event.code = code;
    event.value = value;
    ASSERT_EQ(::write(fd, &event, sizeof event), static_cast<ssize_t>(sizeof event));
}

TEST(Uinput, AVirtualKeyboardPluggedInWhileWatchingIsRead) {
    const int uinput = ::open("/dev/uinput", O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (uinput < 0) {
        GTEST_SKIP() << "no /dev/uinput here: " << std::strerror(errno);
    }
    if (::access("/dev/input", R_OK) != 0) {
        ::close(uinput);
        GTEST_SKIP() << "/dev/input is not readable here";
    }
    // The tap goes through the Linux dispatch: the Wayland backend, without a compositor.
    ::setenv("VELTARA_DICTATION_BACKEND", "wayland", 1);
    const auto keys =
        (std::uint64_t{1} << codes::keyDown) | (std::uint64_t{1} << codes::flagsChanged);
    const auto port = desktop::eventTapCreate(1, 0, 1, keys, record, nullptr);
    ASSERT_TRUE(port) << "the system's keyboards cannot be watched";
    const auto source = desktop::machPortCreateRunLoopSource(port, 0);
    desktop::runLoopAddSource(source);

    // Plugged in after the tap is there: hot-plug opens it.
    ASSERT_EQ(::ioctl(uinput, UI_SET_EVBIT, EV_KEY), 0);
    for (const int key : {KEY_A, KEY_SPACE, KEY_RIGHTALT, KEY_ESC}) {
        ASSERT_EQ(::ioctl(uinput, UI_SET_KEYBIT, key), 0);
    }
    uinput_setup setup{};
    setup.id.bustype = BUS_VIRTUAL;
    std::strcpy(setup.name, "veltara uinput test keyboard");
    ASSERT_EQ(::ioctl(uinput, UI_DEV_SETUP, &setup), 0);
    ASSERT_EQ(::ioctl(uinput, UI_DEV_CREATE), 0);
    runUntil([] { return false; }, 1s); // udev creates the node and gives it its group

    emit(uinput, EV_KEY, KEY_RIGHTALT, 1);
    emit(uinput, EV_SYN, SYN_REPORT, 0);
    emit(uinput, EV_KEY, KEY_ESC, 1);
    emit(uinput, EV_SYN, SYN_REPORT, 0);
    emit(uinput, EV_KEY, KEY_ESC, 0);
    emit(uinput, EV_KEY, KEY_RIGHTALT, 0);
    emit(uinput, EV_SYN, SYN_REPORT, 0);
    EXPECT_TRUE(runUntil([] { return seen.size() >= 3; }));
    ASSERT_GE(seen.size(), 3u);
    EXPECT_EQ(seen[0].type, codes::flagsChanged);
    EXPECT_EQ(seen[0].keyCode, 61);
    EXPECT_EQ(seen[0].flags & 0x40, 0x40u);
    EXPECT_EQ(seen[1].type, codes::keyDown);
    EXPECT_EQ(seen[1].keyCode, codes::escape);
    EXPECT_EQ(seen[2].type, codes::flagsChanged);
    EXPECT_EQ(seen[2].flags, 0u);

    // Unplugged while right Alt is held: it comes up.
    seen.clear();
    emit(uinput, EV_KEY, KEY_RIGHTALT, 1);
    emit(uinput, EV_SYN, SYN_REPORT, 0);
    ASSERT_TRUE(runUntil([] { return seen.size() == 1; }));
    ::ioctl(uinput, UI_DEV_DESTROY);
    ::close(uinput);
    EXPECT_TRUE(runUntil([] { return seen.size() == 2; }));
    if (seen.size() == 2) {
        EXPECT_EQ(seen[1].flags, 0u);
    }
    desktop::runLoopRemoveSource(source);
}

} // namespace
