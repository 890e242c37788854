// The transcriber's macOS backend: the main run loop and libdispatch for the main loop and the
// workers, Foundation for URLs, locales and the system version, AVFAudio for opening the audio
// file, Speech's SFSpeechRecognizer for the classic recognizer, and the analyzer of macOS 26
// through analyzer_shim.h (the Swift shim Analyzer.swift, or analyzer_unavailable.cpp when the
// SDK lacks the engine). Objective-C++ with ARC: the Objective-C objects
// held in the handle records below are strong references that ARC releases with the record.
#include "../speech.h"
#include "analyzer_shim.h"

#import <AVFAudio/AVFAudio.h>
#import <Foundation/Foundation.h>
#import <Speech/Speech.h>

#include <cerrno>
#include <dispatch/dispatch.h>
#include <unistd.h>
#include <utility>

namespace speech {

namespace {

// nil when the bytes are not UTF-8: Foundation's string initialisers refuse them.
NSString* stringFrom(const std::string& bytes) {
    return [[NSString alloc] initWithBytes:bytes.data()
                                    length:bytes.size()
                                  encoding:NSUTF8StringEncoding];
}

std::string utf8(NSString* string) {
    const char* bytes = string.UTF8String;
    return bytes != nullptr ? std::string(bytes) : std::string();
}

std::string describe(NSError* error) {
    return utf8(error.localizedDescription);
}

// The NSURL of a FileUrl. fileURLWithPath: takes a string and must not be given an empty path,
// so a path that is empty or not UTF-8 (no file on macOS has such a name) gives nil.
NSURL* urlFrom(const FileUrl& url) {
    NSString* path = stringFrom(url.path);
    if (path == nil || path.length == 0) {
        return nil;
    }
    return [NSURL fileURLWithPath:path];
}

} // namespace

// ---- Main loop, workers and the process ------------------------------------------------------

void runMainLoop() {
    // The main run loop, not dispatch_main: CFRunLoopRun on the main thread serves the main queue
    // too, and parts of AVFAudio and Speech deliver through run-loop sources and timers, which
    // dispatch_main would leave unserved. It returns only when stopped, which nothing here does;
    // the loop keeps the promise never to return all the same.
    for (;;) {
        CFRunLoopRun();
    }
}

void dispatchMain(std::function<void()> work) {
    // The block keeps its own copy of `work` until it has run.
    dispatch_async(dispatch_get_main_queue(), ^{
      @autoreleasepool {
          work();
      }
    });
}

void dispatchWorker(std::function<void()> work) {
    // The host waits for the one result, so the engines work at the user-initiated class.
    dispatch_async(dispatch_get_global_queue(QOS_CLASS_USER_INITIATED, 0), ^{
      @autoreleasepool {
          work();
      }
    });
}

void writeStandardOutput(const char* bytes, std::size_t size) {
    // write(2) directly: the bytes must be out before _exit, which flushes no buffer.
    while (size > 0) {
        const ssize_t written = ::write(STDOUT_FILENO, bytes, size);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        bytes += written;
        size -= static_cast<std::size_t>(written);
    }
}

void exitProcess(int status) {
    // _exit, not exit: the speech framework's threads are still running, and no exit handler
    // may write a second object or touch objects they use.
    ::_exit(status);
}

// ---- Files, locales, the system --------------------------------------------------------------

FileUrl fileURLWithPath(const std::string& path) {
    @autoreleasepool {
        NSURL* url = urlFrom(FileUrl{path});
        if (url == nil) {
            // Kept as given; opening it then fails with a readable description.
            return FileUrl{path};
        }
        // fileURLWithPath: resolves a relative path against the current directory; the
        // absolute URL's path is what every later step opens.
        return FileUrl{utf8(url.absoluteURL.path)};
    }
}

std::string currentLocaleIdentifier() {
    @autoreleasepool {
        return utf8(NSLocale.currentLocale.localeIdentifier);
    }
}

bool isOperatingSystemAtLeast(int major, int minor, int patch) {
    // The program is linked against the macOS 26 SDK (the analyzer shim needs it), so the system
    // reports its real version here, not the compatibility version older SDKs are given.
    const NSOperatingSystemVersion version = {major, minor, patch};
    return [NSProcessInfo.processInfo isOperatingSystemAtLeastVersion:version];
}

struct AudioFileObject {
    AVAudioFile* file;
};

AudioFile openAudioFileForReading(const FileUrl& url, Error& error) {
    @autoreleasepool {
        NSURL* fileUrl = urlFrom(url);
        NSError* failure = nil;
        AVAudioFile* file = nil;
        if (fileUrl == nil) {
            failure = [NSError errorWithDomain:NSCocoaErrorDomain
                                          code:NSFileReadInvalidFileNameError
                                      userInfo:nil];
        } else {
            file = [[AVAudioFile alloc] initForReading:fileUrl error:&failure];
        }
        if (file == nil) {
            // A nil result always comes with an error object; the fallback text is only a guard.
            error.localizedDescription =
                failure != nil ? describe(failure) : "The audio file could not be opened.";
            return nullptr;
        }
        return std::make_shared<AudioFileObject>(AudioFileObject{file});
    }
}

// ---- Classic recognizer (SFSpeechRecognizer) --------------------------------------------------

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

// ---- Analyzer (SpeechAnalyzer with a SpeechTranscriber module, macOS 26) ---------------------
//
// Each object holds one reference of its shim handle; a handle the shim could not make (the
// engine is unavailable) is null, and every step on it reports the engine as unavailable.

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
    veltara_transcriber_supported_locale(
        localeIdentifier.c_str(), contextFor<Done>(std::move(done)),
        [](void* context, const char* supported) {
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
    const std::vector<void*> handles = handlesOf(modules);
    veltara_asset_installation_request(
        handles.data(), handles.size(), contextFor<Done>(std::move(done)),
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
    veltara_asset_download_and_install(request ? request->shim.handle : nullptr,
                                       contextFor<Done>(std::move(done)),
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
