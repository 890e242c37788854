// The classic recognizer on Linux: PocketSphinx with the models Debian installs, on the device.
#include "../speech.h"
#include "audio.h"

#include <pocketsphinx.h>
#include <sphinxbase/err.h>

#include <array>
#include <cctype>
#include <cstdlib>
#include <regex>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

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
    std::string name;
    for (const char c : localeIdentifier) {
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

// The engine's own logging goes nowhere: the transcriber's only output is its result object.
void silenceEngine() {
    static const bool silenced = [] {
        err_set_logfp(nullptr);
        return true;
    }();
    (void)silenced;
}

} // namespace

struct RecognizerObject {
    Model model;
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
    auto model = installedModel(localeIdentifier);
    if (!model) {
        return nullptr;
    }
    return std::make_shared<RecognizerObject>(RecognizerObject{std::move(*model)});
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

// Samples handed to the engine at a time, and the voice-activity check after each block.
constexpr std::size_t blockSamples = 2048;
// An utterance is cut here even without a pause, so the engine's per-utterance search stays
// bounded on audio that never falls silent.
constexpr std::size_t longestUtterance = 60 * linux_backend::engineSampleRate;

const Error engineFault{"The speech engine could not decode the audio."};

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

void recognize(const Model& model, const std::string& path, bool reportPartialResults,
               const RecognitionHandler& handler) {
    std::string openError;
    auto audio = linux_backend::AudioReader::open(path, openError);
    if (!audio) {
        handler(std::nullopt, Error{openError});
        return;
    }
    silenceEngine();
    Decoder decoder;
    decoder.config =
        cmd_ln_init(nullptr, ps_args(), TRUE, "-hmm", model.acoustic.c_str(), "-lm",
                    model.languageModel.c_str(), "-dict", model.dictionary.c_str(), nullptr);
    if (decoder.config != nullptr) {
        decoder.engine = ps_init(decoder.config);
    }
    if (decoder.engine == nullptr) {
        handler(std::nullopt, Error{"The speech engine could not load its model."});
        return;
    }

    std::string transcript;
    const auto takeUtterance = [&] {
        if (ps_end_utt(decoder.engine) < 0) {
            return false;
        }
        if (const char* hypothesis = ps_get_hyp(decoder.engine, nullptr);
            hypothesis != nullptr && *hypothesis != '\0') {
            if (!transcript.empty()) {
                transcript += ' ';
            }
            transcript += hypothesis;
            if (reportPartialResults) {
                handler(RecognitionResult{false, transcript}, std::nullopt);
            }
        }
        return true;
    };

    if (ps_start_utt(decoder.engine) < 0) {
        handler(std::nullopt, engineFault);
        return;
    }
    // Utterances end at the pauses the engine's voice-activity detector finds, so each one's
    // search is freed before the next begins.
    std::array<std::int16_t, blockSamples> block;
    bool inUtterance = false;
    std::size_t utteranceSamples = 0;
    for (;;) {
        const std::size_t count = audio->read(block.data(), block.size());
        if (count == 0) {
            break;
        }
        if (ps_process_raw(decoder.engine, block.data(), count, FALSE, FALSE) < 0) {
            handler(std::nullopt, engineFault);
            return;
        }
        utteranceSamples += count;
        const bool speech = ps_get_in_speech(decoder.engine) != 0;
        if (speech && !inUtterance) {
            inUtterance = true;
        }
        if ((!speech && inUtterance) || utteranceSamples >= longestUtterance) {
            if (!takeUtterance() || ps_start_utt(decoder.engine) < 0) {
                handler(std::nullopt, engineFault);
                return;
            }
            inUtterance = false;
            utteranceSamples = 0;
        }
    }
    if (audio->failed()) {
        handler(std::nullopt, Error{audio->error()});
        return;
    }
    if (!takeUtterance()) {
        handler(std::nullopt, engineFault);
        return;
    }
    handler(RecognitionResult{true, transcript}, std::nullopt);
}

} // namespace

void recognitionTask(const Recognizer& recognizer, const RecognitionRequest& request,
                     RecognitionHandler handler) {
    // Decoding takes about as long as the audio; it gets a thread of its own.
    std::thread([model = recognizer->model, path = request->url.path,
                 partial = request->reportPartialResults, handler = std::move(handler)] {
        recognize(model, path, partial, handler);
    }).detach();
}

} // namespace speech
