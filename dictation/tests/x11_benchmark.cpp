// Figures of the helper on a real X server (a private Xvfb):
//   - the latency from an XTest key press of the trigger to the "down" line on standard output,
//     idle, while an insert reads the clipboard of an owner that never answers, and while an
//     insert reads a 10 MB clipboard;
//   - inserting 10,000 characters into the paste-target fixture, against `xdotool type` of the
//     same text into the same window, as a ratio of wall times;
//   - the latency from an insert command to its text in a Java Swing text area under openbox,
//     each insert after an idle pause, as a user dictates;
//   - the helper's resident memory over 1,000 pastes with no key watched.
// Run: build/linux/dictation/tests/dictation_x11_benchmark [samples] [rounds]
//      build/linux/dictation/tests/dictation_x11_benchmark swing [inserts]   (the Swing part only)
//      build/linux/dictation/tests/dictation_x11_benchmark pastes [count]    (resident memory
//      over that many pastes with no key watched, only)
#include "swing_fixture.h"
#include "x11_support.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <thread>
#include <utility>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

double percentile(std::vector<double> values, double p) {
    std::sort(values.begin(), values.end());
    const auto index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
    return values[index];
}

double millisecondsSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

bool expectLine(ChildProcess& process, const std::string& fragment,
                std::chrono::milliseconds timeout = 30s) {
    const auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
        const auto line = process.readLine(
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
        if (!line) {
            return false;
        }
        if (line->find(fragment) != std::string::npos) {
            return true;
        }
    }
    return false;
}

constexpr unsigned rightAlt = 108;
int lostPresses = 0;

// Presses and releases the trigger again and again while an insert is under way, until its
// "inserted" line has come, and adds the press-to-"down" latency (microseconds) of each press
// made before it came, whenever it was answered. False when the helper stops answering.
bool pressDuringInsert(Display* display, ChildProcess& helper, const std::string& command,
                       std::vector<double>& latencies) {
    helper.write(command);
    bool inserted = false;
    // Reads lines until `event` (or "inserted", which is noted); false on a timeout. The reply
    // waits up to two seconds for a target to fetch the text, and none runs here.
    auto until = [&](const std::string& event) {
        for (;;) {
            const auto line = helper.readLine(3s);
            if (!line) {
                return false;
            }
            if (line->find("\"inserted\"") != std::string::npos) {
                inserted = true;
                if (event == "\"inserted\"") {
                    return true;
                }
            } else if (line->find(event) != std::string::npos) {
                return true;
            }
        }
    };
    while (!inserted) {
        const auto start = Clock::now();
        XTestFakeKeyEvent(display, rightAlt, True, CurrentTime);
        XFlush(display);
        const bool down = until("\"down\"");
        if (down) {
            latencies.push_back(millisecondsSince(start) * 1000.0);
        }
        XTestFakeKeyEvent(display, rightAlt, False, CurrentTime);
        XFlush(display);
        // A press or release that meets the helper's own paste keystroke can go unreported;
        // such presses are counted apart, not measured.
        if (!down || !until("\"up\"")) {
            ++lostPresses;
            if (!inserted && !until("\"inserted\"")) {
                return false;
            }
        }
    }
    return true;
}

void report(const char* what, const std::vector<double>& latencies) {
    if (latencies.empty()) {
        std::printf("key press -> \"down\" line %s: no press was made during the read\n", what);
        return;
    }
    std::printf("key press -> \"down\" line %s (%zu presses, %d unanswered): median %.0f us, "
                "p99 %.0f us, max %.0f us\n",
                what, latencies.size(), std::exchange(lostPresses, 0), percentile(latencies, 0.5),
                percentile(latencies, 0.99), *std::max_element(latencies.begin(), latencies.end()));
}

