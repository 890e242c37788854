// libFuzzer target: input bytes, split into lines as the helper splits its standard input,
// through command decoding and dispatch on the fake desktop. Beyond crashes and sanitizer
// reports it checks what the host relies on: every line written is one JSON object with an
// "event", and every decoded "insert" and "frontmost" gets exactly one reply with its id. It
// also holds the decoder's own pass over long strings to the library's reading (every line,
// repaired and raw, decoded with every string the helper's and with the library alone), and
// the event writer to its repair of the bytes it is given.
#include "command_decoding.h"
#include "dispatcher.h"
#include "fake_desktop.h"
#include "line_reader.h"
#include "protocol.h"
#include "trigger.h"
#include "utf8.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace {

void check(bool condition, const char* what) {
    if (!condition) {
        std::fprintf(stderr, "command_fuzzer: %s\n", what);
        std::abort();
    }
}

// The reply a line asks for ("inserted" or "frontmost" with the command's id), if any.
std::optional<std::pair<std::string, std::string>> expectedReply(const std::string& line) {
    const auto command = decodeCommand(line);
    if (!command) {
        return std::nullopt;
    }
    if (const auto* request = std::get_if<InsertRequest>(&*command)) {
        return std::pair<std::string, std::string>{"inserted", request->id};
    }
    if (const auto* invalid = std::get_if<InvalidInsert>(&*command)) {
        return std::pair<std::string, std::string>{"inserted", invalid->id};
    }
    if (const auto* frontmost = std::get_if<FrontmostCommand>(&*command)) {
        return std::pair<std::string, std::string>{"frontmost", frontmost->id};
    }
    return std::nullopt;
}

// The helper's own string pass and the library read `line` alike.
void checkDecodingAgrees(std::string_view line) {
    const auto own = decodeCommandMembers(line, 0);
    check(own == decodeCommandMembers(line, SIZE_MAX), "own string pass and library disagree");
    check(own == decodeCommandMembers(line), "the default string pass disagrees");
}

// Any bytes as an event string come back, repaired, as one JSON string.
void checkSerialized(std::string_view bytes) {
    const auto line = serializeEvent({{"event", "frontmost"}, {"name", std::string(bytes)}});
    check(line.has_value(), "an event could not be serialised");
    const auto event = nlohmann::json::parse(*line, nullptr, false);
    check(event.is_object() && event.value("name", std::string("-")) == decodeUtf8Lossy(bytes),
          "an event string did not come back repaired");
}

// Every line written is one JSON object with an event; the replies are exactly the expected
// ones (an insertion may answer only after the one before it, so they are compared at the end).
void checkOutput(std::multiset<std::pair<std::string, std::string>> expected) {
    for (const auto& line : fake::state().output) {
        const auto event = nlohmann::json::parse(line, nullptr, false);
        check(event.is_object() && event.contains("event") && event["event"].is_string(),
              "an output line is not one JSON object with an event");
        const auto& name = event["event"].get_ref<const std::string&>();
        if (name == "inserted" || name == "frontmost") {
            const auto found = expected.find({name, event.value("id", std::string())});
            check(found != expected.end(), "a reply to no such command");
            expected.erase(found);
        }
    }
    check(expected.empty(), "a command without its reply");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fake::reset();
    createOutputQueue();
    initializeTriggerState();
    fake::state().frontmost = desktop::RunningApplication{"Notes", "com.example.notes"};
    fake::state().pasteboard = {fake::Item{{{"public.utf8-plain-text", desktop::Bytes{'x'}}}}};

    const std::string_view input(reinterpret_cast<const char*>(data), size);
    std::multiset<std::pair<std::string, std::string>> expected;
    // A fresh queue for each input, as each input is one life of the helper.
    Insertions insertions;
    std::size_t start = 0;
    while (start < input.size()) {
        const auto end = input.find('\n', start);
        const auto piece =
            input.substr(start, end == std::string_view::npos ? end : end + 1 - start);
        const std::string line = commandLineFromBytes(piece);
        checkDecodingAgrees(line);
        checkDecodingAgrees(piece);
        checkSerialized(piece);
        if (const auto reply = expectedReply(line)) {
            expected.insert(*reply);
        }
        handle(line, insertions);
        fake::runMain();
        if (end == std::string_view::npos) {
            break;
        }
        start = end + 1;
    }
    // Pending insertions, restores and the permission retry timer run out.
    fake::advance(60.0);
    checkOutput(std::move(expected));
    return 0;
}
