// The speech engine's front end run ahead of the decoding: it turns the audio into the feature
// frames the decoder would compute, cuts them where the engine's voice-activity detector ends an
// utterance, and follows the cepstral mean the decoder would carry from one utterance into the
// next. Each utterance can then be decoded on its own, by any worker, exactly as it would be at
// its place in one decoder that went through the whole recording.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <pocketsphinx.h>

namespace speech::linux_backend {

// Samples handed to the front end at a time; the detector is asked after each block.
constexpr std::size_t utteranceBlockSamples = 2048;
// An utterance is cut here even without a pause, so the engine's per-utterance search stays
// bounded on audio that never falls silent: 60 s at 16 kHz, counted from the utterance's first
// speech (the pause before it holds no frames, and a sentence that begins late in a long pause
// is not cut short).
constexpr std::size_t longestUtteranceSamples = 60 * 16000;

// The decoder's cepstral mean normalization: the running mean, the sum it comes from and the
// number of frames in that sum.
struct CepstralMean {
    std::vector<mfcc_t> mean, sum;
    int32 frames = 0;
};

struct Utterance {
    std::size_t frameSize = 0;
    std::vector<mfcc_t> frames; // the front end's output, frameSize values per frame
    CepstralMean meanAtStart;   // what the decoder starts the utterance with
};

// Hands `utterance` to `decoder` in the state it would be in at that utterance: the cepstral
// mean set, the frames decoded. The text, or none when the engine failed.
std::optional<std::string> decodeUtterance(ps_decoder_t* decoder, const Utterance& utterance);

class UtteranceSplitter {
public:
    // A front end with the settings of `decoder` (the model's feature parameters included),
    // starting from the cepstral mean `decoder` has; none when the engine refuses them.
    static std::unique_ptr<UtteranceSplitter> make(ps_decoder_t* decoder);
    ~UtteranceSplitter();
    UtteranceSplitter(const UtteranceSplitter&) = delete;
    UtteranceSplitter& operator=(const UtteranceSplitter&) = delete;

    // Runs the front end over the next block of at most utteranceBlockSamples samples. When the
    // current utterance ends with this block (speech was heard and has stopped, or the
    // utterance reached its longest) `ended` receives it. False when the engine failed.
    bool feed(const std::int16_t* samples, std::size_t count, std::optional<Utterance>& ended);
    // Ends the last utterance at the end of the audio; none when the engine failed.
    std::optional<Utterance> finish();

private:
    UtteranceSplitter() = default;
    bool collect(const std::int16_t* samples, std::size_t count);
    void append(mfcc_t** frames, int32 count);
    std::optional<Utterance> endUtterance();

    fe_t* frontEnd_ = nullptr;
    cmn_t* mean_ = nullptr;
    std::size_t frameSize_ = 0;
    mfcc_t** buffer_ = nullptr;
    Utterance current_;
    bool heardSpeech_ = false;
    std::size_t samplesSinceSpeech_ = 0; // from the block in which speech was first heard
};

} // namespace speech::linux_backend
