// Where the speech engine's voice-activity detector ends utterances, found without decoding, so
// that the utterances can be decoded apart from one another.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include <pocketsphinx.h>

namespace speech::linux_backend {

// Samples handed to the engine at a time; the detector is asked after each block.
constexpr std::size_t utteranceBlockSamples = 2048;
// An utterance is cut here even without a pause, so the engine's per-utterance search stays
// bounded on audio that never falls silent (60 s at 16 kHz).
constexpr std::size_t longestUtteranceSamples = 60 * 16000;

class UtteranceSplitter {
public:
    // A detector with the front-end settings of `decoder` (the model's feature parameters
    // included); none when the engine refuses them.
    static std::unique_ptr<UtteranceSplitter> make(ps_decoder_t* decoder);
    ~UtteranceSplitter();
    UtteranceSplitter(const UtteranceSplitter&) = delete;
    UtteranceSplitter& operator=(const UtteranceSplitter&) = delete;

    // Runs the detector over the next block of at most utteranceBlockSamples samples: true when
    // the current utterance ends with this block (speech was heard and has stopped, or the
    // utterance reached its longest), none when the engine failed.
    std::optional<bool> endsUtterance(const std::int16_t* samples, std::size_t count);

private:
    UtteranceSplitter() = default;

    fe_t* frontEnd_ = nullptr;
    mfcc_t** frames_ = nullptr;
    bool heardSpeech_ = false;
    std::size_t samples_ = 0;
};

} // namespace speech::linux_backend
