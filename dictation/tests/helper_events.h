// Reading the helper's events in process tests.
#pragma once

#include "child_process.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

// The next event line of `helper`, parsed; null (and a test failure) when none comes.
inline nlohmann::json nextEvent(ChildProcess& helper) {
    const auto line = helper.readLine();
    if (!line) {
        ADD_FAILURE() << "no line from the helper";
        return nullptr;
    }
    return nlohmann::json::parse(*line);
}

// The reply to "frontmost" when no application is frontmost (no display).
inline nlohmann::json frontmostReply(const std::string& id) {
    return {{"event", "frontmost"}, {"id", id}, {"name", ""}, {"bundleId", ""}};
}
