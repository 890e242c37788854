// veltara-dictation: start-up, the reader thread, and the hand-over to the event loop.
#include "desktop.h"
#include "dispatcher.h"
#include "protocol.h"
#include "trigger.h"

#include <string>
#include <vector>

namespace {

// Reads standard input line by line and hands every line, empty ones included, to the main
// queue. The end of input ends the process at once.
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
            desktop::exitProcess(0);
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
    createOutputQueue();
    initializeTriggerState();
    desktop::detachNewThread(readCommands);
    emit({{"event", "ready"}});
    desktop::runApplication();
    return 0;
}
