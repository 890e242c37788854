// veltara-transcriber <audio-file> [locale]: one JSON line on standard output, exit 0 or 1.
#include "main_flow.h"
#include "output.h"
#include "speech.h"

#include <cstdlib>

int main(int argc, char** argv) {
    // The speech engine's libraries call exit() on some fatal errors; the host still gets its
    // one object and an exit status that matches it. Our own paths end through _exit and never
    // run this.
    std::atexit([] { fail("failed", "The speech engine stopped unexpectedly"); });
    speech::dispatchMain([arguments = std::vector<std::string>(argv, argv + argc)]() mutable {
        runMainFlow(std::move(arguments));
    });
    speech::runMainLoop();
}
