// The analyzer of macOS 26 (SpeechAnalyzer with a SpeechTranscriber module), through
// analyzer_shim.h: the Swift shim Analyzer.swift, or analyzer_unavailable.cpp when the SDK lacks
// the engine.
//
// Each object holds one reference of its shim handle; a handle the shim could not make (the
// engine is unavailable) is null, and every step on it reports the engine as unavailable.
#include "analyzer_shim.h"
#include "backend.h"

#include <dispatch/dispatch.h>

#include <atomic>
#include <memory>
#include <utility>
#include <vector>

namespace speech {

namespace {

struct ShimHandle {
    explicit ShimHandle(void* value) : handle(value) {}
    ~ShimHandle() { veltara_analyzer_release(handle); }
    ShimHandle(const ShimHandle&) = delete;
    ShimHandle& operator=(const ShimHandle&) = delete;
    void* handle;
};

// Completions cross the C boundary as a heap copy of the std::function; the trampoline that
// runs it deletes it, once.
template <typename Function> void* contextFor(Function function) {
    return new Function(std::move(function));
}

template <typename Function> std::unique_ptr<Function> takeContext(void* context) {
    return std::unique_ptr<Function>(static_cast<Function*>(context));
}

std::optional<Error> errorFrom(const char* error) {
    return error != nullptr ? std::optional<Error>(Error{error}) : std::nullopt;
}

// The asset steps have no end of their own: the locale lookup, the installation request and the
// model download all go to the asset service, and on a slow or stalled network or service each
// would hold the host's one result back for as long as it takes. Past this limit a step ends as
// if it had failed, so the transcriber falls back to the classic recognizer; the step itself
// goes on until the process ends.
constexpr double stepTimeLimit = 30;

// Whichever comes first answers: the step's own end, or `onLimit` after stepTimeLimit seconds;
// the other finds it answered. Returns the answer for the step to call, any number of times.
template <typename... Args>
std::function<void(Args...)>
raced(std::function<void(Args...)> done,
      std::function<void(const std::function<void(Args...)>&)> onLimit) {
    struct Race {
        std::atomic<bool> answered{false};
        std::function<void(Args...)> done;
    };
    auto race = std::make_shared<Race>();
    race->done = std::move(done);
    std::function<void(Args...)> answer = [race](Args... args) {
        if (!race->answered.exchange(true)) {
            race->done(std::move(args)...);
        }
    };
    dispatch_after(
        dispatch_time(DISPATCH_TIME_NOW, static_cast<std::int64_t>(stepTimeLimit * NSEC_PER_SEC)),
        dispatch_get_global_queue(QOS_CLASS_USER_INITIATED, 0), ^{
          onLimit(answer);
        });
    return answer;
}

} // namespace

struct TranscriberModuleObject {
    explicit TranscriberModuleObject(void* handle) : shim(handle) {}
    ShimHandle shim;
};

struct AssetInstallationRequestObject {
    explicit AssetInstallationRequestObject(void* handle) : shim(handle) {}
    ShimHandle shim;
};

struct AnalyzerObject {
    explicit AnalyzerObject(void* handle) : shim(handle) {}
    ShimHandle shim;
};

namespace {

std::vector<void*> handlesOf(const std::vector<TranscriberModule>& modules) {
    std::vector<void*> handles;
    handles.reserve(modules.size());
    for (const auto& module : modules) {
        handles.push_back(module ? module->shim.handle : nullptr);
    }
    return handles;
}

} // namespace

void transcriberSupportedLocale(const std::string& localeIdentifier,
                                std::function<void(std::optional<std::string>)> done) {
    using Done = std::function<void(std::optional<std::string>)>;
    // No answer in time counts as no supported locale: the recognizer takes over.
    const Done race = raced<std::optional<std::string>>(
        std::move(done), [](const Done& answer) { answer(std::nullopt); });
    veltara_transcriber_supported_locale(
        localeIdentifier.c_str(), contextFor<Done>(race), [](void* context, const char* supported) {
            const auto done = takeContext<Done>(context);
            (*done)(supported != nullptr ? std::optional<std::string>(supported) : std::nullopt);
        });
}

TranscriberModule makeTranscriber(const std::string& supportedLocaleIdentifier) {
    return std::make_shared<TranscriberModuleObject>(
        veltara_transcriber_make(supportedLocaleIdentifier.c_str()));
}

void assetInstallationRequest(
    const std::vector<TranscriberModule>& modules,
    std::function<void(AssetInstallationRequest, std::optional<Error>)> done) {
    using Done = std::function<void(AssetInstallationRequest, std::optional<Error>)>;
    const Done race = raced<AssetInstallationRequest, std::optional<Error>>(
        std::move(done), [](const Done& answer) {
            answer(nullptr, Error{"The speech assets were not found within 30 seconds"});
        });
    const std::vector<void*> handles = handlesOf(modules);
    veltara_asset_installation_request(
        handles.data(), handles.size(), contextFor<Done>(race),
        [](void* context, void* request, const char* error) {
            const auto done = takeContext<Done>(context);
            AssetInstallationRequest held;
            if (request != nullptr) {
                held = std::make_shared<AssetInstallationRequestObject>(request);
            }
            (*done)(std::move(held), errorFrom(error));
        });
}

void downloadAndInstall(const AssetInstallationRequest& request,
                        std::function<void(std::optional<Error>)> done) {
    using Done = std::function<void(std::optional<Error>)>;
    const auto race = raced<std::optional<Error>>(std::move(done), [](const Done& answer) {
        answer(Error{"The speech assets did not download within 30 seconds"});
    });
    veltara_asset_download_and_install(request ? request->shim.handle : nullptr,
                                       contextFor<Done>(race),
                                       [](void* context, const char* error) {
                                           const auto done = takeContext<Done>(context);
                                           (*done)(errorFrom(error));
                                       });
}

void transcriberResults(const TranscriberModule& transcriber,
                        std::function<void(const std::string&)> onResult,
                        std::function<void(std::optional<Error>)> onEnd) {
    struct Subscription {
        std::function<void(const std::string&)> onResult;
        std::function<void(std::optional<Error>)> onEnd;
    };
    veltara_transcriber_results(
        transcriber ? transcriber->shim.handle : nullptr,
        contextFor(Subscription{std::move(onResult), std::move(onEnd)}),
        [](void* context, const char* text) {
            // Not the last call: the subscription stays for the end.
            static_cast<Subscription*>(context)->onResult(text != nullptr ? text : "");
        },
        [](void* context, const char* error) {
            const auto subscription = takeContext<Subscription>(context);
            subscription->onEnd(errorFrom(error));
        });
}

Analyzer makeAnalyzer(const std::vector<TranscriberModule>& modules) {
    const std::vector<void*> handles = handlesOf(modules);
    return std::make_shared<AnalyzerObject>(veltara_analyzer_make(handles.data(), handles.size()));
}

void analyzeSequence(const Analyzer& analyzer, const AudioFile& file,
                     std::function<void(std::optional<double>, std::optional<Error>)> done) {
    using Done = std::function<void(std::optional<double>, std::optional<Error>)>;
    // Passed unretained; the shim takes its own reference before this call returns.
    void* audioFile = file ? (__bridge void*)file->file : nullptr;
    veltara_analyzer_analyze_sequence(
        analyzer ? analyzer->shim.handle : nullptr, audioFile, contextFor<Done>(std::move(done)),
        [](void* context, int hasLastSampleTime, double lastSampleSeconds, const char* error) {
            const auto done = takeContext<Done>(context);
            if (error != nullptr) {
                (*done)(std::nullopt, Error{error});
            } else if (hasLastSampleTime != 0) {
                (*done)(lastSampleSeconds, std::nullopt);
            } else {
                (*done)(std::nullopt, std::nullopt);
            }
        });
}

void finalizeAndFinish(const Analyzer& analyzer, double through,
                       std::function<void(std::optional<Error>)> done) {
    using Done = std::function<void(std::optional<Error>)>;
    veltara_analyzer_finalize_and_finish(analyzer ? analyzer->shim.handle : nullptr, through,
                                         contextFor<Done>(std::move(done)),
                                         [](void* context, const char* error) {
                                             const auto done = takeContext<Done>(context);
                                             (*done)(errorFrom(error));
                                         });
}

void cancelAndFinishNow(const Analyzer& analyzer, std::function<void()> done) {
    using Done = std::function<void()>;
    veltara_analyzer_cancel_and_finish_now(analyzer ? analyzer->shim.handle : nullptr,
                                           contextFor<Done>(std::move(done)), [](void* context) {
                                               const auto done = takeContext<Done>(context);
                                               (*done)();
                                           });
}

} // namespace speech
