/*
 * Compiles a Swing program, runs it as a child process and follows the JSON events it prints, one
 * to a line. start() returns without waiting for the program, so ready() comes next, and text()
 * after it. Both take lines through readOne(), which updates the shared ready_ and text_; nothing
 * here reads in the background, so those fields change only during such a call.
 */
#include "swing_fixture.h"

#include "x11_support.h"

#include <nlohmann/json.hpp>

namespace apptest {

std::optional<std::string> missingJdk() {
    for (const char* tool : {"javac", "java"}) {
        if (x11test::run({"/bin/sh", "-c", std::string("command -v ") + tool}).status != 0) {
            return std::string(tool) + " is not installed (scripts/setup installs default-jdk)";
        }
    }
    return std::nullopt;
}

std::unique_ptr<SwingTextArea> SwingTextArea::start(const std::filesystem::path& directory,
                                                    std::string& error) {
    const auto classes = directory / "classes";
    const auto compiled = x11test::run(
        {"/bin/sh", "-c", "javac -d '" + classes.string() + "' '" SWING_FIXTURE "' 2>&1"}, "",
        std::chrono::seconds(120));
    if (compiled.status != 0) {
        error = "javac failed: " + compiled.output;
        return nullptr;
    }
    auto java = x11test::run({"/bin/sh", "-c", "command -v java"}).output;
    // Cuts the trailing line feed: in "/usr/bin/java\n" the last other character is at 12, so
    // erasing starts at 13. Empty output gives npos + 1, which is 0, and stays empty.
    java.erase(java.find_last_not_of('\n') + 1);
    auto fixture = std::unique_ptr<SwingTextArea>(new SwingTextArea);
    fixture->process_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{java, "-cp", classes.string(), "SwingTextArea"},
        std::vector<std::string>{"LC_ALL=C.UTF-8"});
    return fixture;
}

// True means that a line was taken, even one that was ignored; false means that none came in time.
bool SwingTextArea::readOne(std::chrono::milliseconds timeout) {
    const auto line = process_->readLine(timeout);
    if (!line) {
        return false;
    }
    // Parses without exceptions: a line that is not JSON yields a discarded value, which is no
    // object and is skipped.
    const auto event = nlohmann::json::parse(*line, nullptr, false);
    if (!event.is_object()) {
        return true;
    }
    const auto name = event.value("event", "");
    if (name == "ready") {
        ready_ = true;
    } else if (name == "text") {
        text_ = x11test::unhex(event.value("hex", ""));
    }
    return true;
}

bool SwingTextArea::ready(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!ready_) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // Past the deadline the remaining time is negative; clamped to zero, it still lets lines
        // that have already arrived count.
        if (!readOne(std::max(left, std::chrono::milliseconds(0)))) {
            break;
        }
    }
    return ready_;
}

std::optional<std::string> SwingTextArea::text(std::chrono::milliseconds timeout) {
    // A change is measured against the text known at the call, so an unchanged text is returned
    // only once the wait has run out.
    const auto before = text_;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // What has arrived already, without waiting.
        while (readOne(std::chrono::milliseconds(0))) {
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (text_ != before || left <= std::chrono::milliseconds(0) || !readOne(left)) {
            return text_;
        }
    }
}

} // namespace apptest
