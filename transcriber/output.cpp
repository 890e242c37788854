#include "output.h"

#include "fatal_signals.h"
#include "speech.h"

#include <atomic>
#include <cstdlib>
#include <exception>
#include <new>
#include <nlohmann/json.hpp>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace {

// One UTF-8 sequence as the transcriber reads it.
struct Sequence {
    char32_t point;   // U+FFFD when ill-formed
    std::size_t size; // bytes taken: the sequence, or its maximal ill-formed subpart
    bool wellFormed;
};

// The transcriber's one UTF-8 decoder, for the trim and the encoder's repair alike. Only the
// well-formed sequences of Unicode's table 3-7 count, so overlong forms, surrogates and values
// past U+10FFFF are ill-formed like a stray byte; ill-formed bytes decode as U+FFFD (never
// whitespace), one per maximal ill-formed subpart (Unicode's recommended practice).
Sequence decodeAt(std::string_view s, std::size_t i) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char lead = byte(i);
    if (lead < 0x80) {
        return {lead, 1, true};
    }
    std::size_t need = 0;
    // The range the second byte must fall in; the later ones are plain continuation bytes.
    unsigned char low = 0x80, high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        need = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        need = 2;
        low = lead == 0xE0 ? 0xA0 : 0x80;
        high = lead == 0xED ? 0x9F : 0xBF;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        need = 3;
        low = lead == 0xF0 ? 0x90 : 0x80;
        high = lead == 0xF4 ? 0x8F : 0xBF;
    } else {
        return {0xFFFD, 1, false};
    }
    char32_t value = lead & (0x3F >> need);
    for (std::size_t k = 1; k <= need; ++k) {
        const unsigned char lo = k == 1 ? low : 0x80;
        const unsigned char hi = k == 1 ? high : 0xBF;
        if (i + k >= s.size() || byte(i + k) < lo || byte(i + k) > hi) {
            return {0xFFFD, k, false};
        }
        value = (value << 6) | (byte(i + k) & 0x3F);
    }
    return {value, need + 1, true};
}

// `text` with every ill-formed sequence replaced by U+FFFD.
std::string repairUtf8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const Sequence sequence = decodeAt(text, i);
        if (sequence.wellFormed) {
            out.append(text.substr(i, sequence.size));
        } else {
            out.append("\xEF\xBF\xBD");
        }
        i += sequence.size;
    }
    return out;
}

} // namespace

