// The system services the transcriber reaches the platform through: the main loop and workers,
// standard output, audio files, URLs and locales, the system version, and the two speech engines
// (the classic recognizer and, from macOS 26, the analyzer with its transcriber module).
//
// One header of free functions; exactly one backend defines them (darwin/, linux/, or the fake
// in tests/), chosen by the build. The vocabulary is Apple's: authorization statuses, a URL
// recognition request with its settings, a result handler called any number of times, and the
// analyzer's asynchronous steps, each turned into a call that completes through a callback.
//
// Unless a declaration says otherwise, a function may be called from any thread. Completion
// callbacks may run on any thread, and never inside the call that takes them. Handles are
// reference-counted: whoever holds one keeps the object alive, and a backend keeps what it still
// needs alive on its own. Nothing here throws.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace speech {

// A platform error reduced to what the transcriber reports of it.
struct Error {
    std::string localizedDescription;
    // The platform ran out of memory: the error says nothing about the file or the audio.
    bool outOfMemory = false;
};

// ---- Main loop, workers and the process ------------------------------------------------------

// Runs the main loop on the calling (main) thread: every `dispatchMain` work item, one at a time.
// Never returns; the process ends through `exitProcess`.
[[noreturn]] void runMainLoop();

// Submits `work` to the main loop; it runs on the main thread, in submission order.
// Callable from any thread.
void dispatchMain(std::function<void()> work);

// Submits `work` to run off the main thread, on a worker of the backend's choosing.
// Callable from any thread.
void dispatchWorker(std::function<void()> work);

// Writes all `size` bytes to standard output in one unbuffered write (repeated only when the
// system writes part of them). Failures are ignored. Callable from any thread.
void writeStandardOutput(const char* bytes, std::size_t size);

// Ends the process at once with `status`, from any thread, without running exit handlers or
// draining any queue.
[[noreturn]] void exitProcess(int status);

// Called first of all by the program's entry, before anything opens a descriptor: descriptors
// 0 to 2 stay open (on /dev/null where the host closed them), so that nothing opened later
// lands on them, and standard error is pointed away from the host for the whole run; what the
// platform's libraries write there is kept for `platformExitReason`. Main thread.
void takeStandardStreams();

// Why the platform's libraries ended the process (they call exit() on some fatal errors), from
// what they last wrote on standard error: a readable sentence, or "" when they said nothing
// that tells. Callable from any thread, from an exit handler too.
std::string platformExitReason();

// ---- Files, locales, the system --------------------------------------------------------------

// A file URL: an absolute path.
struct FileUrl {
    std::string path;
};

// URL(fileURLWithPath:): a relative path is taken relative to the current working directory.
// Never fails. Callable from any thread.
FileUrl fileURLWithPath(const std::string& path);

// The identifier of the user's current locale, e.g. "en_US". Never fails. Main thread.
std::string currentLocaleIdentifier();

// True when the running system is macOS `major.minor.patch` or later; false on any other system.
// Callable from any thread.
bool isOperatingSystemAtLeast(int major, int minor, int patch);

// An audio file opened for reading (AVAudioFile); closed when the last handle goes.
struct AudioFileObject;
using AudioFile = std::shared_ptr<AudioFileObject>;

// AVAudioFile initForReading:error:. Returns the open file, or none with `error` set to the
// platform's localized description of why it cannot be read, and marked `outOfMemory` when
// memory ran out before the file could be judged. Main thread.
AudioFile openAudioFileForReading(const FileUrl& url, Error& error);

// ---- Classic recognizer (SFSpeechRecognizer) --------------------------------------------------

enum class AuthorizationStatus : int {
    notDetermined = 0,
    denied = 1,
    restricted = 2,
    authorized = 3,
};

// requestAuthorization:. Calls `handler` once with the current status, on a thread of the
// backend's choosing; the first request may ask the user. Callable from any thread.
void requestAuthorization(std::function<void(AuthorizationStatus)> handler);

struct RecognizerObject;
using Recognizer = std::shared_ptr<RecognizerObject>;

// initWithLocale:. Returns none when the locale has no recognizer. Callable from any thread.
Recognizer recognizerWithLocale(const std::string& localeIdentifier);

// supportsOnDeviceRecognition: true when `recognizer` works without the network.
bool supportsOnDeviceRecognition(const Recognizer& recognizer);

