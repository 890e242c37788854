#include "dispatcher.h"

#include "command_decoding.h"
#include "desktop.h"
#include "insertion.h"
#include "protocol.h"
#include "trigger.h"

namespace {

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
    const auto members = decodeCommandMembers(line);
    if (!members || !members->cmd) {
        return std::nullopt; // not one JSON object, or no string "cmd"
    }
    const std::string& name = *members->cmd;
    Command command{};
    if (name == "watch") {
        command.name = Command::Name::watch;
        command.key = members->key.value_or("rightOption");
    } else if (name == "unwatch") {
        command.name = Command::Name::unwatch;
    } else if (name == "insert") {
        command.name = Command::Name::insert;
        command.text = members->text.value_or("");
        command.restoreAfter = members->restoreMs.value_or(400) / 1000;
        command.expectBundleId = members->expectBundleId;
        command.deadline = members->deadline;
    } else if (name == "frontmost") {
        command.name = Command::Name::frontmost;
    } else {
        return std::nullopt;
    }
    command.id = members->id.value_or("");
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
        insert(command->id, command->text, command->restoreAfter, command->expectBundleId,
               command->deadline);
        break;
    case Command::Name::frontmost:
        replyFrontmost(command->id);
        break;
    }
}