// Insert to text in the Swing fixture: `inserts` inserts, each after a pause of 0.3 to 0.7 s in
// which the text area is idle, timed from the command to the fixture's report of the text.
// False when something did not start or a text did not arrive.
bool swingLatency(ChildProcess& helper, int inserts) {
    if (auto why = apptest::missingJdk()) {
        std::fprintf(stderr, "insert -> text in Swing: cannot run: %s\n", why->c_str());
        return false;
    }
    ChildProcess windowManager({"/usr/bin/openbox"});
    char pattern[] = "/tmp/veltara-swing-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) {
        return false;
    }
    const std::filesystem::path directory = pattern;
    std::string error;
    auto swing = apptest::SwingTextArea::start(directory, error);
    const bool ready = swing && swing->ready(60s);
    if (!ready) {
        std::fprintf(stderr, "the Swing fixture did not start: %s\n", error.c_str());
        std::filesystem::remove_all(directory);
        return false;
    }
    std::mt19937 random(11);
    std::uniform_int_distribution<int> pause(300, 700);
    std::vector<double> latencies;
    std::string expected;
    for (int i = 0; i < inserts; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(pause(random)));
        const std::string piece = "swing " + std::to_string(i) + " ";
        expected += piece;
        const auto start = Clock::now();
        helper.write(
            nlohmann::json({{"cmd", "insert"}, {"id", "s" + std::to_string(i)}, {"text", piece}})
                .dump() +
            "\n");
        std::optional<std::string> text;
        while (text != expected && millisecondsSince(start) < 5000) {
            text = swing->text(std::chrono::milliseconds(
                std::max(1, 5000 - static_cast<int>(millisecondsSince(start)))));
        }
        if (text != expected) {
            std::fprintf(stderr, "insert %d did not arrive in the Swing text area\n", i);
            std::filesystem::remove_all(directory);
            return false;
        }
        latencies.push_back(millisecondsSince(start));
        expectLine(helper, "\"inserted\"", 5s);
    }
    std::printf("insert -> text in a Swing text area (%d inserts, idle 0.3-0.7 s before each): "
                "median %.1f ms, p99 %.1f ms, min %.1f ms, max %.1f ms\n",
                inserts, percentile(latencies, 0.5), percentile(latencies, 0.99),
                *std::min_element(latencies.begin(), latencies.end()),
                *std::max_element(latencies.begin(), latencies.end()));
    swing.reset();
    std::filesystem::remove_all(directory);
    return true;
}

} // namespace

// The helper's resident memory across `count` pastes into the paste-target fixture with no key
// watched, after a warm-up of 100: what it keeps per paste (it once kept the keys it posted until
// a key event it never got while no key was watched).
bool pasteMemory(ChildProcess& helper, int count) {
    auto target = x11test::startPasteTarget({"--activate"});
    if (!target) {
        std::fprintf(stderr, "the paste target did not start\n");
        return false;
    }
    const auto paste = [&](int n) {
        for (int i = 0; i < n; ++i) {
            helper.write(nlohmann::json({{"cmd", "insert"},
                                         {"id", "m"},
                                         {"text", "memory " + std::to_string(i)},
                                         {"restoreMs", 0}})
                             .dump() +
                         "\n");
            if (!expectLine(helper, "\"inserted\"", 10s) || !target->nextPaste(10s)) {
                std::fprintf(stderr, "paste %d did not come\n", i);
                return false;
            }
        }
        std::this_thread::sleep_for(1500ms); // past the posted keys' lifetime
        return true;
    };
    if (!paste(100)) {
        return false;
    }
    const long before = residentKilobytes(helper.pid());
    const auto start = Clock::now();
    if (!paste(count)) {
        return false;
    }
    const long after = residentKilobytes(helper.pid());
    std::printf("resident memory over %d pastes with no key watched: %ld KB -> %ld KB (%+ld KB), "
                "%.1f ms per paste\n",
                count, before, after, after - before, millisecondsSince(start) / count);
    return true;
}

