// The transcriber's main flow: arguments, the audio file, the engine choice and its fallback.
#pragma once

#include "speech.h"

#include <string>
#include <vector>

// Process-wide values, each set once by the main flow, in this order.
extern std::vector<std::string> arguments;
extern speech::FileUrl url;
extern std::string locale;
extern speech::AudioFile file;

// Runs the main flow with the process's argument list (program path first). Called on the main
// thread from the main loop; returns as soon as an engine has been started, and every path ends
// in `emit` later, on the main thread or from the recognizer path.
void runMainFlow(std::vector<std::string> argumentList);
