// veltara-dictation: start-up, the reader thread, and the hand-over to the event loop.
#include "desktop.h"
#include "dispatcher.h"
#include "insertion.h"
#include "line_reader.h"
#include "protocol.h"
#include "trigger.h"

#include <chrono>
#include <string>
#include <string_view>
#include <thread>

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
    readLines(desktop::readStandardInput, [](std::string_view bytes) {
        desktop::dispatchMain([line = commandLineFromBytes(bytes)] { handle(line); });
    });
    endOfInput();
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
