// Figures of the Wayland backend under a headless sway of its own:
//   - a recorded key event to "down": an input_event of right Alt written into a pipe that stands
//     for a keyboard under /dev/input, through the backend's reader, the core's tap callback and
//     the output queue, to the line on the helper's standard output (in process, as this machine
//     has no /dev/input; the kernel's part is left out);
//   - insert to text visible: the built helper started over pipes, foot running `cat > file`, from
//     writing the insert command to the text's last byte in the file.
// Run: build/linux/dictation/tests/dictation_wayland_benchmark [samples]
#include "protocol.h"
#include "trigger.h"
#include "wayland_support.h"

#include "../linux/evdev_watch.h"
#include "../wayland/backend.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <sys/inotify.h>
#include <thread>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Nearest-rank percentile. The vector is a copy, so sorting it leaves the caller's samples in
// order. It must not be empty, which report() checks first. With 200 samples and p = 0.99, 0.99 *
// 199 + 0.5 = 197.51, so index 197 is returned.
double percentile(std::vector<double> values, double p) {
    std::sort(values.begin(), values.end());
    const auto index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
    return values[index];
}

// Figures go to standard error because keyToDown() points this process's standard output at a
// pipe.
void report(const char* what, const std::vector<double>& microseconds) {
    if (microseconds.empty()) {
        std::fprintf(stderr, "%s: no samples\n", what);
        return;
    }
    std::fprintf(stderr, "%s: %zu samples, median %.0f us, p99 %.0f us, max %.0f us\n", what,
                 microseconds.size(), percentile(microseconds, 0.5), percentile(microseconds, 0.99),
                 *std::max_element(microseconds.begin(), microseconds.end()));
}

// Reads lines from a descriptor.
struct LineReader {
    int fd;
    std::string buffer;
    // Gives the next line without its newline, from the buffer if one is already complete there.
    // One deadline covers all the reads a line may take. None means timeout, end of stream or a
    // read error; an unfinished line then stays in the buffer.
    std::optional<std::string> next(std::chrono::milliseconds timeout) {
        const auto deadline = Clock::now() + timeout;
        for (;;) {
            if (const auto end = buffer.find('\n'); end != std::string::npos) {
                std::string line = buffer.substr(0, end);
                buffer.erase(0, end + 1);
                return line;
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            pollfd ready{fd, POLLIN, 0};
            // The time left is checked before poll, since a negative timeout would make poll wait
            // without end.
            if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) <= 0) {
                return std::nullopt;
            }
            char bytes[4096];
            const ssize_t count = ::read(fd, bytes, sizeof bytes);
            if (count <= 0) {
                return std::nullopt;
            }
            buffer.append(bytes, static_cast<std::size_t>(count));
        }
    }
};

// Writes one key change as the kernel would: the key record, then the SYN_REPORT that closes the
// group. A value of 1 is a press, 0 a release. Both records go in one write, and anything short of
// that aborts, as half a record would put every later one out of step.
void writeKey(int fd, std::uint16_t code, std::int32_t value) {
    input_event events[2] = {};
    events[0].type = EV_KEY;
    events[0].code = code;
    events[0].value = value;
    events[1].type = EV_SYN;
    events[1].code = SYN_REPORT;
    if (::write(fd, events, sizeof events) != static_cast<ssize_t>(sizeof events)) {
        std::abort();
    }
}

std::vector<double> keyToDown(int samples) {
    std::vector<double> figures;
    char pattern[] = "/tmp/veltara-bench-input.XXXXXX";
    if (::mkdtemp(pattern) == nullptr) {
        return figures;
    }
    const std::string directory = pattern;
    int keyboard[2];
    if (::pipe(keyboard) != 0) {
        return figures;
    }
    // The file only gives the backend a device name to find; the open hook below ignores the path
    // and hands out the pipe instead.
    std::ofstream(directory + "/event0").put('\0');
    desktop::wayland::InputDevices devices;
    devices.directory = directory;
    // A duplicate is handed out, so the close hook ends only the backend's copy and the pipe's own
    // read end stays open.
    devices.open = [read = keyboard[0]](const std::string&) { return ::dup(read); };
    devices.isKeyboard = [](int) { return true; };
    devices.heldKeys = [](int) { return std::vector<unsigned>{}; };
    devices.close = [](int fd) { ::close(fd); };
    desktop::linux_backend::useInputDevices(devices);

    // The helper's standard output, read here.
    int output[2];
    // Redirected before the output queue and the main loop start, so that the core's lines arrive
    // in the pipe from the first one on.
    if (::pipe(output) != 0 || ::dup2(output[1], STDOUT_FILENO) < 0) {
        return figures;
    }
    ::setenv("VELTARA_DICTATION_BACKEND", "wayland", 1);
    createOutputQueue();
    initializeTriggerState();
    // The main loop gets a thread of its own, which leaves this one free to write keys and block
    // on the answers. The watch is dispatched to that loop rather than called from here.
    std::thread([] { desktop::runApplication(); }).detach();
    desktop::dispatchMain([] { watch("rightOption"); });
    LineReader lines{output[0], {}};
    const auto tap = lines.next(10s);
    // Without a working tap no key would be answered, and every sample would run into its timeout.
    if (!tap || *tap != R"({"event":"tap","ok":true})") {
        std::fprintf(stderr, "no tap: %s\n", tap ? tap->c_str() : "nothing");
        return figures;
    }
    for (int i = 0; i < samples; ++i) {
        const auto start = Clock::now();
        writeKey(keyboard[1], KEY_RIGHTALT, 1);
        const auto down = lines.next(5s);
        // Taken before the line is checked, so that the check is not part of the figure.
        const auto took = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
        // Only the beginning is compared, so further fields may follow. On a timeout or another
        // line the run ends, keeping the samples taken so far.
        if (!down || down->rfind(R"({"event":"down")", 0) != 0) {
            std::fprintf(stderr, "unexpected: %s\n", down ? down->c_str() : "nothing");
            break;
        }
        figures.push_back(took);
        writeKey(keyboard[1], KEY_RIGHTALT, 0);
        // Must be consumed here, or the next round would take it for the answer to its press.
        lines.next(5s); // "up"
        std::this_thread::sleep_for(2ms);
    }
    std::filesystem::remove_all(directory);
    return figures;
}

