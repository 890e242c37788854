// Greedy decoding of one window: the prompt of special tokens, then the most likely token at
// each step under the model's rules (its suppressed tokens, those suppressed at the first
// step, and with timestamps the rules that keep them paired and rising), until <|endoftext|>
// or the model's longest sequence.
#pragma once

#include "model.h"

#include <optional>
#include <string>
#include <vector>

namespace whisper {

// The prompt for transcribing in `language` ("en"; ignored by English-only models), with or
// without timestamps; none when the model has no token for the language.
std::optional<std::vector<int>> transcriptionPrompt(const SpecialTokens& tokens,
                                                    const std::string& language, bool timestamps);

// The tokens the model emits after `prompt` for one encoded window, without <|endoftext|>.
std::vector<int> decodeGreedily(const Model& model, const std::vector<float>& encoded,
                                const std::vector<int>& prompt, bool timestamps,
                                std::size_t threads);

// The timestamp rules on one step's logits, given the tokens generated so far in the window.
void applyTimestampRules(const SpecialTokens& tokens, const std::vector<int>& generated,
                         std::vector<float>& logits);

} // namespace whisper
