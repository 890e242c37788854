#include "dispatcher.h"

#include "desktop.h"
#include "insertion.h"
#include "protocol.h"
#include "trigger.h"

#include <nlohmann/json.hpp>

namespace {

using nlohmann::json;

// A member of the accepted type, or none: null, arrays, objects and the other scalar types
// count as absent, and nothing is converted between strings and numbers.
std::optional<std::string> stringMember(const json& object, const char* key) {
    const auto found = object.find(key);
    if (found == object.end() || !found->is_string()) {
        return std::nullopt;
    }
    return found->get<std::string>();
}

// Booleans are not numbers here: {"restoreMs":true} takes the default.
std::optional<double> numberMember(const json& object, const char* key) {
    const auto found = object.find(key);
    if (found == object.end() || !found->is_number()) {
        return std::nullopt;
    }
    return found->get<double>();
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
    // Strict: exactly one JSON text with blanks around it; no comments, no trailing content.
    const json object = json::parse(line, nullptr, /*allow_exceptions=*/false);
    if (!object.is_object()) {
        return std::nullopt; // a syntax error (discarded) or a top level that is not an object
    }
    const auto name = stringMember(object, "cmd");
    if (!name) {
        return std::nullopt;
    }
    Command command{};
    if (*name == "watch") {
        command.name = Command::Name::watch;
        command.key = stringMember(object, "key").value_or("rightOption");
    } else if (*name == "unwatch") {
        command.name = Command::Name::unwatch;
    } else if (*name == "insert") {
        command.name = Command::Name::insert;
        command.text = stringMember(object, "text").value_or("");
        command.restoreAfter = numberMember(object, "restoreMs").value_or(400) / 1000;
        command.expectBundleId = stringMember(object, "expectBundleId");
    } else if (*name == "frontmost") {
        command.name = Command::Name::frontmost;
    } else {
        return std::nullopt;
    }
    command.id = stringMember(object, "id").value_or("");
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
