/*
 * Plays the speech backend on a single real thread. Calls that finish later put a closure on one
 * of three queues, and the run loop executes the closures one at a time, noting which pretend
 * thread each belongs to. Script, call log, output and queues share one world, so a test resets
 * it, edits the script, queues work and then runs. Ending the process is an exception that unwinds
 * the running closure and stops the loop.
 */
#include "fake_speech.h"

#include "../main_flow.h"

#include <deque>
#include <functional>
#include <sstream>

namespace speech {

struct AudioFileObject {};
struct RecognizerObject {
    bool onDevice;
};
struct RecognitionRequestObject {
    FileUrl url;
    std::string settings;
};
struct TranscriberModuleObject {
    std::string locale;
    std::function<void(const std::string&)> onResult;
    std::function<void(std::optional<Error>)> onEnd;
};
struct AssetInstallationRequestObject {};
struct AnalyzerObject {
    std::vector<TranscriberModule> modules;
};

} // namespace speech

namespace fake {
namespace {

// Not derived from `std::exception`, so a handler for that type lets it pass; a `catch (...)` in
// the code under test would swallow the exit.
struct ProcessExit {
    int status;
};

struct World {
    State state;
    std::deque<std::function<void()>> main, worker, engine;
    // Calls made before the first `run` are logged as "main"; afterwards the name of the last item
    // run stays.
    std::string thread = "main";
};

World& world() {
    static World instance;
    return instance;
}

void log(const std::string& call) {
    world().state.calls.push_back(call + " @" + world().thread);
}

void onEngine(std::function<void()> work) {
    world().engine.push_back(std::move(work));
}

// Runs `work` as if on `thread`; an exit ends everything.
bool runOn(const char* thread, std::function<void()>& work) {
    world().thread = thread;
    try {
        work();
    } catch (const ProcessExit& exit) {
        world().state.exitStatus = exit.status;
        world().state.exitThread = thread;
        // Work still queued dies with the process. The running closure is not among it, since
        // `run` took it off its queue first.
        world().main.clear();
        world().worker.clear();
        world().engine.clear();
        return false;
    }
    return true;
}

} // namespace

State& state() {
    return world().state;
}

void reset() {
    // Assigns into the same object, so a reference got from `state()` stays valid and shows the
    // default script again.
    world() = World{};
}

// The queues are looked at afresh before each item, main first, then worker, then engine. If the
// first of two queued engine callbacks dispatches to main, that main item runs before the second
// callback.
void run() {
    for (;;) {
        auto& w = world();
        std::deque<std::function<void()>>* queue = !w.main.empty()     ? &w.main
                                                   : !w.worker.empty() ? &w.worker
                                                   : !w.engine.empty() ? &w.engine
                                                                       : nullptr;
        if (queue == nullptr || w.state.exitStatus) {
            return;
        }
        const char* thread = queue == &w.main ? "main" : queue == &w.worker ? "worker" : "engine";
        // Taken out before it runs: the item may queue more work, start a nested `run` that must
        // not meet it again, or exit, which clears the queues.
        auto work = std::move(queue->front());
        queue->pop_front();
        if (!runOn(thread, work)) {
            return;
        }
    }
}

void runMainFlowWith(std::vector<std::string> arguments) {
    speech::dispatchMain([arguments]() mutable { runMainFlow(std::move(arguments)); });
    run();
}

bool called(const std::string& prefix) {
    for (const auto& call : world().state.calls) {
        if (call.rfind(prefix, 0) == 0) {
            return true;
        }
    }
    return false;
}

} // namespace fake

