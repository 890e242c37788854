// The analyzer path: locale, module and assets, then the collector and the analysis.
#include "engines.h"

#include <memory>
#include <mutex>
#include <utility>

namespace {

// One call's join of the analysis and the collector. The collector's text is its own until it
// ends; then it hands over its outcome here, under the lock, once. The engine objects are read
// and released from the engines' threads (the analysis's callback, the collector's end), so
// they too are touched under the lock only.
struct AnalyzerRun {
    std::function<void(AnalyzerOutcome)> done;
    std::mutex lock;
    bool finished = false; // `done` was called, or the path ended early with an error
    bool analysisEnded = false;
    std::optional<std::variant<std::string, speech::Error>> collected;
    speech::TranscriberModule transcriber;
    std::vector<speech::TranscriberModule> modules;
    speech::Analyzer analyzer;
};

using Run = std::shared_ptr<AnalyzerRun>;

// Completes the call at most once; with `outcome` or, when the analysis and the collector have
// both ended, with the collector's text or error.
void finish(const Run& run, std::optional<AnalyzerOutcome> outcome) {
    std::function<void(AnalyzerOutcome)> done;
    speech::Analyzer analyzer;
    std::vector<speech::TranscriberModule> modules;
    speech::TranscriberModule transcriber;
    {
        std::lock_guard guard(run->lock);
        if (run->finished) {
            return;
        }
        if (!outcome) {
            if (!run->analysisEnded || !run->collected) {
                return;
            }
            if (auto* text = std::get_if<std::string>(&*run->collected)) {
                outcome = AnalyzerOutcome(std::optional<std::string>(std::move(*text)));
            } else {
                outcome = AnalyzerOutcome(std::get<speech::Error>(*run->collected));
            }
        }
        run->finished = true;
        done = std::move(run->done);
        analyzer = std::move(run->analyzer);
        modules = std::move(run->modules);
        transcriber = std::move(run->transcriber);
    }
    // Release the engine objects before reporting, outside the lock (their teardown may call
    // back); the abandoned collector's backend keeps what it still needs itself.
    analyzer.reset();
    modules.clear();
    transcriber.reset();
    done(std::move(*outcome));
}

void analysisEnded(const Run& run) {
    {
        std::lock_guard guard(run->lock);
        run->analysisEnded = true;
    }
    finish(run, std::nullopt);
}

void startCollector(const Run& run, const speech::TranscriberModule& transcriber) {
    auto text = std::make_shared<std::string>();
    speech::transcriberResults(
        transcriber,
        // Every result counts, final or not, joined end to end with nothing between.
        [text](const std::string& result) { text->append(result); },
        [run, text](std::optional<speech::Error> error) {
            {
                std::lock_guard guard(run->lock);
                if (error) {
                    run->collected.emplace(std::move(*error));
                } else {
                    run->collected.emplace(std::move(*text));
                }
            }
            finish(run, std::nullopt);
        });
}

// The run's analyzer, or none once the run has finished (and released it).
speech::Analyzer currentAnalyzer(const Run& run) {
    std::lock_guard guard(run->lock);
    return run->analyzer;
}

void analyze(const Run& run, const speech::AudioFile& file) {
    std::vector<speech::TranscriberModule> modules;
    speech::TranscriberModule transcriber;
    {
        std::lock_guard guard(run->lock);
        modules = run->modules;
        transcriber = run->transcriber;
    }
    // The collector may end (and finish the run) on its own thread from here on.
    startCollector(run, transcriber);
    auto analyzer = speech::makeAnalyzer(modules);
    {
        std::lock_guard guard(run->lock);
        if (run->finished) {
            return;
        }
        run->analyzer = analyzer;
    }
    speech::analyzeSequence(
        analyzer, file,
        [run](std::optional<double> lastSampleTime, std::optional<speech::Error> error) {
            if (error) {
                finish(run, AnalyzerOutcome(std::move(*error)));
                return;
            }
            const auto analyzer = currentAnalyzer(run);
            if (!analyzer) {
                return; // finished meanwhile: nothing to finalize
            }
            if (lastSampleTime) {
                speech::finalizeAndFinish(analyzer, *lastSampleTime,
                                          [run](std::optional<speech::Error> error) {
                                              if (error) {
                                                  finish(run, AnalyzerOutcome(std::move(*error)));
                                              } else {
                                                  analysisEnded(run);
                                              }
                                          });
            } else {
                // Nothing was read, so there is nothing to finalize through.
                speech::cancelAndFinishNow(analyzer, [run] { analysisEnded(run); });
            }
        });
}

} // namespace

void transcribeWithAnalyzer(const speech::AudioFile& file, const std::string& locale,
                            std::function<void(AnalyzerOutcome)> done) {
    auto run = std::make_shared<AnalyzerRun>();
    run->done = std::move(done);
    speech::transcriberSupportedLocale(locale, [run, file](std::optional<std::string> supported) {
        if (!supported) {
            finish(run, AnalyzerOutcome(std::optional<std::string>()));
            return;
        }
        run->transcriber = speech::makeTranscriber(*supported);
        run->modules = {run->transcriber};
        speech::assetInstallationRequest(
            run->modules, [run, file](const speech::AssetInstallationRequest& request,
                                      std::optional<speech::Error> error) {
                if (error) {
                    finish(run, AnalyzerOutcome(std::move(*error)));
                } else if (request) {
                    speech::downloadAndInstall(
                        request, [run, file](std::optional<speech::Error> error) {
                            if (error) {
                                finish(run, AnalyzerOutcome(std::move(*error)));
                            } else {
                                analyze(run, file);
                            }
                        });
                } else {
                    analyze(run, file);
                }
            });
    });
}
