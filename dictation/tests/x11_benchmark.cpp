// Figures of the helper on a real X server (a private Xvfb):
//   - the latency from an XTest key press of the trigger to the "down" line on standard output;
//   - inserting 10,000 characters into the paste-target fixture, against `xdotool type` of the
//     same text into the same window, as a ratio of wall times.
// Run: build/linux/dictation/tests/dictation_x11_benchmark [samples]
#include "x11_support.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <thread>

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

} // namespace

int main(int argc, char** argv) {
    const int samples = argc > 1 ? std::atoi(argv[1]) : 500;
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
    constexpr unsigned rightAlt = 108;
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
    XCloseDisplay(display);
    return 0;
}
