// What the platform's libraries wrote on standard error, which takeStandardStreams keeps in
// memory instead of passing it on to the host.
#pragma once

#include <string>

namespace speech::linux_backend {

// Empties the capture once it holds more than a failure's message could use; called between
// blocks of decoding, so that a decoder writing a note per damaged frame cannot fill memory.
void boundStandardErrorCapture();

// Forgets what has been written so far, so that the next failure's message reads only what
// was said after this.
void forgetStandardError();

// The last line written on standard error, trimmed and at most 300 bytes; "" when there is
// none or standard error is not the capture.
std::string lastStandardErrorLine();

// True once standard error is the capture (takeStandardStreams has run).
bool capturingStandardError();

// "The speech engine ran out of memory (...)" when the last line written says an allocation
// failed (the engine's allocator ends the process with "malloc(11) failed from dict.c(98)");
// "" otherwise.
std::string outOfMemoryReason();

} // namespace speech::linux_backend
