// The recognizer path: authorization, the locale check, the request, and one completion.
#include "engines.h"
#include "output.h"

#include <atomic>
#include <memory>

speech::RecognitionHandler recognitionResultHandler(std::function<void(RecognizerOutcome)> done) {
    struct Completion {
        std::atomic<bool> completed{false};
        std::function<void(RecognizerOutcome)> done;
    };
    auto completion = std::make_shared<Completion>();
    completion->done = std::move(done);
    return [completion](const std::optional<speech::RecognitionResult>& result,
                        const std::optional<speech::Error>& error) {
        if (!error && !(result && result->isFinal)) {
            return;
        }
        // Check and set in one step: two threads may call at once, and only one may complete.
        if (completion->completed.exchange(true)) {
            return;
        }
        auto done = std::move(completion->done);
        if (error) {
            done(*error);
        } else {
            done(result->formattedString);
        }
    };
}

void transcribeWithRecognizer(const speech::FileUrl& url, const std::string& locale,
                              std::function<void(RecognizerOutcome)> done) {
    speech::requestAuthorization(
        [url, locale, done = std::move(done)](speech::AuthorizationStatus status) mutable {
            if (status != speech::AuthorizationStatus::authorized) {
                fail("not-authorized", "Speech recognition is not allowed");
            }
            speech::Recognizer recognizer = speech::recognizerWithLocale(locale);
            if (!recognizer || !speech::supportsOnDeviceRecognition(recognizer)) {
                fail("unsupported-locale", "On-device dictation does not support " + locale);
            }
            speech::RecognitionRequest request = speech::urlRecognitionRequest(url);
            speech::setRequiresOnDeviceRecognition(request, true);
            speech::setShouldReportPartialResults(request, false);
            if (speech::isOperatingSystemAtLeast(13, 0, 0)) {
                speech::setAddsPunctuation(request, true);
            }
            // The recognizer and the request stay alive until the wait ends: the completing call
            // releases the only copy of `held` besides the backend's.
            auto held = std::make_shared<std::pair<speech::Recognizer, speech::RecognitionRequest>>(
                recognizer, request);
            speech::recognitionTask(
                recognizer, request,
                recognitionResultHandler([held, done = std::move(done)](RecognizerOutcome outcome) {
                    done(std::move(outcome));
                }));
        });
}
