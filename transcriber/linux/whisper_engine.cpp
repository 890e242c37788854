#include "whisper_engine.h"

#include "../fatal_signals.h"
#include "audio.h"
#include "greedy.h"
#include "linear_algebra.h"
#include "model.h"
#include "model_config.h"
#include "tokenizer.h"
#include "transcribe.h"

#include <array>
#include <cctype>
#include <cstdlib>
#include <malloc.h>
#include <new>
#include <regex>
#include <sys/stat.h>
#include <unistd.h>

namespace speech::linux_backend {

namespace {

bool isFile(const std::string& path) {
    struct stat status;
    return ::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode) && status.st_size > 0;
}

bool installed(const std::string& folder) {
    for (const char* file : {"config.json", "generation_config.json", "preprocessor_config.json",
                             "model.safetensors"}) {
        if (!isFile(folder + "/" + file)) {
            return false;
        }
    }
    return isFile(folder + "/vocab.json") || isFile(folder + "/tokenizer.json");
}

// The whole file as samples at full scale 1.0.
std::optional<std::vector<float>> readSamples(AudioReader& audio, std::string& error) {
    std::vector<float> samples;
    std::array<std::int16_t, 8192> block;
    for (std::size_t count; (count = audio.read(block.data(), block.size())) > 0;) {
        for (std::size_t i = 0; i < count; ++i) {
            samples.push_back(static_cast<float>(block[i]) / 32768.0F);
        }
    }
    if (audio.failed()) {
        error = audio.error();
        return std::nullopt;
    }
    return samples;
}

std::optional<std::string> recognize(const std::string& folder, const std::string& language,
                                     const std::string& path, std::string& error) {
    // The descriptor the main flow opened and checked; the path is opened again only when
    // nothing was open there.
    auto audio = claimOpenedAudio(path);
    if (!audio) {
        Error openError;
        audio = AudioReader::open(path, openError);
        if (!audio) {
            error = openError.localizedDescription;
            return std::nullopt;
        }
    }
    const auto samples = readSamples(*audio, error);
    audio.reset();
    if (!samples) {
        return std::nullopt;
    }
    // The engine's buffers are megabytes each and come and go with every window: they are
    // mapped and unmapped on their own, so that the freed ones go back to the system at once
    // instead of staying with a thread's arena (glibc's threshold would otherwise grow to
    // their size after the first free).
    ::mallopt(M_MMAP_THRESHOLD, 256 * 1024);
    whisper::setThreadStart(armFatalSignalStack);
    std::string why;
    auto model = whisper::Model::load(folder, why);
    auto tokenizer = model ? whisper::Tokenizer::load(folder, why) : nullptr;
    if (!model || !tokenizer) {
        error = "The speech engine could not load its model (" + why + ").";
        return std::nullopt;
    }
    const auto& tokens = model->config().tokens;
    const auto prompt = whisper::transcriptionPrompt(tokens, language, false);
    const auto timestamped = whisper::transcriptionPrompt(tokens, language, true);
    if (!prompt || !timestamped) {
        error = "The speech model does not transcribe the language " + language + ".";
        return std::nullopt;
    }
    return whisper::transcribe(*model, *tokenizer, *prompt, *timestamped, *samples,
                               whisper::availableThreads())
        .text;
}

} // namespace

std::string whisperModelsFolder() {
    const char* data = std::getenv("XDG_DATA_HOME");
    if (data != nullptr && data[0] == '/') {
        return std::string(data) + "/veltara/models";
    }
    const char* home = std::getenv("HOME");
    if (home != nullptr && home[0] == '/') {
        return std::string(home) + "/.local/share/veltara/models";
    }
    return {};
}

std::optional<std::string> whisperModelFolder() {
    if (const char* chosen = std::getenv("VELTARA_TRANSCRIBER_MODEL");
        chosen != nullptr && *chosen != '\0') {
        return std::string(chosen);
    }
    const std::string models = whisperModelsFolder();
    if (models.empty()) {
        return std::nullopt;
    }
    for (const char* name : whisperModelNames) {
        if (installed(models + "/" + name)) {
            return models + "/" + name;
        }
    }
    return std::nullopt;
}

std::optional<std::string> whisperLanguage(const std::string& localeIdentifier) {
    // A codeset or modifier ("en_US.UTF-8", "en_US@euro") says nothing about the language.
    const std::string identifier = localeIdentifier.substr(0, localeIdentifier.find_first_of(".@"));
    std::string lowered;
    for (const char c : identifier) {
        lowered += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    // A language, then any script and region subtags: "en", "en-us", "zh_hans_cn".
    static const std::regex locale("([a-z]{2,3})([-_][a-z0-9]{2,8})*");
    std::smatch match;
    if (!std::regex_match(lowered, match, locale)) {
        return std::nullopt;
    }
    return match[1].str();
}

bool whisperSupports(const std::string& folder, const std::string& language) {
    std::string error;
    const auto config = whisper::readModelConfig(folder, error);
    if (!config) {
        return true;
    }
    return whisper::transcriptionPrompt(config->tokens, language, false).has_value();
}

void recognizeWithWhisper(const std::string& folder, const std::string& language,
                          const std::string& path, const RecognitionHandler& handler) {
    std::string error;
    std::optional<std::string> text;
    try {
        text = recognize(folder, language, path, error);
    } catch (const std::bad_alloc&) {
        error = "The speech engine ran out of memory.";
    }
    if (!text) {
        handler(std::nullopt, Error{error});
        return;
    }
    handler(RecognitionResult{true, *text}, std::nullopt);
}

} // namespace speech::linux_backend