// SFSpeechURLRecognitionRequest, reading its audio from a file. Settings not touched keep the
// platform's defaults.
struct RecognitionRequestObject;
using RecognitionRequest = std::shared_ptr<RecognitionRequestObject>;

// initWithURL:. Never fails; a file that cannot be read shows as a recognition error.
RecognitionRequest urlRecognitionRequest(const FileUrl& url);
void setRequiresOnDeviceRecognition(const RecognitionRequest& request, bool value);
void setShouldReportPartialResults(const RecognitionRequest& request, bool value);
void setAddsPunctuation(const RecognitionRequest& request, bool value);

// One SFSpeechRecognitionResult: whether it is the last one, and bestTranscription's
// formattedString.
struct RecognitionResult {
    bool isFinal = false;
    std::string formattedString;
};

// Called zero or more times for one recognition, with a result, an error, both or neither, on
// threads of the backend's choosing (possibly several at once).
using RecognitionHandler =
    std::function<void(const std::optional<RecognitionResult>&, const std::optional<Error>&)>;

// recognitionTaskWithRequest:resultHandler:. Starts the recognition and returns at once; the
// backend keeps the task, the request and the handler alive until it has made its last call.
// The task cannot be cancelled through this layer. Callable from any thread.
void recognitionTask(const Recognizer& recognizer, const RecognitionRequest& request,
                     RecognitionHandler handler);

// ---- Analyzer (SpeechAnalyzer with a SpeechTranscriber module, macOS 26) ---------------------

// A transcriber module made with the transcription preset.
struct TranscriberModuleObject;
using TranscriberModule = std::shared_ptr<TranscriberModuleObject>;

struct AssetInstallationRequestObject;
using AssetInstallationRequest = std::shared_ptr<AssetInstallationRequestObject>;

struct AnalyzerObject;
using Analyzer = std::shared_ptr<AnalyzerObject>;

// SpeechTranscriber.supportedLocale(equivalentTo:). `done` gets the identifier of a supported
// equivalent locale, or none.
void transcriberSupportedLocale(const std::string& localeIdentifier,
                                std::function<void(std::optional<std::string>)> done);

// SpeechTranscriber(locale:preset: .transcription). Never fails for a supported locale.
TranscriberModule makeTranscriber(const std::string& supportedLocaleIdentifier);

// AssetInventory.assetInstallationRequest(supporting:). `done` gets a request when assets are
// missing, none when they are in place, or an error.
void assetInstallationRequest(
    const std::vector<TranscriberModule>& modules,
    std::function<void(AssetInstallationRequest, std::optional<Error>)> done);

// AssetInstallationRequest.downloadAndInstall(). `done` gets none once the assets are installed,
// or the error.
void downloadAndInstall(const AssetInstallationRequest& request,
                        std::function<void(std::optional<Error>)> done);

// Subscribes to SpeechTranscriber.results: `onResult` gets each result's plain text (its
// characters, attributes dropped) in arrival order, one call at a time; then `onEnd` is called
// once, with none when the sequence ended or with its error. Results flow only once an analyzer
// with this module runs; subscribe before making the analyzer.
void transcriberResults(const TranscriberModule& transcriber,
                        std::function<void(const std::string&)> onResult,
                        std::function<void(std::optional<Error>)> onEnd);

// SpeechAnalyzer(modules:options: nil). Never fails.
Analyzer makeAnalyzer(const std::vector<TranscriberModule>& modules);

// SpeechAnalyzer.analyzeSequence(from:). Reads the whole file into the analysis; `done` gets the
// time of the last sample read (none when no sample was read), or the error.
void analyzeSequence(const Analyzer& analyzer, const AudioFile& file,
                     std::function<void(std::optional<double>, std::optional<Error>)> done);

// SpeechAnalyzer.finalizeAndFinish(through:). `done` gets none once every result up to `through`
// is delivered and the results sequence has ended, or the error.
void finalizeAndFinish(const Analyzer& analyzer, double through,
                       std::function<void(std::optional<Error>)> done);

// SpeechAnalyzer.cancelAndFinishNow(). Cannot fail; `done` runs once the analysis has ended.
void cancelAndFinishNow(const Analyzer& analyzer, std::function<void()> done);

} // namespace speech
