// The Whisper engine as the Linux recognizer runs it: where its model is, which locales it
// takes, and one recognition of a file. PocketSphinx does the work when no model is installed.
#pragma once

#include "../speech.h"

#include <optional>
#include <string>

namespace speech::linux_backend {

// The names of the models the transcriber looks for in its models folder, in order of
// preference: the first one installed is used.
inline constexpr const char* whisperModelNames[] = {"whisper-base", "whisper-small",
                                                    "whisper-tiny"};

// The models folder: $XDG_DATA_HOME/veltara/models, or ~/.local/share/veltara/models when
// XDG_DATA_HOME is unset or not absolute; empty when neither can be told.
std::string whisperModelsFolder();

// The model folder to use: VELTARA_TRANSCRIBER_MODEL (which --model sets) when it is set and
// not empty, whether or not a model is there; else the first installed model of the models
// folder (one with its weights and configuration files); none when there is none.
std::optional<std::string> whisperModelFolder();

// The model's language code for a locale identifier: "en" for "en-US", "en_GB.UTF-8" or "en";
// none when the identifier is no locale.
std::optional<std::string> whisperLanguage(const std::string& localeIdentifier);

// Whether the model in `folder` transcribes `language`. A folder whose configuration cannot be
// read takes every language: the recognition then says what is wrong with it.
bool whisperSupports(const std::string& folder, const std::string& language);

// Transcribes the file at `path` with the model in `folder`; reports the final result or the
// error through `handler`, once.
void recognizeWithWhisper(const std::string& folder, const std::string& language,
                          const std::string& path, const RecognitionHandler& handler);

} // namespace speech::linux_backend
