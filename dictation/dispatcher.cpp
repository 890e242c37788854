#include "dispatcher.h"

#include "desktop.h"
#include "insertion.h"
#include "protocol.h"
#include "trigger.h"

#include <nlohmann/json.hpp>
#include <simdjson.h>

namespace {

using simdjson::dom::element;
using simdjson::dom::object;

// A member of the accepted type, or none: null, arrays, objects and the other scalar types
// count as absent, and nothing is converted between strings and numbers.
std::optional<std::string> stringMember(object command, const char* key) {
    const auto found = command[key];
    if (found.error() || !found.value_unsafe().is_string()) {
        return std::nullopt;
    }
    return std::string(found.value_unsafe().get_string().value_unsafe());
}

// Booleans are not numbers here: {"restoreMs":true} takes the default.
std::optional<double> numberMember(object command, const char* key) {
    const auto found = command[key];
    if (found.error() || !found.value_unsafe().is_number()) {
        return std::nullopt;
    }
    return found.value_unsafe().get_double().value_unsafe();
}

// Strict parsing: exactly one JSON text with blanks around it; no comments, no trailing
// content. The fast parser refuses integers beyond 64 bits that JSON itself allows; such a line
// goes through the general parser, which reads them as doubles, and comes back re-encoded.
simdjson::simdjson_result<element> parseLine(simdjson::dom::parser& parser, const std::string& line,
                                             std::string& reencoded) {
    auto parsed = parser.parse(line);
    if (parsed.error() == simdjson::NUMBER_ERROR) {
        const auto general = nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
        if (!general.is_discarded()) {
            reencoded = general.dump();
            parsed = parser.parse(reencoded);
        }
    }
    return parsed;
}

void replyFrontmost(const std::string& id) {
    const auto application = desktop::frontmostApplication();
    std::string name, bundleId;
    if (application) {
        name = application->localizedName.value_or("");
        bundleId = application->bundleIdentifier.value_or("");
    }
    emit({{"event", "frontmost"}, {"id", id}, {"name", name}, {"bundleId", bundleId}});
}

} // namespace

std::optional<Command> decodeCommand(const std::string& line) {
    // One parser for the life of the helper keeps its buffers between lines (main thread only).
    static simdjson::dom::parser parser;
    std::string reencoded;
    const auto parsed = parseLine(parser, line, reencoded);
    if (parsed.error() || !parsed.value_unsafe().is_object()) {
        return std::nullopt; // a syntax error or a top level that is not an object
    }
    const object members = parsed.value_unsafe().get_object().value_unsafe();
    const auto name = stringMember(members, "cmd");
    if (!name) {
        return std::nullopt;
    }
    Command command{};
    if (*name == "watch") {
        command.name = Command::Name::watch;
        command.key = stringMember(members, "key").value_or("rightOption");
    } else if (*name == "unwatch") {
        command.name = Command::Name::unwatch;
    } else if (*name == "insert") {
        command.name = Command::Name::insert;
        command.text = stringMember(members, "text").value_or("");
        command.restoreAfter = numberMember(members, "restoreMs").value_or(400) / 1000;
        command.expectBundleId = stringMember(members, "expectBundleId");
    } else if (*name == "frontmost") {
        command.name = Command::Name::frontmost;
    } else {
        return std::nullopt;
    }
    command.id = stringMember(members, "id").value_or("");
    return command;
}

void handle(const std::string& line) {
    const auto command = decodeCommand(line);
    if (!command) {
        return;
    }
    switch (command->name) {
    case Command::Name::watch:
        watch(command->key);
        break;
    case Command::Name::unwatch:
        removeTap();
        trigger.reset();
        break;
    case Command::Name::insert:
        insert(command->id, command->text, command->restoreAfter, command->expectBundleId);
        break;
    case Command::Name::frontmost:
        replyFrontmost(command->id);
        break;
    }
}
