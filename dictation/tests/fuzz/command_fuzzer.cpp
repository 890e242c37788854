// libFuzzer target: input bytes, split into lines as the helper splits its standard input,
// through command decoding and dispatch on the fake desktop. Beyond crashes and sanitizer
// reports it checks what the host relies on: every line written is one JSON object with an
// "event", and every decoded "insert" and "frontmost" gets exactly one reply with its id.
#include "dispatcher.h"
#include "fake_desktop.h"
#include "protocol.h"
#include "trigger.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

void check(bool condition, const char* what) {
    if (!condition) {
        std::fprintf(stderr, "command_fuzzer: %s\n", what);
        std::abort();
    }
}

// The replies to one line, checked against what it decodes to.
void checkReplies(const std::string& line, std::size_t firstOutput) {
    const auto command = decodeCommand(line);
    const char* replyName = nullptr;
    if (command && command->name == Command::Name::insert) {
        replyName = "inserted";
    } else if (command && command->name == Command::Name::frontmost) {
        replyName = "frontmost";
    }
    int replies = 0;
    const auto& output = fake::state().output;
    for (std::size_t i = firstOutput; i < output.size(); ++i) {
        const auto event = nlohmann::json::parse(output[i], nullptr, false);
        check(event.is_object() && event.contains("event") && event["event"].is_string(),
              "an output line is not one JSON object with an event");
        const auto& name = event["event"].get_ref<const std::string&>();
        if (name == "inserted" || name == "frontmost") {
            check(replyName != nullptr && name == replyName, "a reply to no such command");
            check(event.value("id", std::string()) == command->id, "a reply with another id");
            ++replies;
        }
    }
    check(replies == (replyName ? 1 : 0), "a command without exactly one reply");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fake::reset();
    createOutputQueue();
    initializeTriggerState();
    fake::state().frontmost = desktop::RunningApplication{"Notes", "com.example.notes"};
    fake::state().pasteboard = {fake::Item{{{"public.utf8-plain-text", desktop::Bytes{'x'}}}}};

    const std::string_view input(reinterpret_cast<const char*>(data), size);
    std::size_t start = 0;
    while (start < input.size()) {
        const auto end = input.find('\n', start);
        const auto piece =
            input.substr(start, end == std::string_view::npos ? end : end + 1 - start);
        const std::string line = commandLineFromBytes(piece);
        const std::size_t before = fake::state().output.size();
        handle(line);
        fake::runMain();
        checkReplies(line, before);
        if (end == std::string_view::npos) {
            break;
        }
        start = end + 1;
    }
    // Pending restores and the permission retry timer run out.
    fake::advance(30.0);
    return 0;
}
