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

// An Xvfb server of the test's own. `start` reserves a display number and starts the server on
// it; `startOn` uses a number from `reserveDisplayNumber` (for a helper that was started before
// its server, or a server started again on the same display). DISPLAY is set for this process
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

// A display number that no server uses now and that no other test using this function (in this
// or any other process, from this or any other build) gets until this process ends, also while
// no server runs on it: after a test kills its server, another test's server cannot take the
// number and the test's clients cannot reach a stranger's server by reconnecting. The
// reservation is an flock on a file in /tmp that the kernel drops when the process ends (ctest
// runs every test in a process of its own). The numbers lie far above those that
// `Xvfb -displayfd` picks by itself (the lowest free one).
int reserveDisplayNumber();

struct Result {
    int status = -1;
    std::string output;
};
// Runs a program to its end, feeding `input` to its standard input.
Result run(const std::vector<std::string>& argv, const std::string& input = "",
           std::chrono::milliseconds timeout = std::chrono::seconds(30), bool readOutput = true);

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
    std::optional<Paste> nextPaste(std::chrono::milliseconds timeout = std::chrono::seconds(30));
};
std::unique_ptr<PasteTarget> startPasteTarget(const std::vector<std::string>& arguments);

// Bytes as lower-case hexadecimal digits, two per byte, and back: how the fixtures pass bytes
// through a line of text.
std::string hex(const std::string& bytes);
std::string unhex(const std::string& hex);

} // namespace x11test
