// The classic recognizer on macOS: Speech's SFSpeechRecognizer.
#include "backend.h"

#import <Speech/Speech.h>

#include <utility>

namespace speech {

struct RecognizerObject {
    SFSpeechRecognizer* recognizer;
};

struct RecognitionRequestObject {
    // nil only for a URL that urlFrom refuses, which the main flow has already opened, so never
    // in practice; recognitionTask then reports an error.
    SFSpeechURLRecognitionRequest* request;
};

void requestAuthorization(std::function<void(AuthorizationStatus)> handler) {
    // The framework calls back on a queue of its own choosing and does not promise never to do
    // so inside this call, so the status is passed on through a worker. The statuses are the
    // framework's own values 0 to 3.
    [SFSpeechRecognizer requestAuthorization:^(SFSpeechRecognizerAuthorizationStatus status) {
      dispatchWorker([handler, status] { handler(static_cast<AuthorizationStatus>(status)); });
    }];
}

Recognizer recognizerWithLocale(const std::string& localeIdentifier) {
    @autoreleasepool {
        NSString* identifier = stringFrom(localeIdentifier);
        if (identifier == nil) {
            return nullptr;
        }
        // initWithLocale: returns nil when no recognizer serves the locale.
        SFSpeechRecognizer* recognizer = [[SFSpeechRecognizer alloc]
            initWithLocale:[NSLocale localeWithLocaleIdentifier:identifier]];
        if (recognizer == nil) {
            return nullptr;
        }
        return std::make_shared<RecognizerObject>(RecognizerObject{recognizer});
    }
}

bool supportsOnDeviceRecognition(const Recognizer& recognizer) {
    return recognizer->recognizer.supportsOnDeviceRecognition == YES;
}

RecognitionRequest urlRecognitionRequest(const FileUrl& url) {
    @autoreleasepool {
        NSURL* fileUrl = urlFrom(url);
        SFSpeechURLRecognitionRequest* request =
            fileUrl != nil ? [[SFSpeechURLRecognitionRequest alloc] initWithURL:fileUrl] : nil;
        return std::make_shared<RecognitionRequestObject>(RecognitionRequestObject{request});
    }
}

void setRequiresOnDeviceRecognition(const RecognitionRequest& request, bool value) {
    request->request.requiresOnDeviceRecognition = value ? YES : NO;
}

void setShouldReportPartialResults(const RecognitionRequest& request, bool value) {
    request->request.shouldReportPartialResults = value ? YES : NO;
}

void setAddsPunctuation(const RecognitionRequest& request, bool value) {
    // addsPunctuation first appeared in macOS 13. The core only calls this on 13 and later, but
    // the program is built for 12, so the compiler needs the guard to let the property be used
    // (it is weakly linked); on 12 the request is left as it is.
    if (@available(macOS 13, *)) {
        request->request.addsPunctuation = value ? YES : NO;
    }
}

namespace {

// The classic recognizer's "No speech detected" (kAFAssistantErrorDomain 1110), which it gives
// for a file with nothing but silence or noise in it.
bool isNoSpeech(NSError* error) {
    return error != nil && [error.domain isEqualToString:@"kAFAssistantErrorDomain"] &&
           error.code == 1110;
}

} // namespace

void recognitionTask(const Recognizer& recognizer, const RecognitionRequest& request,
                     RecognitionHandler handler) {
    SFSpeechRecognizer* speechRecognizer = recognizer->recognizer;
    SFSpeechURLRecognitionRequest* urlRequest = request->request;
    if (urlRequest == nil) {
        dispatchWorker([handler = std::move(handler)] {
            handler(std::nullopt, Error{"The audio file could not be opened."});
        });
        return;
    }
    // The recognizer calls the result handler on its `queue`, left at its default: the main
    // operation queue, which runs on the main dispatch queue that the main run loop serves.
    // Results therefore arrive only while the main thread is free, which is why the core never
    // blocks it: the main flow returns once an engine has started, and every wait is a callback.
    SFSpeechRecognitionTask* task = [speechRecognizer
        recognitionTaskWithRequest:urlRequest
                     resultHandler:^(SFSpeechRecognitionResult* result, NSError* error) {
                       @autoreleasepool {
                           if (isNoSpeech(error)) {
                               // A recording with no speech in it is an empty transcript, as
                               // the analyzer reports it: a silent file gives {"text":""}
                               // whichever engine the system has.
                               handler(RecognitionResult{true, std::string()}, std::nullopt);
                               return;
                           }
                           std::optional<RecognitionResult> delivered;
                           if (result != nil) {
                               delivered = RecognitionResult{
                                   result.isFinal == YES,
                                   utf8(result.bestTranscription.formattedString)};
                           }
                           std::optional<Error> failure;
                           if (error != nil) {
                               failure = Error{describe(error)};
                           }
                           handler(delivered, failure);
                       }
                     }];
    // The task must outlive the handler's last call. A run starts one recognition, so the task
    // is simply kept until the process ends; the block it holds keeps the handler.
    static NSMutableArray<SFSpeechRecognitionTask*>* startedTasks = [NSMutableArray array];
    if (task != nil) {
        @synchronized(startedTasks) {
            [startedTasks addObject:task];
        }
    }
}

} // namespace speech
