/*
 * Chooses the tokens of one window by asking the model for logits, barring what the rules forbid
 * and taking the largest. The prompt built by transcriptionPrompt goes to decodeGreedily, which
 * steps the model once per token and feeds each choice into the next step. Bans are written into
 * the logits as minus infinity, so the suppression lists and the timestamp rules act on the same
 * vector. Suppression has to come first, because the timestamp rules compare the weights of what
 * is still allowed.
 */
#include "greedy.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace whisper {

namespace {

constexpr float excluded = -std::numeric_limits<float>::infinity();

void suppress(std::vector<float>& logits, const std::vector<int>& ids) {
    for (const int id : ids) {
        if (id >= 0 && static_cast<std::size_t>(id) < logits.size()) {
            logits[static_cast<std::size_t>(id)] = excluded;
        }
    }
}

void exclude(std::vector<float>& logits, std::size_t begin, std::size_t end) {
    end = std::min(end, logits.size());
    for (std::size_t i = begin; i < end; ++i) {
        logits[i] = excluded;
    }
}

// log(sum(exp(x))) over [begin, end).
double logSumExp(const std::vector<float>& x, std::size_t begin, std::size_t end) {
    // Subtracting the largest value keeps exp from overflowing: for 1000 and 1000 the sum is 2 and
    // the result 1000 + log 2. The range must not be empty, since the iterator is dereferenced.
    const float largest =
        *std::max_element(x.begin() + static_cast<long>(begin), x.begin() + static_cast<long>(end));
    // With every token in the range barred, the subtraction below would be infinity minus
    // infinity, which is NaN.
    if (std::isinf(largest)) {
        return largest;
    }
    double sum = 0;
    for (std::size_t i = begin; i < end; ++i) {
        sum += std::exp(static_cast<double>(x[i]) - largest);
    }
    return largest + std::log(sum);
}

} // namespace

std::optional<std::vector<int>> transcriptionPrompt(const SpecialTokens& tokens,
                                                    const std::string& language, bool timestamps) {
    std::vector<int> prompt{tokens.startOfTranscript};
    if (tokens.multilingual) {
        const auto found = tokens.languages.find(language);
        if (found == tokens.languages.end()) {
            return std::nullopt;
        }
        prompt.push_back(found->second);
        prompt.push_back(tokens.transcribe);
    } else if (language != "en") {
        return std::nullopt;
    }
    if (!timestamps) {
        prompt.push_back(tokens.noTimestamps);
    }
    return prompt;
}

void applyTimestampRules(const SpecialTokens& tokens, const std::vector<int>& generated,
                         std::vector<float>& logits) {
    const auto begin = static_cast<std::size_t>(tokens.timestampBegin);
    logits[static_cast<std::size_t>(tokens.noTimestamps)] = excluded;
    const auto isTimestamp = [&](int id) { return id >= tokens.timestampBegin; };
    const std::size_t n = generated.size();
    const bool lastWasTimestamp = n >= 1 && isTimestamp(generated[n - 1]);
    // A lone opening timestamp counts as a closed pair, so after {10} text must follow.
    const bool penultimateWasTimestamp = n < 2 || isTimestamp(generated[n - 2]);
    if (lastWasTimestamp) {
        if (penultimateWasTimestamp) {
            // A pair has closed: text must follow.
            exclude(logits, begin, logits.size());
        } else {
            // A segment's end: its closing timestamp or the end of the text.
            exclude(logits, 0, static_cast<std::size_t>(tokens.endOfText));
        }
    }
    // Timestamps never go back.
    for (auto it = generated.rbegin(); it != generated.rend(); ++it) {
        if (isTimestamp(*it)) {
            const auto last = static_cast<std::size_t>(*it);
            // A closing timestamp may be repeated to open the next segment. With timestamps from
            // 9, {10, 1, 13} bars 9 to 12 and leaves 13, while {10, 1} bars 9 and 10, so the next
            // one must be later.
            exclude(logits, begin, lastWasTimestamp && !penultimateWasTimestamp ? last : last + 1);
            break;
        }
    }
    if (n == 0) {
        // The window opens with a timestamp, no later than the model allows.
        exclude(logits, 0, begin);
        exclude(logits, begin + static_cast<std::size_t>(tokens.maxInitialTimestampIndex) + 1,
                logits.size());
    }
    // When the timestamps together outweigh every text token, a timestamp it is.
    const double all = logSumExp(logits, 0, logits.size());
    const double timestamp = logSumExp(logits, begin, logits.size()) - all;
    const double text =
        *std::max_element(logits.begin(), logits.begin() + static_cast<long>(begin)) - all;
    // The timestamps' joint weight is set against the single likeliest other token, not against
    // the sum of the others: nine timestamps at 0 weigh log 9, about 2.2, and beat a best of 0.
    // NaN arises when every token is barred, and then nothing changes.
    if (!std::isnan(timestamp) && timestamp > text) {
        exclude(logits, 0, begin);
    }
}

std::vector<int> decodeGreedily(const Model& model, const std::vector<float>& encoded,
                                const std::vector<int>& prompt, bool timestamps,
                                std::size_t threads) {
    const SpecialTokens& tokens = model.config().tokens;
    const auto longest =
        static_cast<std::size_t>(std::min(tokens.maxLength, model.dimensions().textPositions));
    auto decoding = model.startDecoding(encoded, threads);
    std::vector<float> logits;
    // The last prompt token is held back: the loop below feeds it, and its logits choose the first
    // generated token. The prompt must therefore not be empty.
    for (std::size_t i = 0; i + 1 < prompt.size(); ++i) {
        model.step(decoding, prompt[i], logits);
    }
    std::vector<int> generated;
    int next = prompt.back();
    while (prompt.size() + generated.size() < longest) {
        model.step(decoding, next, logits);
        suppress(logits, tokens.suppress);
        if (generated.empty()) {
            suppress(logits, tokens.suppressAtBegin);
        }
        if (timestamps) {
            applyTimestampRules(tokens, generated, logits);
        }
        next = static_cast<int>(std::max_element(logits.begin(), logits.end()) - logits.begin());
        if (next == tokens.endOfText) {
            break;
        }
        generated.push_back(next);
    }
    return generated;
}

} // namespace whisper
