/*
 * Turns an input line into an action in two steps. decodeCommand reads the line's members and
 * builds the one variant alternative that fits, with defaults filled in; handle then visits that
 * alternative and acts on it. Insertions go to the queue passed in, watch and unwatch act on the
 * trigger, and the other kinds are answered at once with an event that carries the request's id.
 */
#include "dispatcher.h"

#include "command_decoding.h"
#include "desktop.h"
#include "protocol.h"
#include "trigger.h"

#include <utility>

namespace {

// A reply goes out even when no application is in front or it lacks a name or identifier: the
// fields are then "", so the asker is not left waiting on its id.
void replyFrontmost(const std::string& id) {
    const auto application = desktop::frontmostApplication();
    std::string name, bundleId;
    if (application) {
        name = application->localizedName.value_or("");
        bundleId = application->bundleIdentifier.value_or("");
    }
    emit({{"event", "frontmost"}, {"id", id}, {"name", name}, {"bundleId", bundleId}});
}

// One handler per kind of command, for std::visit: a kind without one does not compile.
template <class... Handlers> struct Overloaded : Handlers... { using Handlers::operator()...; };
// Lets handle write Overloaded{...} without naming the lambdas' types, which have no names.
template <class... Handlers> Overloaded(Handlers...) -> Overloaded<Handlers...>;

} // namespace

std::optional<Command> decodeCommand(const std::string& line) {
    auto members = decodeCommandMembers(line);
    if (!members || !members->cmd) {
        return std::nullopt; // not one JSON object, or no string "cmd"
    }
    const std::string& name = *members->cmd;
    if (name == "watch") {
        WatchCommand command;
        if (members->key) {
            command.key = std::move(*members->key);
        }
        return command;
    }
    if (name == "unwatch") {
        return UnwatchCommand{};
    }
    if (name == "insert") {
        if (!members->text) {
            return InvalidInsert{std::move(members->id).value_or("")};
        }
        // Moved, not copied: the text may be megabytes.
        InsertRequest request;
        request.id = std::move(members->id).value_or("");
        request.text = std::move(*members->text);
        if (members->restoreMs) {
            // Milliseconds on the wire, divided by 1000 for the queue: 2000 becomes 2. Without the
            // member the request keeps its own default.
            request.restoreAfter = *members->restoreMs / 1000;
        }
        request.expectBundleId = std::move(members->expectBundleId);
        request.deadline = members->deadline;
        return request;
    }
    if (name == "frontmost") {
        return FrontmostCommand{std::move(members->id).value_or("")};
    }
    return std::nullopt;
}

void handle(const std::string& line, Insertions& insertions) {
    auto command = decodeCommand(line);
    if (!command) {
        return;
    }
    // The handlers take the alternatives by plain reference, so that the insertion's text can be
    // moved out of `command`.
    std::visit(Overloaded{
                   [](WatchCommand& watchCommand) { watch(watchCommand.key); },
                   [](UnwatchCommand&) {
                       removeTap();
                       trigger.reset();
                   },
                   [&insertions](InsertRequest& request) { insertions.insert(std::move(request)); },
                   // At once, not in the queue's turn: it is no insertion, so nothing waits for it.
                   [](InvalidInsert& invalid) {
                       emit({{"event", "inserted"},
                             {"id", invalid.id},
                             {"ok", false},
                             {"error", "invalid-command"}});
                   },
                   [](FrontmostCommand& frontmost) { replyFrontmost(frontmost.id); },
               },
               *command);
}
