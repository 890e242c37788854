// The classic recognizer on Linux: PocketSphinx with the models Debian installs, on the device.
#include "../fatal_signals.h"
#include "../speech.h"
#include "audio.h"
#include "decoding_workers.h"
#include "standard_error.h"
#include "utterances.h"
#include "whisper_engine.h"

#include <pocketsphinx.h>
#include <sphinxbase/err.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <variant>

namespace speech {

namespace {

struct Model {
    std::string acoustic, languageModel, dictionary;
};

// Where Debian's pocketsphinx-<locale> packages put their models; a test or a relocated
// install may point elsewhere.
std::string modelRoot() {
    const char* root = std::getenv("VELTARA_POCKETSPHINX_MODELS");
    return root != nullptr && *root != '\0' ? root : VELTARA_POCKETSPHINX_MODEL_ROOT;
}

bool readableFile(const std::string& path) {
    struct stat status;
    return ::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode) && status.st_size > 0 &&
           ::access(path.c_str(), R_OK) == 0;
}

// The installed model for a locale, found by Debian's layout: <root>/en-us/en-us (acoustic
// model), <root>/en-us/en-us.lm.bin, <root>/en-us/cmudict-en-us.dict. The engine ends the
// process on a missing model file, so every file it will open is checked here first.
std::optional<Model> installedModel(const std::string& localeIdentifier) {
    // The forms LANG takes are accepted too: a codeset or modifier ("en_US.UTF-8",
    // "en_US@euro") says nothing about the language.
    const std::string languageAndRegionPart =
        localeIdentifier.substr(0, localeIdentifier.find_first_of(".@"));
    std::string name;
    for (const char c : languageAndRegionPart) {
        name += c == '_' ? '-' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    // Language and region only ("en-US", "en_US", "en-us"); nothing that could leave the root.
    static const std::regex languageAndRegion("[a-z]{2,3}-[a-z]{2}");
    if (!std::regex_match(name, languageAndRegion)) {
        return std::nullopt;
    }
    const std::string directory = modelRoot() + "/" + name;
    Model model{directory + "/" + name, directory + "/" + name + ".lm.bin",
                directory + "/cmudict-" + name + ".dict"};
    for (const char* part :
         {"mdef", "means", "variances", "transition_matrices", "feat.params", "noisedict"}) {
        if (!readableFile(model.acoustic + "/" + part)) {
            return std::nullopt;
        }
    }
    if (!readableFile(model.acoustic + "/sendump") &&
        !readableFile(model.acoustic + "/mixture_weights")) {
        return std::nullopt;
    }
    if (!readableFile(model.languageModel) || !readableFile(model.dictionary)) {
        return std::nullopt;
    }
    return model;
}

// The engine logs every step of its work; of that, only its errors go on, to standard error,
// which is kept for a failure's message and never reaches the host.
void engineLog(void*, err_lvl_t level, const char* format, ...) {
    if (level < ERR_ERROR) {
        return;
    }
    char text[1024];
    va_list arguments;
    va_start(arguments, format);
    const int length = std::vsnprintf(text, sizeof text, format, arguments);
    va_end(arguments);
    if (length > 0) {
        // One message, one line: the engine breaks some of its messages in the middle.
        std::size_t size = std::min(static_cast<std::size_t>(length), sizeof text - 2);
        while (size > 0 && (text[size - 1] == '\n' || text[size - 1] == ' ')) {
            --size;
        }
        std::replace(text, text + size, '\n', ' ');
        text[size++] = '\n';
        [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, text, size);
    }
}

void silenceEngine() {
    static const bool silenced = [] {
        err_set_logfp(nullptr);
        err_set_callback(engineLog, nullptr);
        return true;
    }();
    (void)silenced;
}

// `what`, with the engine's last error when it said one.
std::string withEngineError(std::string what) {
    if (const auto said = linux_backend::lastStandardErrorLine(); !said.empty()) {
        what += " (" + said + ")";
    }
    return what + ".";
}

} // namespace

struct RecognizerObject {
    Model model;
    // With a Whisper model installed, its folder and the language: PocketSphinx is not used.
    std::optional<std::string> whisperFolder;
    std::string language;
};

struct RecognitionRequestObject {
    FileUrl url;
    bool reportPartialResults = true;
};

void requestAuthorization(std::function<void(AuthorizationStatus)> handler) {
    // Nothing on Linux guards the microphone-free recognition of a file.
    dispatchWorker([handler = std::move(handler)] { handler(AuthorizationStatus::authorized); });
}

Recognizer recognizerWithLocale(const std::string& localeIdentifier) {
    if (auto folder = linux_backend::whisperModelFolder()) {
        const auto language = linux_backend::whisperLanguage(localeIdentifier);
        if (!language || !linux_backend::whisperSupports(*folder, *language)) {
            return nullptr;
        }
        auto recognizer = std::make_shared<RecognizerObject>();
        recognizer->whisperFolder = std::move(folder);
        recognizer->language = *language;
        return recognizer;
    }
    auto model = installedModel(localeIdentifier);
    if (!model) {
        return nullptr;
    }
    auto recognizer = std::make_shared<RecognizerObject>();
    recognizer->model = std::move(*model);
    return recognizer;
}

bool supportsOnDeviceRecognition(const Recognizer&) {
    return true;
}

RecognitionRequest urlRecognitionRequest(const FileUrl& url) {
    auto request = std::make_shared<RecognitionRequestObject>();
    request->url = url;
    return request;
}

void setRequiresOnDeviceRecognition(const RecognitionRequest&, bool) {
    // Every recognition here is on the device.
}

void setShouldReportPartialResults(const RecognitionRequest& request, bool value) {
    request->reportPartialResults = value;
}

void setAddsPunctuation(const RecognitionRequest&, bool) {
    // The models have no punctuation to add.
}

namespace {

const Error engineFault{"The speech engine could not decode the audio."};

// Why the decoding failed: memory that ran out (here or in a worker), else the engine's fault.
Error decodingFailure() {
    const std::string reason = linux_backend::outOfMemoryReason();
    return reason.empty() ? engineFault : Error{reason};
}

struct Decoder {
    cmd_ln_t* config = nullptr;
    ps_decoder_t* engine = nullptr;
    ~Decoder() {
        if (engine != nullptr) {
            ps_free(engine);
        }
        if (config != nullptr) {
            cmd_ln_free_r(config);
        }
    }
};

// Reads the audio once; the front end cuts it into utterances and the workers decode them while
// the reading goes on, the last one here. The transcript, or the error; no worker is left
// running when it returns.
std::variant<std::string, Error> decodeFile(ps_decoder_t* engine, linux_backend::AudioReader& audio,
                                            bool reportPartialResults,
                                            const RecognitionHandler& handler) {
    auto splitter = linux_backend::UtteranceSplitter::make(engine);
    if (!splitter) {
        return engineFault;
    }
    linux_backend::DecodingWorkers workers(linux_backend::decodingWorkerCount());
    std::string transcript;
    std::size_t joined = 0;
    const auto join = [&] {
        const auto texts = workers.finishedInOrder();
        for (; joined < texts.size(); ++joined) {
            if (texts[joined].empty()) {
                continue;
            }
            if (!transcript.empty()) {
                transcript += ' ';
            }
            transcript += texts[joined];
            if (reportPartialResults) {
                handler(RecognitionResult{false, transcript}, std::nullopt);
            }
        }
    };
    const auto decoding = [engine](const linux_backend::Utterance& utterance) {
        return [engine, &utterance] { return linux_backend::decodeUtterance(engine, utterance); };
    };
    std::array<std::int16_t, linux_backend::utteranceBlockSamples> block;
    std::optional<linux_backend::Utterance> ended;
    for (;;) {
        const std::size_t count = audio.read(block.data(), block.size());
        if (count == 0) {
            break;
        }
        if (!splitter->feed(block.data(), count, ended)) {
            return engineFault;
        }
        // An utterance with no frames (the detector heard nothing) decodes to nothing.
        if (ended && !ended->frames.empty()) {
            if (!workers.submit(decoding(*ended))) {
                return decodingFailure();
            }
            join();
        }
    }
    if (audio.failed()) {
        return Error{audio.error()};
    }
    ended = splitter->finish();
    if (!ended || (!ended->frames.empty() && !workers.decodeHere(decoding(*ended))) ||
        !workers.finish()) {
        return decodingFailure();
    }
    join();
    return transcript;
}

void recognize(const Model& model, const std::string& path, bool reportPartialResults,
               const RecognitionHandler& handler) {
    // The descriptor the main flow opened and checked; the path is opened again only when
    // nothing was open there.
    auto audio = linux_backend::claimOpenedAudio(path);
    if (!audio) {
        Error openError;
        audio = linux_backend::AudioReader::open(path, openError);
        if (!audio) {
            handler(std::nullopt, openError);
            return;
        }
    }
    silenceEngine();
    // What the audio decoder said while the file was opened does not explain the model.
    linux_backend::forgetStandardError();
    Decoder decoder;
    decoder.config =
        cmd_ln_init(nullptr, ps_args(), TRUE, "-hmm", model.acoustic.c_str(), "-lm",
                    model.languageModel.c_str(), "-dict", model.dictionary.c_str(), nullptr);
    if (decoder.config != nullptr) {
        decoder.engine = ps_init(decoder.config);
    }
    if (decoder.engine == nullptr) {
        handler(std::nullopt, Error{withEngineError("The speech engine could not load its model")});
        return;
    }
    auto outcome = decodeFile(decoder.engine, *audio, reportPartialResults, handler);
    if (auto* error = std::get_if<Error>(&outcome)) {
        handler(std::nullopt, *error);
    } else {
        handler(RecognitionResult{true, std::get<std::string>(std::move(outcome))}, std::nullopt);
    }
}

} // namespace

void recognitionTask(const Recognizer& recognizer, const RecognitionRequest& request,
                     RecognitionHandler handler) {
    // The model load and the decoding take seconds; they get a thread of their own, the one
    // that starts the decoding workers.
    auto task = [recognizer, path = request->url.path, partial = request->reportPartialResults,
                 handler = std::move(handler)] {
        armFatalSignalStack();
        if (recognizer->whisperFolder) {
            linux_backend::recognizeWithWhisper(*recognizer->whisperFolder, recognizer->language,
                                                path, handler);
        } else {
            recognize(recognizer->model, path, partial, handler);
        }
    };
    try {
        std::thread(task).detach();
    } catch (const std::system_error&) {
        // No thread to be had (a process limit): the worker, or the main loop, does it.
        dispatchWorker(std::move(task));
    }
}

} // namespace speech