std::optional<std::string> encodeOutput(const Output& output) {
    nlohmann::ordered_json object = nlohmann::ordered_json::object();
    // Messages carry platform text (paths, library errors) that need not be UTF-8; it is
    // repaired rather than costing the whole record.
    if (output.text) {
        object["text"] = repairUtf8(*output.text);
    }
    if (output.error) {
        object["error"] = repairUtf8(*output.error);
    }
    if (output.message) {
        object["message"] = repairUtf8(*output.message);
    }
    std::string encoded;
    try {
        encoded = object.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    // A solidus can only stand inside a string here, so every one is escaped.
    std::string escaped;
    escaped.reserve(encoded.size());
    for (const char c : encoded) {
        if (c == '/') {
            escaped += "\\/";
        } else {
            escaped += c;
        }
    }
    return escaped;
}

namespace {

std::atomic<bool> emitted{false};

// Standard output's one line: not taken, being written, written; and the status the process
// ends with once it is. Lock-free, for the fault handler.
enum LineState : int { lineFree, lineTaken, lineWritten };
std::atomic<int> lineState{lineFree};
std::atomic<int> lineStatus{1};
static_assert(std::atomic<int>::is_always_lock_free);

} // namespace

bool takeTheLine(int status) noexcept {
    int expected = lineFree;
    if (!lineState.compare_exchange_strong(expected, lineTaken)) {
        return false;
    }
    lineStatus = status;
    return true;
}

int statusOfTheLineTaken(unsigned seconds) noexcept {
    for (; lineState != lineWritten && seconds > 0; --seconds) {
        ::sleep(1);
    }
    return lineStatus;
}

void emit(const Output& output, int code) {
    if (emitted.exchange(true)) {
        // Another path is writing the one object; the process ends when it is done.
        for (;;) {
            std::this_thread::sleep_for(std::chrono::hours(1));
        }
    }
    // exitProcess never returns; only a test backend unwinds out of it, and then the next run
    // of the flow in the same process may emit again.
    struct Release {
        bool tookTheLine = false;
        ~Release() {
            if (tookTheLine) {
                lineState = lineFree;
            }
            emitted = false;
        }
    } release;
    // The object and its line feed in one write: transcribers that share one standard output
    // (a host's pool of them on one pipe) then never split one another's lines.
    // Should the object itself not fit in what memory is left, a fixed one says so: every run
    // still ends in one object that names its outcome.
    static const char outOfMemory[] =
        "{\"error\":\"failed\",\"message\":\"The transcriber ran out of memory writing its "
        "result.\"}\n";
    std::string line;
    try {
        if (auto encoded = encodeOutput(output)) {
            line = std::move(*encoded) + '\n';
        }
    } catch (const std::bad_alloc&) {
        line.clear();
    }
    if (line.empty()) {
        code = 1;
    }
    release.tookTheLine = takeTheLine(code);
    if (!release.tookTheLine) {
        // A fault came first, and its handler writes the line and ends the process.
        for (;;) {
            std::this_thread::sleep_for(std::chrono::hours(1));
        }
    }
    if (line.empty()) {
        speech::writeStandardOutput(outOfMemory, sizeof outOfMemory - 1);
    } else {
        speech::writeStandardOutput(line.data(), line.size());
    }
    lineState = lineWritten;
    speech::exitProcess(code);
}

void fail(const std::string& error, const std::string& message) {
    emit(Output{std::nullopt, error, message}, 1);
}

namespace {

// What a run that ended by an exception nobody caught reports.
std::string uncaughtExceptionMessage() {
    try {
        if (const auto exception = std::current_exception()) {
            std::rethrow_exception(exception);
        }
    } catch (const std::bad_alloc&) {
        return "The transcriber ran out of memory";
    } catch (const std::system_error& error) {
        return std::string("The transcriber ran out of system resources: ") + error.what();
    } catch (const std::exception& error) {
        return std::string("The transcriber stopped unexpectedly: ") + error.what();
    } catch (...) {
    }
    return "The transcriber stopped unexpectedly";
}

} // namespace

namespace {

// `fail` with `message()`; when memory has run out so far that the message cannot even be made,
// `object` as it stands.
template <typename Message>
[[noreturn]] void failEvenWithoutMemory(Message message, const char* object) noexcept {
    try {
        fail("failed", message());
    } catch (...) {
        // Nothing was written yet: the record is encoded before the line is taken.
    }
    if (!takeTheLine(1)) {
        speech::exitProcess(statusOfTheLineTaken(5));
    }
    speech::writeStandardOutput(object, std::char_traits<char>::length(object));
    speech::exitProcess(1);
}

} // namespace

void guardUnexpectedEnds() {
    guardFatalSignals();
    // Our own paths end through _exit and never run this.
    std::atexit([] {
        failEvenWithoutMemory(
            [] {
                const std::string reason = speech::platformExitReason();
                return reason.empty() ? std::string("The speech engine stopped unexpectedly")
                                      : reason;
            },
            "{\"error\":\"failed\",\"message\":\"The speech engine ran out of memory\"}\n");
    });
    std::set_terminate([] {
        failEvenWithoutMemory(
            uncaughtExceptionMessage,
            "{\"error\":\"failed\",\"message\":\"The transcriber ran out of memory\"}\n");
    });
}

namespace {

bool isWhitespaceOrNewline(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

} // namespace

std::string trimWhitespaceAndNewlines(std::string_view text) {
    // Walk forward over whole code points, remembering where the last non-space one ended.
    std::size_t begin = text.size(), end = 0;
    for (std::size_t i = 0; i < text.size();) {
        const Sequence sequence = decodeAt(text, i);
        if (!isWhitespaceOrNewline(sequence.point)) {
            if (begin == text.size()) {
                begin = i;
            }
            end = i + sequence.size;
        }
        i += sequence.size;
    }
    return begin < end ? std::string(text.substr(begin, end - begin)) : std::string();
}
