#include "utterances.h"

#include <sphinxbase/ckd_alloc.h>
#include <sphinxbase/cmn.h>
#include <sphinxbase/fe.h>
#include <sphinxbase/feat.h>

#include <algorithm>

namespace speech::linux_backend {

namespace {

// Frames the front end may hand back from one call, and the decoder take in one; more only
// means another call.
constexpr int framesPerCall = 256;

cmn_t* meanOf(ps_decoder_t* decoder) {
    feat_t* features = ps_get_feat(decoder);
    return features != nullptr ? features->cmn_struct : nullptr;
}

CepstralMean snapshot(const cmn_t* mean) {
    if (mean == nullptr) {
        return {};
    }
    const auto size = static_cast<std::size_t>(mean->veclen);
    return {std::vector<mfcc_t>(mean->cmn_mean, mean->cmn_mean + size),
            std::vector<mfcc_t>(mean->sum, mean->sum + size), mean->nframe};
}

void restore(cmn_t* mean, const CepstralMean& state) {
    if (mean == nullptr || state.mean.size() != static_cast<std::size_t>(mean->veclen)) {
        return;
    }
    std::copy(state.mean.begin(), state.mean.end(), mean->cmn_mean);
    std::copy(state.sum.begin(), state.sum.end(), mean->sum);
    mean->nframe = state.frames;
}

} // namespace

std::optional<std::string> decodeUtterance(ps_decoder_t* decoder, const Utterance& utterance) {
    if (ps_start_utt(decoder) < 0) {
        return std::nullopt;
    }
    restore(meanOf(decoder), utterance.meanAtStart);
    // The engine takes frames through non-const pointers but only copies from them.
    auto* values = const_cast<mfcc_t*>(utterance.frames.data());
    std::vector<mfcc_t*> rows;
    for (std::size_t at = 0; at < utterance.frames.size(); at += utterance.frameSize) {
        rows.push_back(values + at);
    }
    for (std::size_t at = 0; at < rows.size(); at += framesPerCall) {
        const auto count = std::min<std::size_t>(framesPerCall, rows.size() - at);
        if (ps_process_cep(decoder, rows.data() + at, static_cast<int>(count), FALSE, FALSE) < 0) {
            return std::nullopt;
        }
    }
    if (ps_end_utt(decoder) < 0) {
        return std::nullopt;
    }
    const char* hypothesis = ps_get_hyp(decoder, nullptr);
    return std::string(hypothesis != nullptr ? hypothesis : "");
}

std::unique_ptr<UtteranceSplitter> UtteranceSplitter::make(ps_decoder_t* decoder) {
    std::unique_ptr<UtteranceSplitter> splitter(new UtteranceSplitter);
    // A front end of its own with the decoder's settings: the decoder stays as loaded for the
    // workers that decode from it.
    splitter->frontEnd_ = fe_init_auto_r(ps_get_config(decoder));
    if (splitter->frontEnd_ == nullptr) {
        return nullptr;
    }
    splitter->frameSize_ = static_cast<std::size_t>(fe_get_output_size(splitter->frontEnd_));
    splitter->buffer_ =
        static_cast<mfcc_t**>(ckd_calloc_2d(framesPerCall, splitter->frameSize_, sizeof(mfcc_t)));
    if (const cmn_t* initial = meanOf(decoder); initial != nullptr) {
        splitter->mean_ = cmn_init(initial->veclen);
        restore(splitter->mean_, snapshot(initial));
    }
    splitter->current_.frameSize = splitter->frameSize_;
    splitter->current_.meanAtStart = snapshot(splitter->mean_);
    // As the decoder starts its first utterance.
    if (fe_start_utt(splitter->frontEnd_) < 0) {
        return nullptr;
    }
    return splitter;
}

UtteranceSplitter::~UtteranceSplitter() {
    if (mean_ != nullptr) {
        cmn_free(mean_);
    }
    if (buffer_ != nullptr) {
        ckd_free_2d(buffer_);
    }
    if (frontEnd_ != nullptr) {
        fe_free(frontEnd_);
    }
}

void UtteranceSplitter::append(mfcc_t** frames, int32 count) {
    for (int32 i = 0; i < count; ++i) {
        current_.frames.insert(current_.frames.end(), frames[i], frames[i] + frameSize_);
    }
    // The decoder's mean follows every frame it is given (and normalizes it in place, which
    // the copy above does not see).
    if (mean_ != nullptr && count > 0) {
        cmn_live(mean_, frames, FALSE, count);
    }
}

bool UtteranceSplitter::collect(const std::int16_t* samples, std::size_t count) {
    const int16* input = samples;
    std::size_t left = count;
    while (left > 0) {
        int32 frames = framesPerCall, first = 0;
        if (fe_process_frames(frontEnd_, &input, &left, buffer_, &frames, &first) < 0) {
            return false;
        }
        append(buffer_, frames);
    }
    return true;
}

std::optional<Utterance> UtteranceSplitter::endUtterance() {
    // As the decoder ends an utterance: the front end's last frame, then the mean updated
    // from all it has seen.
    int32 frames = 0;
    if (fe_end_utt(frontEnd_, buffer_[0], &frames) < 0) {
        return std::nullopt;
    }
    append(buffer_, frames);
    if (mean_ != nullptr) {
        cmn_live_update(mean_);
    }
    Utterance ended = std::move(current_);
    current_ = Utterance{frameSize_, {}, snapshot(mean_)};
    heardSpeech_ = false;
    samplesSinceSpeech_ = 0;
    if (fe_start_utt(frontEnd_) < 0) {
        return std::nullopt;
    }
    return ended;
}

bool UtteranceSplitter::feed(const std::int16_t* samples, std::size_t count,
                             std::optional<Utterance>& ended) {
    ended.reset();
    if (!collect(samples, count)) {
        return false;
    }
    const bool speech = fe_get_vad_state(frontEnd_) != 0;
    heardSpeech_ = heardSpeech_ || speech;
    if (heardSpeech_) {
        samplesSinceSpeech_ += count;
    }
    if (!(heardSpeech_ && !speech) && samplesSinceSpeech_ < longestUtteranceSamples) {
        return true;
    }
    ended = endUtterance();
    return ended.has_value();
}

std::optional<Utterance> UtteranceSplitter::finish() {
    return endUtterance();
}

} // namespace speech::linux_backend
