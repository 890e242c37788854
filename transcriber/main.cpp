// veltara-transcriber <audio-file> [locale]: one JSON line on standard output, exit 0 or 1.
#include "fatal_signals.h"
#include "main_flow.h"
#include "output.h"
#include "speech.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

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
            "usage: veltara-transcriber [--model DIR] <audio-file> [locale]\n"
            "       veltara-transcriber --help | --version\n"
            "\n"
            "Transcribes the audio file on the device and writes one JSON object on standard\n"
            "output: {\"text\":...}, exit 0, or {\"error\":...,\"message\":...}, exit 1.\n"
            "A file named --help or --version is given as ./--help. See veltara-transcriber(1).\n"
#if defined(__linux__)
            "\n"
            "Engine: a Whisper model, from --model DIR (before the audio file), else\n"
            "VELTARA_TRANSCRIBER_MODEL, else the first of whisper-base, whisper-small and\n"
            "whisper-tiny in $XDG_DATA_HOME/veltara/models (~/.local/share/veltara/models).\n"
            "With no model installed, PocketSphinx transcribes (English only, far less\n"
            "accurately). Get a model with: veltara-get-model whisper-base\n"
#endif
            ,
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
    std::vector<std::string> arguments(argv, argv + argc);
    // --model DIR names the Whisper model for this run; it stands before the audio file, and
    // without its folder the arguments are short of the file and the main flow says how to
    // call. The engine finds it where it finds the model of the environment.
    if (arguments.size() >= 2 && arguments[1] == "--model") {
        if (arguments.size() >= 3) {
            ::setenv("VELTARA_TRANSCRIBER_MODEL", arguments[2].c_str(), 1);
        }
        arguments.erase(arguments.begin() + 1,
                        arguments.begin() +
                            static_cast<long>(std::min<std::size_t>(3, arguments.size())));
    }
    speech::dispatchMain(
        [arguments = std::move(arguments)]() mutable { runMainFlow(std::move(arguments)); });
    speech::runMainLoop();
}