int main(int argc, char** argv) {
    if (argc > 1 && std::string(argv[1]) == "pastes") {
        if (auto why = x11test::missingTools()) {
            std::fprintf(stderr, "cannot run: %s\n", why->c_str());
            return 1;
        }
        auto server = x11test::Xvfb::start();
        if (!server) {
            std::fprintf(stderr, "cannot run: Xvfb did not start\n");
            return 1;
        }
        ChildProcess helper({VELTARA_DICTATION});
        helper.readLine();
        return pasteMemory(helper, argc > 2 ? std::atoi(argv[2]) : 1000) ? 0 : 1;
    }
    if (argc > 1 && std::string(argv[1]) == "swing") {
        if (auto why = x11test::missingTools()) {
            std::fprintf(stderr, "cannot run: %s\n", why->c_str());
            return 1;
        }
        auto server = x11test::Xvfb::start();
        if (!server) {
            std::fprintf(stderr, "cannot run: Xvfb did not start\n");
            return 1;
        }
        ChildProcess helper({VELTARA_DICTATION});
        helper.readLine();
        return swingLatency(helper, argc > 2 ? std::atoi(argv[2]) : 100) ? 0 : 1;
    }
    const int samples = argc > 1 ? std::atoi(argv[1]) : 500;
    // Inserts per clipboard scenario; each one is answered by a burst of presses.
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 20;
    if (auto why = x11test::missingTools()) {
        std::fprintf(stderr, "cannot run: %s\n", why->c_str());
        return 1;
    }
    auto server = x11test::Xvfb::start();
    if (!server) {
        std::fprintf(stderr, "cannot run: Xvfb did not start\n");
        return 1;
    }
    ChildProcess helper({VELTARA_DICTATION});
    helper.readLine();
    helper.write("{\"cmd\":\"watch\",\"key\":\"rightOption\"}\n");
    if (!expectLine(helper, "\"tap\"")) {
        std::fprintf(stderr, "no tap\n");
        return 1;
    }

    // Key press to "down".
    Display* display = XOpenDisplay(nullptr);
    std::vector<double> latencies;
    for (int i = 0; i < samples; ++i) {
        const auto start = Clock::now();
        XTestFakeKeyEvent(display, rightAlt, True, CurrentTime);
        XFlush(display);
        if (!expectLine(helper, "\"down\"", 5s)) {
            std::fprintf(stderr, "no down\n");
            return 1;
        }
        latencies.push_back(millisecondsSince(start) * 1000.0);
        XTestFakeKeyEvent(display, rightAlt, False, CurrentTime);
        XFlush(display);
        expectLine(helper, "\"up\"", 5s);
    }
    std::printf("key press -> \"down\" line (%d presses): median %.0f us, p99 %.0f us\n", samples,
                percentile(latencies, 0.5), percentile(latencies, 0.99));

    // While an insert reads the clipboard of an owner that has stopped answering: each round a
    // new owner, stopped, whose read the helper gives up after its conversion wait.
    const std::string insertCommand =
        nlohmann::json({{"cmd", "insert"}, {"id", "r"}, {"text", "t"}, {"restoreMs", 0}}).dump() +
        "\n";
    std::vector<double> duringStall;
    for (int round = 0; round < rounds; ++round) {
        auto owner = x11test::startPasteTarget({"--own", "stalled"});
        if (!owner) {
            std::fprintf(stderr, "no owner\n");
            return 1;
        }
        ::kill(owner->process->pid(), SIGSTOP);
        const bool answered = pressDuringInsert(display, helper, insertCommand, duringStall);
        ::kill(owner->process->pid(), SIGCONT);
        if (!answered) {
            std::fprintf(stderr, "the helper stopped answering\n");
            return 1;
        }
    }
    report("while an insert reads a stalled owner", duringStall);

    // While an insert reads a 10 MB clipboard from xclip (by INCR).
    std::string large;
    for (int i = 0; large.size() < 10 * 1024 * 1024; ++i) {
        large += "line " + std::to_string(i) + " of a large clipboard\n";
    }
    std::vector<double> duringLarge;
    for (int round = 0; round < rounds; ++round) {
        x11test::copyWithXclip(large);
        if (!pressDuringInsert(display, helper, insertCommand, duringLarge)) {
            std::fprintf(stderr, "the helper stopped answering\n");
            return 1;
        }
        std::this_thread::sleep_for(200ms); // the restore of the 10 MB
    }
    report("while an insert reads a 10 MB clipboard", duringLarge);

    // For comparison, the server's own share: the same 10 MB read by another client while the
    // helper has nothing to do with it. Xvfb serves one request at a time, so the key press
    // waits behind the transfer's large requests whoever reads.
    std::vector<double> besideLarge;
    for (int round = 0; round < rounds; ++round) {
        x11test::copyWithXclip(large);
        std::atomic<bool> read = false;
        std::thread reader([&] {
            x11test::run({"xclip", "-o", "-selection", "clipboard"}, "", 30s);
            read = true;
        });
        while (!read) {
            const auto start = Clock::now();
            XTestFakeKeyEvent(display, rightAlt, True, CurrentTime);
            XFlush(display);
            if (!expectLine(helper, "\"down\"", 5s)) {
                std::fprintf(stderr, "no down\n");
                return 1;
            }
            if (!read) {
                besideLarge.push_back(millisecondsSince(start) * 1000.0);
            }
            XTestFakeKeyEvent(display, rightAlt, False, CurrentTime);
            XFlush(display);
            expectLine(helper, "\"up\"", 5s);
        }
        reader.join();
    }
    report("while another client reads a 10 MB clipboard", besideLarge);

    // 10,000 characters: paste against typing.
    std::string text;
    for (int i = 0; text.size() < 10000; ++i) {
        text += "word" + std::to_string(i % 97) + " ";
    }
    text.resize(10000);
    auto target = x11test::startPasteTarget(
        {"--class", "Bench", "--activate", "--expect-typed", std::to_string(text.size())});
    if (!target) {
        std::fprintf(stderr, "no fixture\n");
        return 1;
    }
    const std::string command =
        nlohmann::json({{"cmd", "insert"}, {"id", "b"}, {"text", text}, {"restoreMs", 0}}).dump() +
        "\n";
    std::vector<double> pastes;
    for (int i = 0; i < 7; ++i) {
        const auto start = Clock::now();
        helper.write(command);
        const auto paste = target->nextPaste(10s);
        pastes.push_back(millisecondsSince(start));
        if (!paste || paste->text != text) {
            std::fprintf(stderr, "the paste did not arrive whole\n");
            return 1;
        }
        expectLine(helper, "\"inserted\"", 5s);
        std::this_thread::sleep_for(100ms); // let the restore run
    }
    std::vector<double> typings;
    for (int i = 0; i < 3; ++i) {
        const auto start = Clock::now();
        x11test::run({"xdotool", "type", "--delay", "0", text}, "", 120s);
        if (!expectLine(*target->process, "\"typed\"", 120s)) {
            std::fprintf(stderr, "the typed text did not arrive whole\n");
            return 1;
        }
        typings.push_back(millisecondsSince(start));
    }
    const double paste = percentile(pastes, 0.5);
    const double typing = percentile(typings, 0.5);
    std::printf("10,000 characters: insert %.1f ms (median of %zu), xdotool type --delay 0 %.0f ms "
                "(median of %zu); typing takes %.0fx as long\n",
                paste, pastes.size(), typing, typings.size(), typing / paste);
    target.reset();
    XCloseDisplay(display);
    helper.write("{\"cmd\":\"unwatch\"}\n");
    if (!pasteMemory(helper, 1000)) {
        return 1;
    }
    return swingLatency(helper, 100) ? 0 : 1;
}
