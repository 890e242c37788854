// veltara-transcriber <audio-file> [locale]: one JSON line on standard output, exit 0 or 1.
#include "fatal_signals.h"
#include "main_flow.h"
#include "output.h"
#include "speech.h"

#include <cstdio>
#include <cstring>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VELTARA_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define VELTARA_SANITIZED 1
#endif
#endif

#if defined(__ELF__) && !defined(VELTARA_SANITIZED)
// Before the libraries' initialisers: with little memory left, one of them can fault (a stack
// that cannot grow), and the host still gets its object. A sanitizer's runtime starts here
// too, and keeps its own handlers until main.
[[gnu::used,
  gnu::section(".preinit_array")]] void (*const guardFatalSignalsFirst)() = guardFatalSignals;
#endif

int main(int argc, char** argv) {
    // Only as the first argument, where the audio path stands: a file named --help is ./--help.
    if (argc >= 2 && std::strcmp(argv[1], "--help") == 0) {
        std::fputs(
            "usage: veltara-transcriber <audio-file> [locale]\n"
            "       veltara-transcriber --help | --version\n"
            "\n"
            "Transcribes the audio file on the device and writes one JSON object on standard\n"
            "output: {\"text\":...}, exit 0, or {\"error\":...,\"message\":...}, exit 1.\n"
            "A file named --help or --version is given as ./--help. See veltara-transcriber(1).\n",
            stdout);
        return 0;
    }
    if (argc >= 2 && std::strcmp(argv[1], "--version") == 0) {
        std::fputs("veltara-transcriber " VELTARA_VERSION "\n", stdout);
        return 0;
    }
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