namespace speech {

using fake::log;
using fake::onEngine;
using fake::world;

void runMainLoop() {
    fake::run();
    // Reached once the nested `run` is done, and throws so that control does not return to the
    // caller. After exit status 1 it throws 1 again; if the work ran out without an exit, the
    // status is -1.
    throw fake::ProcessExit{world().state.exitStatus.value_or(-1)};
}

void dispatchMain(std::function<void()> work) {
    world().main.push_back(std::move(work));
}

void dispatchWorker(std::function<void()> work) {
    world().worker.push_back(std::move(work));
}

void writeStandardOutput(const char* bytes, std::size_t size) {
    world().state.written.append(bytes, size);
    world().state.writes.emplace_back(bytes, size);
}

void exitProcess(int status) {
    // Nothing after the call runs, as with a real exit, but unwinding does run the destructors of
    // the caller's locals.
    throw fake::ProcessExit{status};
}

void takeStandardStreams() {
    // The test process's descriptors are the test's own.
}

std::string platformExitReason() {
    return {};
}

FileUrl fileURLWithPath(const std::string& path) {
    // "a.wav" becomes "/cwd/a.wav", while "/a.wav" stays as it is.
    return {path.rfind('/', 0) == 0 ? path : "/cwd/" + path};
}

std::string currentLocaleIdentifier() {
    return world().state.script.currentLocale;
}

bool isOperatingSystemAtLeast(int major, int minor, int patch) {
    const auto& version = world().state.script.macOSVersion;
    // Arrays compare element by element from the left: 15.0.0 is at least 14.6.1 because 15 > 14.
    // Without a macOS version the answer is false.
    return version && *version >= std::array<int, 3>{major, minor, patch};
}

AudioFile openAudioFileForReading(const FileUrl& url, Error& error) {
    log("openAudioFileForReading " + url.path);
    // `openOutOfMemory` matters only along with `openError`; alone it leaves the open successful.
    if (const auto& failure = world().state.script.openError) {
        error.localizedDescription = *failure;
        error.outOfMemory = world().state.script.openOutOfMemory;
        return nullptr;
    }
    return std::make_shared<AudioFileObject>();
}

void requestAuthorization(std::function<void(AuthorizationStatus)> handler) {
    log("requestAuthorization");
    // The status is read when the item runs, so a script change made after the request still
    // counts.
    onEngine([handler = std::move(handler)] { handler(world().state.script.authorization); });
}

Recognizer recognizerWithLocale(const std::string& localeIdentifier) {
    log("recognizerWithLocale " + localeIdentifier);
    const auto& recognizers = world().state.script.recognizers;
    // The identifier must match exactly: with the default script "en-US" is found and "en_US"
    // gives null.
    const auto found = recognizers.find(localeIdentifier);
    if (found == recognizers.end()) {
        return nullptr;
    }
    return std::make_shared<RecognizerObject>(RecognizerObject{found->second});
}

bool supportsOnDeviceRecognition(const Recognizer& recognizer) {
    return recognizer->onDevice;
}

RecognitionRequest urlRecognitionRequest(const FileUrl& url) {
    auto request = std::make_shared<RecognitionRequestObject>();
    request->url = url;
    return request;
}

void setRequiresOnDeviceRecognition(const RecognitionRequest& request, bool value) {
    // The settings gather in call order and end up in the log line of `recognitionTask`, for
    // instance " onDevice=1 partial=0".
    request->settings += " onDevice=" + std::to_string(value);
}

void setShouldReportPartialResults(const RecognitionRequest& request, bool value) {
    request->settings += " partial=" + std::to_string(value);
}

void setAddsPunctuation(const RecognitionRequest& request, bool value) {
    request->settings += " punctuation=" + std::to_string(value);
}

void recognitionTask(const Recognizer&, const RecognitionRequest& request,
                     RecognitionHandler handler) {
    log("recognitionTask " + request->url.path + request->settings);
    // Every queued call goes to this one handler object, so state it keeps carries over from call
    // to call; with no scripted calls it is never invoked.
    auto shared = std::make_shared<RecognitionHandler>(std::move(handler));
    for (const auto& call : world().state.script.handlerCalls) {
        onEngine([shared, call] { (*shared)(call.result, call.error); });
    }
}

void transcriberSupportedLocale(const std::string& localeIdentifier,
                                std::function<void(std::optional<std::string>)> done) {
    log("transcriberSupportedLocale " + localeIdentifier);
    onEngine([localeIdentifier, done = std::move(done)] {
        const auto& locales = world().state.script.analyzerLocales;
        const auto found = locales.find(localeIdentifier);
        done(found == locales.end() ? std::nullopt : std::optional(found->second));
    });
}

TranscriberModule makeTranscriber(const std::string& supportedLocaleIdentifier) {
    log("makeTranscriber " + supportedLocaleIdentifier);
    auto module = std::make_shared<TranscriberModuleObject>();
    module->locale = supportedLocaleIdentifier;
    return module;
}

void assetInstallationRequest(
    const std::vector<TranscriberModule>& modules,
    std::function<void(AssetInstallationRequest, std::optional<Error>)> done) {
    log("assetInstallationRequest " + std::to_string(modules.size()));
    onEngine([done = std::move(done)] {
        const auto& script = world().state.script;
        // Three answers: an error, a request when assets are missing, or null without an error
        // when there is nothing to install.
        if (script.assetRequestError) {
            done(nullptr, script.assetRequestError);
        } else {
            done(script.assetsMissing ? std::make_shared<AssetInstallationRequestObject>()
                                      : nullptr,
                 std::nullopt);
        }
    });
}

void downloadAndInstall(const AssetInstallationRequest&,
                        std::function<void(std::optional<Error>)> done) {
    log("downloadAndInstall");
    onEngine([done = std::move(done)] { done(world().state.script.downloadError); });
}

void transcriberResults(const TranscriberModule& transcriber,
                        std::function<void(const std::string&)> onResult,
                        std::function<void(std::optional<Error>)> onEnd) {
    log("transcriberResults");
    transcriber->onResult = std::move(onResult);
    transcriber->onEnd = std::move(onEnd);
}

Analyzer makeAnalyzer(const std::vector<TranscriberModule>& modules) {
    log("makeAnalyzer " + std::to_string(modules.size()));
    // The analyzer shares the modules, so callbacks subscribed after its creation are seen too.
    return std::make_shared<AnalyzerObject>(AnalyzerObject{modules});
}

namespace {

// Ends the results sequence of every module of `analyzer`, as finishing the analysis does.
void endResults(const Analyzer& analyzer) {
    for (const auto& module : analyzer->modules) {
        if (module->onEnd) {
            auto onEnd = std::move(module->onEnd);
            // A moved-from function has no specified state, so it is cleared by hand; a second
            // finish or cancel then does not end the sequence twice.
            module->onEnd = nullptr;
            onEngine([onEnd = std::move(onEnd)] { onEnd(world().state.script.resultsError); });
        }
    }
}

} // namespace

void analyzeSequence(const Analyzer& analyzer, const AudioFile&,
                     std::function<void(std::optional<double>, std::optional<Error>)> done) {
    log("analyzeSequence");
    const auto& script = world().state.script;
    // A failed analysis delivers no results and leaves the results sequences open until the
    // analyzer is finished or cancelled.
    if (script.analyzeError) {
        onEngine(
            [done = std::move(done)] { done(std::nullopt, world().state.script.analyzeError); });
        return;
    }
    // Results reach only a collector that subscribed before the analysis began.
    for (const auto& module : analyzer->modules) {
        if (module->onResult) {
            for (const auto& result : script.analyzerResults) {
                onEngine([module, result] { module->onResult(result); });
            }
        }
    }
    // Queued behind the results, so the collector has been called with each of them before the
    // analysis reports its end.
    onEngine([done = std::move(done)] { done(world().state.script.lastSampleTime, std::nullopt); });
}

void finalizeAndFinish(const Analyzer& analyzer, double through,
                       std::function<void(std::optional<Error>)> done) {
    std::ostringstream text;
    // A stream prints 2.5 as "2.5", where `std::to_string` would log "2.500000".
    text << "finalizeAndFinish " << through;
    log(text.str());
    // On this path `endResults` is skipped, so a collector sees its end only after
    // `cancelAndFinishNow`.
    if (const auto& error = world().state.script.finalizeError) {
        onEngine([done = std::move(done), error] { done(error); });
        return;
    }
    // Must come before queuing `done`: the collector's end callback then runs ahead of the
    // completion.
    endResults(analyzer);
    onEngine([done = std::move(done)] { done(std::nullopt); });
}

void cancelAndFinishNow(const Analyzer& analyzer, std::function<void()> done) {
    log("cancelAndFinishNow");
    endResults(analyzer);
    onEngine(std::move(done));
}

} // namespace speech