// All insertions go into one growing file, and each is done when the file has grown by the text's
// length: from 0 to 32 bytes, then to 64, and so on.
std::vector<double> insertToVisible(waylandtest::Sway& sway, int samples) {
    std::vector<double> figures;
    const std::string file = sway.runtimeDirectory() + "/visible.txt";
    // Without -icanon the terminal would hold the text back until a newline, which the inserted
    // text does not have.
    sway.exec("foot --app-id=foot sh -c 'stty -icanon -echo; exec cat > " + file + "'");
    if (!sway.waitForFocus("foot")) {
        std::fprintf(stderr, "foot did not start\n");
        return figures;
    }
    // The window has the focus before its shell has run stty and created the file, which the watch
    // below needs to exist.
    std::this_thread::sleep_for(500ms);
    ChildProcess helper({VELTARA_DICTATION}, {"VELTARA_DICTATION_BACKEND"});
    if (helper.readLine(10s) != R"({"event":"ready"})") {
        return figures;
    }
    const int notify = ::inotify_init1(IN_CLOEXEC);
    ::inotify_add_watch(notify, file.c_str(), IN_MODIFY);
    std::size_t size = waylandtest::readFile(file).size();
    const std::string text = "dictated words for the benchmark";
    for (int i = 0; i < samples; ++i) {
        const auto start = Clock::now();
        helper.write(
            nlohmann::json({{"cmd", "insert"}, {"id", std::to_string(i)}, {"text", text}}).dump() +
            "\n");
        const auto deadline = start + 5s;
        // The file's size decides, not the events: they only end the wait early. A missed event
        // costs at most one 100 ms poll, and the read merely empties the queue so that the next
        // poll can block again.
        while (waylandtest::readFile(file).size() < size + text.size() && Clock::now() < deadline) {
            pollfd ready{notify, POLLIN, 0};
            if (::poll(&ready, 1, 100) > 0) {
                char events[4096];
                [[maybe_unused]] const auto ignored = ::read(notify, events, sizeof events);
            }
        }
        const auto took = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
        if (waylandtest::readFile(file).size() < size + text.size()) {
            std::fprintf(stderr, "insert %d: the text did not arrive within 5 s\n", i);
            // Whatever arrived late or in part becomes the new starting point, so that it is not
            // counted towards the next insertion.
            size = waylandtest::readFile(file).size();
            continue;
        }
        size += text.size();
        figures.push_back(took);
        helper.readLine(5s);                 // "inserted"
        std::this_thread::sleep_for(1500ms); // the restore is over
    }
    ::close(notify);
    return figures;
}

} // namespace

int main(int argc, char** argv) {
    // The default of 200 gives 200 key samples and 20 insertions. An argument that is not a number
    // counts as 0: one insertion, and "no samples" for the keys.
    const int samples = argc > 1 ? std::atoi(argv[1]) : 200;
    if (const auto missing = waylandtest::missingTools()) {
        std::fprintf(stderr, "cannot run: %s\n", missing->c_str());
        return 1;
    }
    auto sway = waylandtest::Sway::start();
    if (!sway) {
        std::fprintf(stderr, "headless sway did not start\n");
        return 1;
    }
    // Insertions come first, since keyToDown() takes over standard output and leaves a main loop
    // running in this process.
    report("insert -> text visible in foot", insertToVisible(*sway, std::max(1, samples / 10)));
    report("recorded key event -> \"down\"", keyToDown(samples));
    // _exit does not flush stdio buffers.
    std::fflush(stderr);
    ::_exit(0); // the main loop runs on a detached thread
}
