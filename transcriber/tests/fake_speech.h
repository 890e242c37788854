// The fake speech backend for unit tests: a script of what the platform answers, a log of the
// calls the core makes, and three queues standing for the main thread, the worker and the
// engine's own threads. Nothing runs until a test calls `run`, which takes queued work one item
// at a time until the process "exits" (then `exitStatus` is set) or nothing is left.
#pragma once

#include "../speech.h"

#include <array>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace fake {

// One call of a recognition's result handler.
struct HandlerCall {
    std::optional<speech::RecognitionResult> result;
    std::optional<speech::Error> error;
};

struct Script {
    // The running system: a macOS version, or none for another system.
    std::optional<std::array<int, 3>> macOSVersion = std::array<int, 3>{15, 0, 0};
    std::string currentLocale = "en_US";
    // When set, opening the audio file fails with this description (for lack of memory when
    // `openOutOfMemory`).
    std::optional<std::string> openError;
    bool openOutOfMemory = false;

    // Classic recognizer: the status the authorization handler gets, the locales that have a
    // recognizer (with whether it works on the device), and the handler calls of a recognition.
    speech::AuthorizationStatus authorization = speech::AuthorizationStatus::authorized;
    std::map<std::string, bool> recognizers = {{"en-US", true}};
    std::vector<HandlerCall> handlerCalls = {{speech::RecognitionResult{true, "recognized"}, {}}};

    // Analyzer: asked locale to supported equivalent; assets; the results sequence; the steps.
    std::map<std::string, std::string> analyzerLocales = {{"en-US", "en_US"}};
    bool assetsMissing = false;
    std::optional<speech::Error> assetRequestError, downloadError;
    std::vector<std::string> analyzerResults = {"analyzed"};
    std::optional<speech::Error> resultsError; // the sequence ends with this error
    std::optional<speech::Error> analyzeError;
    std::optional<double> lastSampleTime = 2.5;
    std::optional<speech::Error> finalizeError;
};

struct State {
    Script script;
    // Calls into the backend in order, each followed by the thread it came from, e.g.
    // "requestAuthorization @worker".
    std::vector<std::string> calls;
    // Every byte written to standard output, and the separate writes.
    std::string written;
    std::vector<std::string> writes;
    std::optional<int> exitStatus;
    std::string exitThread;
};

State& state();
// A fresh state with the default script.
void reset();
// Runs queued work until the process ends or no work is left.
void run();
// Convenience: `reset` is not called; runs the main flow with `arguments` on the fake main
// thread, then `run`.
void runMainFlowWith(std::vector<std::string> arguments);
// Whether a call starting with `prefix` was logged.
bool called(const std::string& prefix);

} // namespace fake
