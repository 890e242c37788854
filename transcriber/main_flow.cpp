#include "main_flow.h"

#include "engines.h"
#include "fatal_signals.h"
#include "output.h"

#include <utility>

std::vector<std::string> arguments;
speech::FileUrl url;
std::string locale;
speech::AudioFile file;

namespace {

void finishWithTranscript(const std::string& transcript) {
    emit(Output{trimWhitespaceAndNewlines(transcript), std::nullopt, std::nullopt}, 0);
}

// `work` on the worker, which is given its signal stack first: the engines run there.
void onWorker(std::function<void()> work) {
    speech::dispatchWorker([work = std::move(work)] {
        armFatalSignalStack();
        work();
    });
}

void recognize() {
    onWorker([] {
        transcribeWithRecognizer(url, locale, [](RecognizerOutcome outcome) {
            speech::dispatchMain([outcome = std::move(outcome)] {
                if (const auto* error = std::get_if<speech::Error>(&outcome)) {
                    fail("failed", error->localizedDescription);
                }
                finishWithTranscript(std::get<std::string>(outcome));
            });
        });
    });
}

void analyzeThenRecognize() {
    onWorker([] {
        transcribeWithAnalyzer(file, locale, [](AnalyzerOutcome outcome) {
            speech::dispatchMain([outcome = std::move(outcome)] {
                // An analyzer error is dropped without a trace; the recognizer decides.
                if (const auto* text = std::get_if<std::optional<std::string>>(&outcome);
                    text && *text) {
                    finishWithTranscript(**text);
                }
                recognize();
            });
        });
    });
}

} // namespace

void runMainFlow(std::vector<std::string> argumentList) {
    arguments = std::move(argumentList);
    if (arguments.size() < 2) {
        fail("usage", "veltara-transcriber <audio-file> [locale]");
    }
    url = speech::fileURLWithPath(arguments[1]);
    // An empty identifier is still an identifier.
    locale = arguments.size() >= 3 ? arguments[2] : speech::currentLocaleIdentifier();
    speech::Error error;
    file = speech::openAudioFileForReading(url, error);
    if (!file) {
        // A file that could not be read for lack of memory is not a bad file.
        fail(error.outOfMemory ? "failed" : "unreadable-audio", error.localizedDescription);
    }
    if (speech::isOperatingSystemAtLeast(26, 0, 0)) {
        analyzeThenRecognize();
    } else {
        recognize();
    }
}
