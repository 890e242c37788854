// veltara-dictation: start-up, the reader thread, and the hand-over to the event loop.
#include "desktop.h"
#include "dispatcher.h"
#include "insertion.h"
#include "line_reader.h"
#include "protocol.h"
#include "trigger.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace {

std::atomic<bool> ending{false};

// The end of input, or a signal to stop (SIGTERM, SIGINT, SIGHUP, or standard output found
// closed): insertions already asked for still run and the user's pasteboard contents come back
// at once, then whatever the helper still serves is handed over so that it outlives the
// process, and the events emitted so far are written. Each step is bounded, and so is the whole:
// should the main thread never get there, this thread ends the process when the bound has
// passed. Whichever comes first decides how the helper ends: with status 0 for the end of input,
// by the signal itself for a signal (a supervisor sees the stop it sent); a later one only waits
// for the end. Called on the reader or the signal thread, which touch `insertions` only through
// the main queue.
[[noreturn]] void finishAndExit(Insertions& insertions, int signal) {
    if (ending.exchange(true)) {
        for (;;) {
            std::this_thread::sleep_for(std::chrono::hours(1));
        }
    }
    auto end = [signal] {
        if (signal != 0) {
            desktop::endBySignal(signal);
        }
        desktop::exitProcess(0);
    };
    desktop::dispatchMain([&insertions, end] {
        insertions.finish([end] {
            desktop::handOverPasteboard(desktop::generalPasteboard(), [end] {
                // After the events already emitted, such as the last insertions' replies.
                desktop::dispatchAsync(outputQueue, end);
            });
        });
    });
    constexpr double margin = 0.1;
    std::this_thread::sleep_for(std::chrono::duration<double>(
        insertionFinishLimit + desktop::pasteboardHandOverLimit + margin));
    if (signal != 0) {
        desktop::endBySignal(signal);
    }
    desktop::exitProcess(0);
}

// Reads standard input line by line and hands every line, empty ones included, to the main
// queue, which carries it out with `insertions`, then ends the process at the end of input.
// Runs on the reader thread.
void readCommands(Insertions& insertions) {
    readLines(desktop::readStandardInput, [&insertions](std::string_view bytes) {
        desktop::dispatchMain(
            [&insertions, line = commandLineFromBytes(bytes)] { handle(line, insertions); });
    });
    finishAndExit(insertions, 0);
}

// --help and --version, wherever they stand. Every other argument is ignored: macOS passes
// arguments of its own to the programs it launches.
std::optional<int> answerOption(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0) {
            std::fputs(
                "usage: veltara-dictation [--help | --version]\n"
                "\n"
                "The Veltara host application's dictation helper: it reads JSON commands, one\n"
                "per line, on standard input, writes JSON events on standard output, and ends\n"
                "when its input ends. See veltara-dictation(1).\n",
                stdout);
            return 0;
        }
        if (std::strcmp(argv[i], "--version") == 0) {
            std::fputs("veltara-dictation " VELTARA_VERSION "\n", stdout);
            return 0;
        }
    }
    return std::nullopt;
}

} // namespace

int main(int argc, char** argv) {
    if (const auto status = answerOption(argc, argv)) {
        return *status;
    }
    if (const auto status = desktop::runBackendProcess()) {
        return *status;
    }
    // The helper's one insertion queue. The other threads reach it only through work they post
    // to the main queue, and that runs inside runApplication, while this frame lives.
    Insertions insertions;
    // A signal to stop ends the helper as the end of input does, then by that signal.
    desktop::watchTermination([&insertions](int signal) { finishAndExit(insertions, signal); });
    createOutputQueue();
    initializeTriggerState();
    desktop::detachNewThread([&insertions] { readCommands(insertions); });
    emit({{"event", "ready"}});
    desktop::runApplication();
    return 0;
}
