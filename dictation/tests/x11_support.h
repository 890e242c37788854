// Support for the tests that need an X server: a private Xvfb per test, the command-line X
// tools that stand in for a user (xdotool, xclip, setxkbmap), and the paste-target fixture.
#pragma once

#include "child_process.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace x11test {

// Why the real-environment tests cannot run here, or none when they can.
std::optional<std::string> missingTools();

// An Xvfb server of the test's own. `start` picks a free display itself; `startOn` uses the
// given one (for a helper that was started before its server). DISPLAY is set for this process
// and the programs it starts.
class Xvfb {
public:
    static std::unique_ptr<Xvfb> start();
    static std::unique_ptr<Xvfb> startOn(int display);
    ~Xvfb();
    const std::string& name() const { return name_; }
    // Ends the server (its clients lose their connection).
    void stop();

private:
    std::unique_ptr<ChildProcess> process_;
    std::string name_;
};

// A display number that no server uses now.
int freeDisplayNumber();

struct Result {
    int status = -1;
    std::string output;
};
// Runs a program to its end, feeding `input` to its standard input.
Result run(const std::vector<std::string>& argv, const std::string& input = "",
           std::chrono::milliseconds timeout = std::chrono::seconds(10), bool readOutput = true);

// xclip wrappers for the CLIPBOARD.
std::optional<std::string> clipboardText(const std::string& target = "UTF8_STRING");
void copyWithXclip(const std::string& text, const std::string& target = "UTF8_STRING");

// The paste-target fixture, started and ready.
struct PasteTarget {
    std::unique_ptr<ChildProcess> process;
    unsigned long window = 0;
    // The next "paste" event: the received bytes, or none when none came in time.
    struct Paste {
        std::string selection; // CLIPBOARD or PRIMARY
        unsigned state = 0;
        unsigned keycode = 0;
        std::optional<std::string> text;
    };
    std::optional<Paste> nextPaste(std::chrono::milliseconds timeout = std::chrono::seconds(5));
};
std::unique_ptr<PasteTarget> startPasteTarget(const std::vector<std::string>& arguments);

std::string unhex(const std::string& hex);

} // namespace x11test
