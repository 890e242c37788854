// The analyzer engine exists only on macOS 26 and later; the system version query keeps the
// main flow from calling it here. Should anything call it, it supports no locale and every
// other step fails.
#include "../speech.h"

namespace speech {

namespace {
const Error unavailable{"The speech analyzer is not available on this system."};
}

struct TranscriberModuleObject {};
struct AssetInstallationRequestObject {};
struct AnalyzerObject {};

void transcriberSupportedLocale(const std::string&,
                                std::function<void(std::optional<std::string>)> done) {
    dispatchWorker([done = std::move(done)] { done(std::nullopt); });
}

TranscriberModule makeTranscriber(const std::string&) {
    return std::make_shared<TranscriberModuleObject>();
}

void assetInstallationRequest(
    const std::vector<TranscriberModule>&,
    std::function<void(AssetInstallationRequest, std::optional<Error>)> done) {
    dispatchWorker([done = std::move(done)] { done(nullptr, unavailable); });
}

void downloadAndInstall(const AssetInstallationRequest&,
                        std::function<void(std::optional<Error>)> done) {
    dispatchWorker([done = std::move(done)] { done(unavailable); });
}

// speech.h's signature, which the darwin backend needs; this one has no results to pass on.
// NOLINTNEXTLINE(performance-unnecessary-value-param)
void transcriberResults(const TranscriberModule&, std::function<void(const std::string&)>,
                        std::function<void(std::optional<Error>)> onEnd) {
    dispatchWorker([onEnd = std::move(onEnd)] { onEnd(unavailable); });
}

Analyzer makeAnalyzer(const std::vector<TranscriberModule>&) {
    return std::make_shared<AnalyzerObject>();
}

void analyzeSequence(const Analyzer&, const AudioFile&,
                     std::function<void(std::optional<double>, std::optional<Error>)> done) {
    dispatchWorker([done = std::move(done)] { done(std::nullopt, unavailable); });
}

void finalizeAndFinish(const Analyzer&, double, std::function<void(std::optional<Error>)> done) {
    dispatchWorker([done = std::move(done)] { done(unavailable); });
}

void cancelAndFinishNow(const Analyzer&, std::function<void()> done) {
    dispatchWorker(std::move(done));
}

} // namespace speech
