#include "protocol.h"

#include "utf8.h"

#include <nlohmann/json.hpp>

desktop::Queue outputQueue = nullptr;

void createOutputQueue() {
    outputQueue = desktop::createSerialQueue("dictation.output");
}

std::optional<std::string> serializeEvent(const EventMap& event) {
    nlohmann::json object = nlohmann::json::object();
    for (const auto& [key, value] : event) {
        if (const auto* text = std::get_if<std::string>(&value)) {
            // Strings from the desktop (window titles, say) are not always valid UTF-8; they are
            // repaired rather than costing the host its reply.
            object[key] = decodeUtf8Lossy(*text);
        } else if (const auto* flag = std::get_if<bool>(&value)) {
            object[key] = *flag;
        } else {
            object[key] = std::get<std::int64_t>(value);
        }
    }
    try {
        // Compact, non-ASCII as UTF-8. Every string is well-formed by now, so the strict
        // handler never throws; were one missed, the event is dropped rather than half-written.
        return object.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;
    }
}

void emit(const EventMap& event) {
    auto serialized = serializeEvent(event);
    if (!serialized) {
        return;
    }
    std::string line = std::move(*serialized);
    line.push_back('\n');
    // One write per event keeps the object and its line feed together in the pipe.
    desktop::dispatchAsync(outputQueue, [bytes = std::move(line)] {
        desktop::writeStandardOutput(bytes.data(), bytes.size());
    });
}
