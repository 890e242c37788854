// veltara-dictation: start-up, the reader thread, and the hand-over to the event loop.
#include "desktop.h"
#include "dispatcher.h"
#include "insertion.h"
#include "protocol.h"
#include "trigger.h"

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

// The end of input: insertions already asked for still run and the user's pasteboard contents
// come back at once, then whatever the helper still serves is handed over so that it outlives
// the process, and the events emitted so far are written. Each step is bounded, and so is the
// whole: should the main thread never get there, the reader thread ends the process when the bound
// has passed.
[[noreturn]] void endOfInput() {
    desktop::dispatchMain([] {
        finishInsertions([] {
            desktop::handOverPasteboard(desktop::generalPasteboard(), [] {
                // After the events already emitted, such as the last insertions' replies.
                desktop::dispatchAsync(outputQueue, [] { desktop::exitProcess(0); });
            });
        });
    });
    constexpr double margin = 0.1;
    std::this_thread::sleep_for(std::chrono::duration<double>(
        insertionFinishLimit + desktop::pasteboardHandOverLimit + margin));
    desktop::exitProcess(0);
}

// Reads standard input line by line and hands every line, empty ones included, to the main
// queue, then ends the process at the end of input.
void readCommands() {
    std::vector<char> buffer(64 * 1024);
    std::string pending;
    for (;;) {
        const std::size_t count = desktop::readStandardInput(buffer.data(), buffer.size());
        if (count == 0) {
            // A last line without a line feed is still a line.
            if (!pending.empty()) {
                desktop::dispatchMain([line = commandLineFromBytes(pending)] { handle(line); });
            }
            endOfInput();
        }
        std::size_t start = 0;
        const std::string_view chunk(buffer.data(), count);
        for (std::size_t end; (end = chunk.find('\n', start)) != std::string_view::npos;
             start = end + 1) {
            std::string line;
            if (pending.empty()) {
                line = commandLineFromBytes(chunk.substr(start, end + 1 - start));
            } else {
                pending.append(chunk.substr(start, end + 1 - start));
                line = commandLineFromBytes(pending);
                pending.clear();
            }
            desktop::dispatchMain([line = std::move(line)] { handle(line); });
        }
        pending.append(chunk.substr(start));
    }
}

} // namespace

int main() {
    if (const auto status = desktop::runBackendProcess()) {
        return *status;
    }
    createOutputQueue();
    initializeTriggerState();
    desktop::detachNewThread(readCommands);
    emit({{"event", "ready"}});
    desktop::runApplication();
    return 0;
}
