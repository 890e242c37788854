// veltara-transcriber <audio-file> [locale]: one JSON line on standard output, exit 0 or 1.
#include "main_flow.h"
#include "output.h"
#include "speech.h"

int main(int argc, char** argv) {
    // Before anything opens a descriptor or a library writes a word.
    speech::takeStandardStreams();
    // The speech engine's libraries call exit() on some fatal errors, and an allocation can
    // fail anywhere; the host still gets its one object and an exit status that matches it.
    guardUnexpectedEnds();
    speech::dispatchMain([arguments = std::vector<std::string>(argv, argv + argc)]() mutable {
        runMainFlow(std::move(arguments));
    });
    speech::runMainLoop();
}
