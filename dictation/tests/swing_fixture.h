// The Swing text-area fixture (fixtures/SwingTextArea.java): compiled with the system's JDK into
// a directory of the test's own and started on the current display; its lines say when the text
// area has the focus and what text it holds after every change.
#pragma once

#include "child_process.h"

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace apptest {

// Why the fixture cannot run here (no JDK), or none when it can.
std::optional<std::string> missingJdk();

class SwingTextArea {
public:
    // Compiles the fixture into `directory` and starts it; none, with the reason in `error`,
    // when the compiler fails.
    static std::unique_ptr<SwingTextArea> start(const std::filesystem::path& directory,
                                                std::string& error);

    // Whether the text area has had the focus, reading what the fixture said until `timeout`.
    bool ready(std::chrono::milliseconds timeout = std::chrono::milliseconds(0));
    // The text after the latest change that the fixture has reported until `timeout`, or none
    // before the first change. Returns as soon as a change comes.
    std::optional<std::string>
    text(std::chrono::milliseconds timeout = std::chrono::milliseconds(0));

private:
    // Handles one line; false when none came in time.
    bool readOne(std::chrono::milliseconds timeout);

    std::unique_ptr<ChildProcess> process_;
    bool ready_ = false;
    std::optional<std::string> text_;
};

} // namespace apptest
