// Test tool: whisper-tokens MODEL-DIR AUDIO-FILE [LANGUAGE] prints the token ids the engine
// decodes for the file (text and timestamp tokens, no prompt, no <|endoftext|>), space-separated
// on one line, then the text on the next. Exit 1 with the reason on standard error.
#include "../../linux/audio.h"
#include "greedy.h"
#include "model.h"
#include "tokenizer.h"
#include "transcribe.h"

#include <cstdio>
#include <string>

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fputs("usage: whisper-tokens MODEL-DIR AUDIO-FILE [LANGUAGE]\n", stderr);
        return 2;
    }
    const std::string language = argc > 3 ? argv[3] : "en";
    std::string error;
    auto model = whisper::Model::load(argv[1], error);
    auto tokenizer = model ? whisper::Tokenizer::load(argv[1], error) : nullptr;
    if (!model || !tokenizer) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    const auto prompt = whisper::transcriptionPrompt(model->config().tokens, language, false);
    const auto timestamped = whisper::transcriptionPrompt(model->config().tokens, language, true);
    if (!prompt || !timestamped) {
        std::fprintf(stderr, "the model has no language %s\n", language.c_str());
        return 1;
    }
    speech::Error openError;
    auto audio = speech::linux_backend::AudioReader::open(argv[2], openError);
    if (!audio) {
        std::fprintf(stderr, "%s\n", openError.localizedDescription.c_str());
        return 1;
    }
    std::vector<float> samples;
    std::int16_t block[4096];
    for (std::size_t count; (count = audio->read(block, 4096)) > 0;) {
        for (std::size_t i = 0; i < count; ++i) {
            samples.push_back(static_cast<float>(block[i]) / 32768.0F);
        }
    }
    if (audio->failed()) {
        std::fprintf(stderr, "%s\n", audio->error().c_str());
        return 1;
    }
    const auto result = whisper::transcribe(*model, *tokenizer, *prompt, *timestamped, samples,
                                            whisper::availableThreads());
    for (std::size_t i = 0; i < result.tokens.size(); ++i) {
        std::printf(i == 0 ? "%d" : " %d", result.tokens[i]);
    }
    std::printf("\n%s\n", result.text.c_str());
    return 0;
}
