// The two recognition engines as the main flow calls them. Each runs off the main thread and
// completes once through `done`, on a thread of its own; the main flow posts the outcome back to
// the main loop.
#pragma once

#include "speech.h"

#include <functional>
#include <optional>
#include <string>
#include <variant>

// A transcript (untrimmed), or the error the engine ended with.
using RecognizerOutcome = std::variant<std::string, speech::Error>;
// As above, with no string when the analyzer supports no locale equivalent to the one asked for.
using AnalyzerOutcome = std::variant<std::optional<std::string>, speech::Error>;

// The analyzer path (macOS 26 and later): transcribes the open `file` in `locale`.
void transcribeWithAnalyzer(const speech::AudioFile& file, const std::string& locale,
                            std::function<void(AnalyzerOutcome)> done);

// The recognizer path: transcribes the file at `url` in `locale`, strictly on the device. Ends
// the process itself through `fail` with "not-authorized" or "unsupported-locale".
void transcribeWithRecognizer(const speech::FileUrl& url, const std::string& locale,
                              std::function<void(RecognizerOutcome)> done);

// The recognizer's result handler over one recognition's completion flag: the first error or
// final result completes `done`, an error beating a result in the same call; later calls and
// non-final results do nothing. Safe to call from several threads at once.
speech::RecognitionHandler recognitionResultHandler(std::function<void(RecognizerOutcome)> done);
