/*
 * Reads a model folder's three JSON files into one ModelConfig and rejects combinations the engine
 * cannot run. readModelConfig loads the files first, then fills in dimensions, tokens and front
 * end in that order, because the later parts are checked against the dimensions. The first problem
 * found sets the error text and ends the read, so a caller gets either a complete configuration or
 * none. The small helpers tell required fields from optional ones by whether their result is
 * checked.
 */
#include "model_config.h"

#include <nlohmann/json.hpp>

#include <fstream>

namespace whisper {

namespace {

std::optional<nlohmann::json> readJson(const std::string& path, std::string& error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = "The model lacks " + path + ".";
        return std::nullopt;
    }
    // With exceptions turned off, malformed text yields a discarded value. That is not an object,
    // so syntax errors and wrong top-level types share the message below.
    auto value = nlohmann::json::parse(in, nullptr, false);
    if (!value.is_object()) {
        error = "The model's " + path + " is not a JSON object.";
        return std::nullopt;
    }
    return value;
}

// An integer field, or none when it is missing or not a positive integer.
bool positive(const nlohmann::json& object, const char* key, int& out) {
    // The upper limit makes the conversion to int fit. A number written as 80.0 is not an integer
    // to the parser and is refused. On failure `out` keeps its value, which lets optional fields
    // fall back on their defaults.
    const auto found = object.find(key);
    if (found == object.end() || !found->is_number_integer() || found->get<long long>() <= 0 ||
        found->get<long long>() > 1'000'000'000) {
        return false;
    }
    out = found->get<int>();
    return true;
}

// A missing field, null or anything else that is not an array gives an empty list, and elements
// that are not integers are skipped, so this cannot fail the read.
std::vector<int> integers(const nlohmann::json& object, const char* key) {
    std::vector<int> result;
    const auto found = object.find(key);
    if (found != object.end() && found->is_array()) {
        for (const auto& value : *found) {
            if (value.is_number_integer()) {
                result.push_back(value.get<int>());
            }
        }
    }
    return result;
}

} // namespace

