#include "utterances.h"

#include <sphinxbase/ckd_alloc.h>
#include <sphinxbase/fe.h>

namespace speech::linux_backend {

namespace {
// Frames the front end may hand back from one call; more only means another call.
constexpr int framesPerCall = 256;
} // namespace

std::unique_ptr<UtteranceSplitter> UtteranceSplitter::make(ps_decoder_t* decoder) {
    std::unique_ptr<UtteranceSplitter> splitter(new UtteranceSplitter);
    // A front end of its own with the decoder's settings: the decoder's own stays untouched for
    // the workers that decode from it.
    splitter->frontEnd_ = fe_init_auto_r(ps_get_config(decoder));
    if (splitter->frontEnd_ == nullptr) {
        return nullptr;
    }
    splitter->frames_ = static_cast<mfcc_t**>(ckd_calloc_2d(
        framesPerCall, static_cast<std::size_t>(fe_get_output_size(splitter->frontEnd_)),
        sizeof(mfcc_t)));
    // As the decoder starts its first utterance.
    if (fe_start_utt(splitter->frontEnd_) < 0) {
        return nullptr;
    }
    return splitter;
}

UtteranceSplitter::~UtteranceSplitter() {
    if (frames_ != nullptr) {
        ckd_free_2d(frames_);
    }
    if (frontEnd_ != nullptr) {
        fe_free(frontEnd_);
    }
}

std::optional<bool> UtteranceSplitter::endsUtterance(const std::int16_t* samples,
                                                     std::size_t count) {
    const int16* input = samples;
    std::size_t left = count;
    while (left > 0) {
        int32 frames = framesPerCall, first = 0;
        if (fe_process_frames(frontEnd_, &input, &left, frames_, &frames, &first) < 0) {
            return std::nullopt;
        }
    }
    samples_ += count;
    const bool speech = fe_get_vad_state(frontEnd_) != 0;
    heardSpeech_ = heardSpeech_ || speech;
    if (!(heardSpeech_ && !speech) && samples_ < longestUtteranceSamples) {
        return false;
    }
    // The decoder ends and starts an utterance here, and its front end with it.
    int32 frames = 0;
    if (fe_end_utt(frontEnd_, frames_[0], &frames) < 0 || fe_start_utt(frontEnd_) < 0) {
        return std::nullopt;
    }
    heardSpeech_ = false;
    samples_ = 0;
    return true;
}

} // namespace speech::linux_backend
