// The network: the convolutional stem and transformer encoder over one window's spectrogram,
// and the text decoder, one token at a time, with a key/value cache of its own positions and
// the cross-attention keys and values computed once per window.
#pragma once

#include "model_config.h"
#include "safetensors.h"

#include <memory>
#include <string>
#include <vector>

namespace whisper {

struct Linear {
    Tensor weight, bias; // bias.data is null when the layer has none
    std::size_t in = 0, out = 0;
};

struct Norm {
    Tensor gain, shift;
};

struct Attention {
    Linear query, key, value, output;
};

struct Layer {
    Norm attentionNorm;
    Attention attention;
    Norm crossNorm; // decoder only
    Attention cross;
    Norm feedForwardNorm;
    Linear up, down;
};

class Model {
public:
    // Reads the configuration and maps the weights of `folder`; none with `error` set.
    static std::unique_ptr<Model> load(const std::string& folder, std::string& error);

    const ModelConfig& config() const { return config_; }
    const Dimensions& dimensions() const { return config_.dimensions; }

    // The encoder's output for one spectrogram (melBins rows of 2 * audioPositions frames):
    // audioPositions rows of `width` values.
    std::vector<float> encode(const std::vector<float>& mel, std::size_t threads) const;

    // One window's decoding state.
    struct Decoding {
        std::vector<std::vector<float>> crossKeys, crossValues; // per layer
        std::vector<std::vector<float>> keys, values;           // per layer, textPositions rows
        std::size_t position = 0;
        std::vector<float> x, h, q, k, v, attended, hidden, scores;
    };
    // Starts decoding against `encoded`.
    Decoding startDecoding(const std::vector<float>& encoded, std::size_t threads) const;
    // Feeds `token` at the next position and returns the logits of the one after it (vocabulary
    // values). The caller keeps the position below textPositions.
    const std::vector<float>& step(Decoding& decoding, int token, std::vector<float>& logits) const;

private:
    Model() = default;
    bool bind(const SafetensorsFile& file, std::string& error);
    void encoderLayer(const Layer& layer, std::vector<float>& x, std::size_t threads) const;

    ModelConfig config_;
    std::unique_ptr<SafetensorsFile> file_;
    Tensor conv1Weight_, conv1Bias_, conv2Weight_, conv2Bias_, audioPositions_;
    std::vector<Layer> encoderLayers_, decoderLayers_;
    Norm encoderNorm_, decoderNorm_;
    Tensor tokenEmbedding_, textPositions_;
};

} // namespace whisper
