// libFuzzer target: input bytes, split into lines as the helper splits its standard input,
// through command decoding and dispatch on the fake desktop. Beyond crashes and sanitizer
// reports it checks what the host relies on: every line written is one JSON object with an
// "event", and every decoded "insert" and "frontmost" gets exactly one reply with its id.
#include "dispatcher.h"
#include "fake_desktop.h"
#include "line_reader.h"
#include "protocol.h"
#include "trigger.h"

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
    if (command && command->name == Command::Name::insert) {
        return std::pair<std::string, std::string>{"inserted", command->id};
    }
    if (command && command->name == Command::Name::frontmost) {
        return std::pair<std::string, std::string>{"frontmost", command->id};
    }
    return std::nullopt;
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
    std::size_t start = 0;
    while (start < input.size()) {
        const auto end = input.find('\n', start);
        const auto piece =
            input.substr(start, end == std::string_view::npos ? end : end + 1 - start);
        const std::string line = commandLineFromBytes(piece);
        if (const auto reply = expectedReply(line)) {
            expected.insert(*reply);
        }
        handle(line);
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