std::optional<ModelConfig> readModelConfig(const std::string& folder, std::string& error) {
    const auto config = readJson(folder + "/config.json", error);
    if (!config) {
        return std::nullopt;
    }
    const auto generation = readJson(folder + "/generation_config.json", error);
    if (!generation) {
        return std::nullopt;
    }
    const auto preprocessor = readJson(folder + "/preprocessor_config.json", error);
    if (!preprocessor) {
        return std::nullopt;
    }
    ModelConfig model;
    Dimensions& d = model.dimensions;
    // The width must divide evenly among the heads because the model gives a head width / heads
    // columns: 384 with 6 heads gives 64. The remainders come last, after the head counts are
    // known to be positive, so they cannot divide by zero.
    if (!positive(*config, "num_mel_bins", d.melBins) || !positive(*config, "d_model", d.width) ||
        !positive(*config, "encoder_layers", d.encoderLayers) ||
        !positive(*config, "encoder_attention_heads", d.encoderHeads) ||
        !positive(*config, "encoder_ffn_dim", d.encoderFeedForward) ||
        !positive(*config, "decoder_layers", d.decoderLayers) ||
        !positive(*config, "decoder_attention_heads", d.decoderHeads) ||
        !positive(*config, "decoder_ffn_dim", d.decoderFeedForward) ||
        !positive(*config, "vocab_size", d.vocabulary) ||
        !positive(*config, "max_source_positions", d.audioPositions) ||
        !positive(*config, "max_target_positions", d.textPositions) ||
        d.width % d.encoderHeads != 0 || d.width % d.decoderHeads != 0) {
        error = "The model's config.json does not describe a model this engine runs.";
        return std::nullopt;
    }

    SpecialTokens& t = model.tokens;
    const auto task = generation->find("task_to_id");
    if (!positive(*generation, "decoder_start_token_id", t.startOfTranscript) ||
        !positive(*generation, "eos_token_id", t.endOfText) ||
        !positive(*generation, "no_timestamps_token_id", t.noTimestamps)) {
        error = "The model's generation_config.json lacks its special tokens.";
        return std::nullopt;
    }
    // Timestamp tokens start right after the no-timestamps token, so their first id is derived and
    // not read.
    t.timestampBegin = t.noTimestamps + 1;
    const auto multilingual = generation->find("is_multilingual");
    // A missing or non-boolean flag counts as false. The language and task tokens are then not
    // required, `languages` stays empty and `transcribe` stays 0.
    t.multilingual = multilingual != generation->end() && multilingual->is_boolean() &&
                     multilingual->get<bool>();
    if (t.multilingual) {
        const auto languages = generation->find("lang_to_id");
        if (languages == generation->end() || !languages->is_object() ||
            task == generation->end() || !task->is_object() || !task->contains("transcribe") ||
            !(*task)["transcribe"].is_number_integer()) {
            error = "The model's generation_config.json lacks its language or task tokens.";
            return std::nullopt;
        }
        t.transcribe = (*task)["transcribe"].get<int>();
        for (const auto& [name, id] : languages->items()) {
            // "<|en|>" -> "en"
            if (id.is_number_integer() && name.size() > 4 && name.rfind("<|", 0) == 0) {
                // Drops two characters from both ends. The length test above leaves at least one
                // character for the name.
                t.languages[name.substr(2, name.size() - 4)] = id.get<int>();
            }
        }
    }
    t.suppress = integers(*generation, "suppress_tokens");
    t.suppressAtBegin = integers(*generation, "begin_suppress_tokens");
    // The results are ignored on purpose: without these fields the defaults of 50 and 448 stand.
    positive(*generation, "max_initial_timestamp_index", t.maxInitialTimestampIndex);
    positive(*generation, "max_length", t.maxLength);
    // A 30 s window in steps of 0.02 s needs timestamps 0 to 1500, and the last one must still be
    // a valid id. With timestampBegin 50364 that is 51864, which just fits a vocabulary of 51865.
    if (t.timestampBegin + 1500 >= d.vocabulary || t.endOfText >= d.vocabulary) {
        error = "The model's special tokens lie outside its vocabulary.";
        return std::nullopt;
    }

    FrontEndConfig& f = model.frontEnd;
    if (!positive(*preprocessor, "sampling_rate", f.sampleRate) ||
        !positive(*preprocessor, "n_fft", f.fftSize) ||
        !positive(*preprocessor, "hop_length", f.hop) ||
        !positive(*preprocessor, "n_samples", f.windowSamples) ||
        !positive(*preprocessor, "feature_size", f.melBins) || f.melBins != d.melBins ||
        f.sampleRate != 16000) {
        error = "The model's preprocessor_config.json does not describe this engine's front end.";
        return std::nullopt;
    }
    // 480000 samples with a hop of 160 give 3000 frames.
    f.frames = f.windowSamples / f.hop;
    const auto filters = preprocessor->find("mel_filters");
    const std::size_t bins = static_cast<std::size_t>(f.fftSize) / 2 + 1;
    const auto mels = static_cast<std::size_t>(f.melBins);
    // Either melBins rows of one weight per frequency bin, or its transpose.
    const bool byMel =
        filters != preprocessor->end() && filters->is_array() && filters->size() == mels;
    const bool byBin =
        filters != preprocessor->end() && filters->is_array() && filters->size() == bins;
    if (!byMel && !byBin) {
        error = "The model's preprocessor_config.json lacks its mel filter bank.";
        return std::nullopt;
    }
    f.filters.assign(mels * bins, 0.0F);
    // Should both counts be equal, the rows are taken as mel bands.
    const std::size_t rows = byMel ? mels : bins, columns = byMel ? bins : mels;
    for (std::size_t r = 0; r < rows; ++r) {
        const auto& row = (*filters)[r];
        if (!row.is_array() || row.size() != columns) {
            error = "The model's mel filter bank has the wrong shape.";
            return std::nullopt;
        }
        for (std::size_t c = 0; c < columns; ++c) {
            if (!row[c].is_number()) {
                error = "The model's mel filter bank has the wrong shape.";
                return std::nullopt;
            }
            // Either layout ends up as one row per mel band, the order LogMel multiplies by. In
            // the transposed case r is the frequency bin: with 201 bins, row 5, column 2 goes to 2
            // * 201 + 5 = 407.
            f.filters[byMel ? r * bins + c : c * bins + r] = row[c].get<float>();
        }
    }
    // The encoder's second convolution halves the frames, so 3000 frames require 1500 audio
    // positions. encode relies on this when it indexes the spectrogram.
    if (f.frames != 2 * d.audioPositions) {
        error = "The model's front end and encoder disagree on the window's length.";
        return std::nullopt;
    }
    return model;
}

} // namespace whisper
