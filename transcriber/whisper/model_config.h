// What a model folder says about the model besides its weights: its dimensions (config.json),
// its special tokens and decoding rules (generation_config.json) and its front end
// (preprocessor_config.json, with the mel filter bank).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace whisper {

struct Dimensions {
    int melBins = 80;
    int width = 0; // d_model
    int encoderLayers = 0, encoderHeads = 0, encoderFeedForward = 0;
    int decoderLayers = 0, decoderHeads = 0, decoderFeedForward = 0;
    int vocabulary = 0;
    int audioPositions = 1500; // encoder output frames of one window
    int textPositions = 448;
};

struct SpecialTokens {
    int startOfTranscript = 0;
    int endOfText = 0;
    int transcribe = 0;
    int noTimestamps = 0;
    int timestampBegin = 0; // <|0.00|>; later timestamps follow it 0.02 s apart
    bool multilingual = false;
    std::map<std::string, int> languages; // "en" -> <|en|>
    std::vector<int> suppress, suppressAtBegin;
    int maxInitialTimestampIndex = 50;
    int maxLength = 448;
};

struct FrontEndConfig {
    int sampleRate = 16000;
    int fftSize = 400;
    int hop = 160;
    int windowSamples = 480000; // one 30 s window
    int frames = 3000;
    int melBins = 80;
    std::vector<float> filters; // melBins rows of fftSize / 2 + 1 weights
};

struct ModelConfig {
    Dimensions dimensions;
    SpecialTokens tokens;
    FrontEndConfig frontEnd;
};

// Reads the three files of `folder`; none with `error` set when one is missing or lacks what
// the engine needs.
std::optional<ModelConfig> readModelConfig(const std::string& folder, std::string& error);

} // namespace whisper
