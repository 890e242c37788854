/*
 * Runs an encoder-decoder transformer whose weights come from a safetensors file. load reads the
 * configuration first, then has bind fetch the tensors and check them against its dimensions. For
 * a window of audio, encode turns the spectrogram into one row per audio position, startDecoding
 * prepares the attention caches from those rows, and step is then called once per token. The model
 * is not modified after load; what changes during decoding lives in the caller's Decoding object.
 */
#include "model.h"

#include "linear_algebra.h"

#include <algorithm>
#include <cmath>

namespace whisper {

namespace {

// Compares the rank as well as the sizes, so {w, 1} does not pass for {w}.
bool shaped(const Tensor& tensor, std::initializer_list<std::int64_t> shape) {
    return tensor.shape == std::vector<std::int64_t>(shape);
}

// Fetches tensors with a sticky failure. After the first one that is missing or misshapen, ok
// stays false and later calls return empty tensors without touching error, so bind can list its
// tensors without checks in between and the message still names the first problem.
struct Binder {
    const SafetensorsFile& file;
    std::string& error;
    bool ok = true;

    Tensor take(const std::string& name, std::initializer_list<std::int64_t> shape) {
        Tensor tensor;
        if (!ok) {
            return tensor;
        }
        if (!file.load(name, tensor, error)) {
            ok = false;
        } else if (!shaped(tensor, shape)) {
            // The tensor is still returned with its data here, so callers have to go by ok and not
            // by what they received.
            error = "The model's tensor " + name + " has the wrong shape.";
            ok = false;
        }
        return tensor;
    }
    Linear linear(const std::string& name, std::size_t in, std::size_t out, bool bias = true) {
        Linear result;
        result.in = in;
        result.out = out;
        const auto i = static_cast<std::int64_t>(in), o = static_cast<std::int64_t>(out);
        // The weight has one row per output and one column per input, which is the order the
        // matrix products below read it in.
        result.weight = take(name + ".weight", {o, i});
        if (bias) {
            result.bias = take(name + ".bias", {o});
        }
        return result;
    }
    Norm norm(const std::string& name, std::size_t width) {
        const auto w = static_cast<std::int64_t>(width);
        // Braced initialization evaluates left to right, so the weight is fetched before the bias
        // and the reported error is predictable.
        return Norm{take(name + ".weight", {w}), take(name + ".bias", {w})};
    }
    Attention attention(const std::string& name, std::size_t width) {
        return Attention{
            linear(name + ".q_proj", width, width), linear(name + ".k_proj", width, width, false),
            linear(name + ".v_proj", width, width), linear(name + ".out_proj", width, width)};
    }
};

void apply(const Linear& layer, const float* x, std::size_t rows, float* y, std::size_t threads) {
    linear(x, rows, layer.in, layer.weight.data, layer.out, layer.bias.data, y, threads);
}

void applyRow(const Linear& layer, const float* x, float* y) {
    linearRow(x, layer.in, layer.weight.data, layer.out, layer.bias.data, y);
}

void normalize(const Norm& norm, const float* x, std::size_t rows, std::size_t width, float* y) {
    layerNorm(x, rows, width, norm.gain.data, norm.shift.data, y);
}

// One head's attention of one query row over `count` key/value rows (`stride` apart): the
// weighted values, added into nothing (written to `out`).
void attendRow(const float* query, const float* keys, const float* values, std::size_t count,
               std::size_t headWidth, std::size_t stride, float* scores, float* out) {
    // Gives one dot product per key row, so scores needs room for `count` values. Consecutive keys
    // lie `stride` floats apart because a head is a slice of columns within full-width rows.
    product({query, headWidth}, 1, headWidth, {keys, stride}, count, true, scores, count);
    // Turns the scores into weights that sum to 1, which makes the next product a weighted average
    // of the value rows.
    softmax(scores, count);
    product({scores, count}, 1, count, {values, stride}, headWidth, false, out, headWidth);
}

} // namespace

std::unique_ptr<Model> Model::load(const std::string& folder, std::string& error) {
    auto config = readModelConfig(folder, error);
    if (!config) {
        return nullptr;
    }
    auto file = SafetensorsFile::open(folder + "/model.safetensors", error);
    if (!file) {
        return nullptr;
    }
    // The constructor is private, so std::make_unique could not reach it.
    std::unique_ptr<Model> model(new Model);
    model->config_ = std::move(*config);
    // The configuration has to be in place by now, since bind takes the expected shapes from
    // config_. A failure drops the half-filled model.
    if (!model->bind(*file, error)) {
        return nullptr;
    }
    // The model keeps the file because its tensors refer to weights mapped from it. Moving the
    // pointer leaves the file object at its address.
    model->file_ = std::move(file);
    return model;
}

bool Model::bind(const SafetensorsFile& file, std::string& error) {
    const Dimensions& d = config_.dimensions;
    const auto width = static_cast<std::size_t>(d.width);
    const auto w = static_cast<std::int64_t>(d.width);
    Binder bind{file, error};
    // Convolution weights are stored as output channels, input channels, kernel. Flattened, that
    // is `w` rows of melBins * 3 values, which lets encode use them directly as a matrix.
    conv1Weight_ = bind.take("model.encoder.conv1.weight", {w, d.melBins, 3});
    conv1Bias_ = bind.take("model.encoder.conv1.bias", {w});
    conv2Weight_ = bind.take("model.encoder.conv2.weight", {w, w, 3});
    conv2Bias_ = bind.take("model.encoder.conv2.bias", {w});
    audioPositions_ = bind.take("model.encoder.embed_positions.weight", {d.audioPositions, w});
    for (int i = 0; i < d.encoderLayers; ++i) {
        const std::string name = "model.encoder.layers." + std::to_string(i);
        // The cross-attention members of an encoder layer stay empty; encoderLayer does not read
        // them.
        Layer layer;
        layer.attentionNorm = bind.norm(name + ".self_attn_layer_norm", width);
        layer.attention = bind.attention(name + ".self_attn", width);
        layer.feedForwardNorm = bind.norm(name + ".final_layer_norm", width);
        const auto ffn = static_cast<std::size_t>(d.encoderFeedForward);
        layer.up = bind.linear(name + ".fc1", width, ffn);
        layer.down = bind.linear(name + ".fc2", ffn, width);
        encoderLayers_.push_back(std::move(layer));
    }
    encoderNorm_ = bind.norm("model.encoder.layer_norm", width);
    // This table serves twice in step: to look up the input token and to project the final state
    // onto the vocabulary. No separate output matrix is fetched.
    tokenEmbedding_ = bind.take("model.decoder.embed_tokens.weight", {d.vocabulary, w});
    textPositions_ = bind.take("model.decoder.embed_positions.weight", {d.textPositions, w});
    for (int i = 0; i < d.decoderLayers; ++i) {
        const std::string name = "model.decoder.layers." + std::to_string(i);
        Layer layer;
        layer.attentionNorm = bind.norm(name + ".self_attn_layer_norm", width);
        layer.attention = bind.attention(name + ".self_attn", width);
        layer.crossNorm = bind.norm(name + ".encoder_attn_layer_norm", width);
        layer.cross = bind.attention(name + ".encoder_attn", width);
        layer.feedForwardNorm = bind.norm(name + ".final_layer_norm", width);
        const auto ffn = static_cast<std::size_t>(d.decoderFeedForward);
        layer.up = bind.linear(name + ".fc1", width, ffn);
        layer.down = bind.linear(name + ".fc2", ffn, width);
        decoderLayers_.push_back(std::move(layer));
    }
    decoderNorm_ = bind.norm("model.decoder.layer_norm", width);
    return bind.ok;
}

// Expresses both convolutions as matrix products by first gathering the three neighbours of an
// output position into one row. `mel` must hold melBins * 2 * audioPositions values; the size is
// not checked here. The second convolution halves the frame count, for example from 3000 to 1500.
std::vector<float> Model::encode(const std::vector<float>& mel, std::size_t threads) const {
    const Dimensions& d = config_.dimensions;
    const auto width = static_cast<std::size_t>(d.width);
    const auto mels = static_cast<std::size_t>(d.melBins);
    const std::size_t frames = 2 * static_cast<std::size_t>(d.audioPositions);
    const auto positions = static_cast<std::size_t>(d.audioPositions);
    // conv1 (kernel 3, padding 1) as one product: row t holds input[c][t + k - 1] at c * 3 + k.
    std::vector<float> columns(frames * mels * 3, 0.0F);
    for (std::size_t t = 0; t < frames; ++t) {
        float* row = columns.data() + t * mels * 3;
        for (std::size_t c = 0; c < mels; ++c) {
            for (std::size_t k = 0; k < 3; ++k) {
                const std::size_t source = t + k;
                // Testing t + k before subtracting 1 avoids unsigned wraparound. At t = 0, k = 0
                // the source lies before the window and the slot keeps its zero, which is the
                // padding; the same happens past the last frame.
                if (source >= 1 && source - 1 < frames) {
                    row[c * 3 + k] = mel[c * frames + source - 1];
                }
            }
        }
    }
    std::vector<float> first(frames * width);
    linear(columns.data(), frames, mels * 3, conv1Weight_.data, width, conv1Bias_.data,
           first.data(), threads);
    gelu(first.data(), first.size());
    // conv2 (kernel 3, stride 2, padding 1) over first's time-major rows.
    columns.assign(positions * width * 3, 0.0F);
    for (std::size_t t = 0; t < positions; ++t) {
        float* row = columns.data() + t * width * 3;
        for (std::size_t k = 0; k < 3; ++k) {
            // Output row t sees rows 2t - 1, 2t and 2t + 1 of the first convolution: row 0 sees
            // padding, 0 and 1, and row 1 sees 1, 2 and 3. As frames is twice positions, the last
            // output row ends exactly on the last frame.
            const std::size_t source = 2 * t + k;
            if (source >= 1 && source - 1 < frames) {
                const float* in = first.data() + (source - 1) * width;
                for (std::size_t c = 0; c < width; ++c) {
                    // Same c * 3 + k layout as before, matching the flattened weight. Here the
                    // input has its channels side by side in a row, whereas mel has its frames
                    // side by side.
                    row[c * 3 + k] = in[c];
                }
            }
        }
    }
    std::vector<float> x(positions * width);
    linear(columns.data(), positions, width * 3, conv2Weight_.data, width, conv2Bias_.data,
           x.data(), threads);
    gelu(x.data(), x.size());
    // Both tables have audioPositions rows of `width` values, so one flat index serves them.
    for (std::size_t i = 0; i < x.size(); ++i) {
        x[i] += audioPositions_.data[i];
    }
    for (const Layer& layer : encoderLayers_) {
        encoderLayer(layer, x, threads);
    }
    std::vector<float> out(x.size());
    normalize(encoderNorm_, x.data(), positions, width, out.data());
    return out;
}

// Updates x in place with two residual steps, self-attention and then feed-forward. Both normalize
// a copy of x first, so x itself carries the unnormalized running sum from layer to layer.
void Model::encoderLayer(const Layer& layer, std::vector<float>& x, std::size_t threads) const {
    const Dimensions& d = config_.dimensions;
    const auto width = static_cast<std::size_t>(d.width);
    const auto rows = static_cast<std::size_t>(d.audioPositions);
    const auto heads = static_cast<std::size_t>(d.encoderHeads);
    const std::size_t headWidth = width / heads;
    std::vector<float> h(x.size()), q(x.size()), k(x.size()), v(x.size()), attended(x.size());
    normalize(layer.attentionNorm, x.data(), rows, width, h.data());
    apply(layer.attention.query, h.data(), rows, q.data(), threads);
    apply(layer.attention.key, h.data(), rows, k.data(), threads);
    apply(layer.attention.value, h.data(), rows, v.data(), threads);
    // Scaling the queries has the same effect as dividing each attention score by the square root
    // of the head width, but touches fewer values. A head width of 64 gives a factor of 0.125.
    const auto scale = static_cast<float>(1.0 / std::sqrt(static_cast<double>(headWidth)));
    for (float& value : q) {
        value *= scale;
    }
    // Each task: one head over a block of query rows.
    constexpr std::size_t block = 100;
    // Rounds up so that a partial block is counted: 1500 rows make 15 blocks, 1501 rows make 16,
    // the last with a single row.
    const std::size_t blocks = (rows + block - 1) / block;
    // A task writes its own rows and its own head's columns of attended, so tasks do not overlap
    // and need no lock.
    parallelFor(heads * blocks, threads, [&](std::size_t begin, std::size_t end) {
        // Allocated once per range of tasks and reused by them; it is sized for a full block, so a
        // shorter last block fits too.
        std::vector<float> scores(block * rows);
        for (std::size_t task = begin; task < end; ++task) {
            // With 15 blocks per head, task 17 is head 1, block 2, starting at row 200.
            const std::size_t head = task / blocks, first = (task % blocks) * block;
            const std::size_t count = std::min(block, rows - first);
            const std::size_t offset = head * headWidth;
            product({q.data() + first * width + offset, width}, count, headWidth,
                    {k.data() + offset, width}, rows, true, scores.data(), rows);
            // The weights are normalized per query row over the full window. No mask is applied,
            // so a position can attend to later ones as well as earlier ones.
            for (std::size_t r = 0; r < count; ++r) {
                softmax(scores.data() + r * rows, rows);
            }
            product({scores.data(), rows}, count, rows, {v.data() + offset, width}, headWidth,
                    false, attended.data() + first * width + offset, width);
        }
    });
    // h can be overwritten now, because the normalized input it held has already been projected
    // into q, k and v.
    apply(layer.attention.output, attended.data(), rows, h.data(), threads);
    for (std::size_t i = 0; i < x.size(); ++i) {
        x[i] += h[i];
    }
    // Reads x after the attention output was added, so the order of the two halves matters.
    normalize(layer.feedForwardNorm, x.data(), rows, width, h.data());
    std::vector<float> hidden(rows * layer.up.out);
    apply(layer.up, h.data(), rows, hidden.data(), threads);
    gelu(hidden.data(), hidden.size());
    apply(layer.down, hidden.data(), rows, h.data(), threads);
    for (std::size_t i = 0; i < x.size(); ++i) {
        x[i] += h[i];
    }
}

// Projects the encoder output into keys and values for each decoder layer up front, since they
// depend on the audio and not on the tokens. `encoded` must hold audioPositions rows of `width`
// values; it is not referenced after this returns.
Model::Decoding Model::startDecoding(const std::vector<float>& encoded, std::size_t threads) const {
    const Dimensions& d = config_.dimensions;
    const auto width = static_cast<std::size_t>(d.width);
    const auto rows = static_cast<std::size_t>(d.audioPositions);
    Decoding decoding;
    for (const Layer& layer : decoderLayers_) {
        std::vector<float> keys(rows * width), values(rows * width);
        apply(layer.cross.key, encoded.data(), rows, keys.data(), threads);
        apply(layer.cross.value, encoded.data(), rows, values.data(), threads);
        decoding.crossKeys.push_back(std::move(keys));
        decoding.crossValues.push_back(std::move(values));
        // The self-attention caches get their full size now, so step can write a row at position *
        // width without growing them.
        decoding.keys.emplace_back(static_cast<std::size_t>(d.textPositions) * width);
        decoding.values.emplace_back(static_cast<std::size_t>(d.textPositions) * width);
    }
    for (auto* buffer :
         {&decoding.x, &decoding.h, &decoding.q, &decoding.k, &decoding.v, &decoding.attended}) {
        buffer->resize(width);
    }
    decoding.hidden.resize(static_cast<std::size_t>(d.decoderFeedForward));
    // Both kinds of attention share this buffer, so it takes the longer of the two lengths: 1500
    // for 1500 audio and 448 text positions.
    decoding.scores.resize(std::max(rows, static_cast<std::size_t>(d.textPositions)));
    return decoding;
}

// Runs one token through the decoder layers and leaves its keys and values in the caches for later
// calls. Tokens must therefore be fed in order, and a Decoding must not be stepped from two
// threads at once. The token must lie within the vocabulary, as it indexes the embedding table
// unchecked. The returned reference is the caller's own `logits`.
const std::vector<float>& Model::step(Decoding& s, int token, std::vector<float>& logits) const {
    const Dimensions& d = config_.dimensions;
    const auto width = static_cast<std::size_t>(d.width);
    const auto heads = static_cast<std::size_t>(d.decoderHeads);
    const std::size_t headWidth = width / heads;
    const auto scale = static_cast<float>(1.0 / std::sqrt(static_cast<double>(headWidth)));
    // Takes the current position and advances the state for the next call; the rest of this call
    // uses the old value.
    const std::size_t position = s.position++;
    const float* embedding = tokenEmbedding_.data + static_cast<std::size_t>(token) * width;
    const float* placed = textPositions_.data + position * width;
    for (std::size_t i = 0; i < width; ++i) {
        s.x[i] = embedding[i] + placed[i];
    }
    const auto residual = [&](const float* add) {
        for (std::size_t i = 0; i < width; ++i) {
            s.x[i] += add[i];
        }
    };
    for (std::size_t l = 0; l < decoderLayers_.size(); ++l) {
        const Layer& layer = decoderLayers_[l];
        normalize(layer.attentionNorm, s.x.data(), 1, width, s.h.data());
        applyRow(layer.attention.query, s.h.data(), s.q.data());
        // The new key and value go straight into the cache before attention runs, so the token can
        // attend to itself.
        float* key = s.keys[l].data() + position * width;
        float* value = s.values[l].data() + position * width;
        applyRow(layer.attention.key, s.h.data(), key);
        applyRow(layer.attention.value, s.h.data(), value);
        for (float& x : s.q) {
            x *= scale;
        }
        for (std::size_t head = 0; head < heads; ++head) {
            const std::size_t offset = head * headWidth;
            // Limiting the count to position + 1 does the work of a causal mask, since later rows
            // are not filled yet. On the first call there is one score, its weight is 1, and the
            // result is the token's own value.
            attendRow(s.q.data() + offset, s.keys[l].data() + offset, s.values[l].data() + offset,
                      position + 1, headWidth, width, s.scores.data(), s.attended.data() + offset);
        }
        applyRow(layer.attention.output, s.attended.data(), s.h.data());
        residual(s.h.data());

        normalize(layer.crossNorm, s.x.data(), 1, width, s.h.data());
        // Overwrites the self-attention queries, so the scale has to be applied again.
        applyRow(layer.cross.query, s.h.data(), s.q.data());
        for (float& x : s.q) {
            x *= scale;
        }
        const auto sources = static_cast<std::size_t>(d.audioPositions);
        for (std::size_t head = 0; head < heads; ++head) {
            const std::size_t offset = head * headWidth;
            // Reads the keys and values made by startDecoding; the count is the number of audio
            // positions, whatever the text position is.
            attendRow(s.q.data() + offset, s.crossKeys[l].data() + offset,
                      s.crossValues[l].data() + offset, sources, headWidth, width, s.scores.data(),
                      s.attended.data() + offset);
        }
        applyRow(layer.cross.output, s.attended.data(), s.h.data());
        residual(s.h.data());

        normalize(layer.feedForwardNorm, s.x.data(), 1, width, s.h.data());
        applyRow(layer.up, s.h.data(), s.hidden.data());
        gelu(s.hidden.data(), s.hidden.size());
        applyRow(layer.down, s.hidden.data(), s.h.data());
        residual(s.h.data());
    }
    normalize(decoderNorm_, s.x.data(), 1, width, s.h.data());
    // Allocates on the first call at most if the caller passes the same vector again.
    logits.resize(static_cast<std::size_t>(d.vocabulary));
    // The output projection is the token embedding, transposed.
    linearRow(s.h.data(), width, tokenEmbedding_.data, logits.size(), nullptr, logits.data());
    return logits;
}

} // namespace whisper
