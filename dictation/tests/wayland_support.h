// Support for the tests that need a Wayland compositor: a headless sway of the test's own (as an
// unprivileged user when the tests run as root, since sway refuses root), applications started
// inside it, and wl-clipboard standing in for a user's copy and paste.
#pragma once

#include "child_process.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace waylandtest {

// The user the compositor runs as when the tests run as root; scripts/setup creates it.
inline const char* const compositorUser = "veltara-wayland";

// Why the compositor tests cannot run here, or none when they can.
std::optional<std::string> missingTools();

// A program's full path from PATH, or none.
std::optional<std::string> programPath(const std::string& name);

struct Result {
    int status = -1;
    std::string output;
};
// Runs a program to its end, feeding `input` to its standard input. `readOutput` false for
// programs that leave a process behind holding their output (wl-copy).
Result run(const std::vector<std::string>& argv, const std::string& input = "",
           bool readOutput = true, std::chrono::milliseconds timeout = std::chrono::seconds(20));

// A headless sway with XWayland, in a runtime directory of its own. WAYLAND_DISPLAY and
// XDG_RUNTIME_DIR are set for this process and the programs it starts; DISPLAY is removed, so
// that nothing reaches an X server by mistake.
class Sway {
public:
    static std::unique_ptr<Sway> start();
    ~Sway();

    const std::string& runtimeDirectory() const { return runtime_; }
    // Ends the compositor; its clients lose their connection.
    void stop();
    // Starts a command inside the session (as the compositor's user, with its DISPLAY for
    // XWayland clients).
    void exec(const std::string& command);
    // Waits until the focused window has this app_id (or, for an XWayland window, this class).
    bool waitForFocus(const std::string& appId,
                      std::chrono::milliseconds timeout = std::chrono::seconds(20));
    // Waits until the focused window's title begins with `title`.
    bool waitForTitle(const std::string& title,
                      std::chrono::milliseconds timeout = std::chrono::seconds(20));
    // Runs a sway command (swaymsg), such as '[app_id="foot"] focus'; whether sway carried it out.
    bool command(const std::string& command);
    // The compositor's tree (swaymsg -t get_tree).
    std::string tree();

private:
    std::unique_ptr<ChildProcess> process_;
    std::string runtime_;
    std::string ipcSocket_;
};

// A file in the runtime directory that the session's user may write; reads it back.
std::string readFile(const std::string& path);
// Waits until the file holds at least `size` bytes; returns what it holds.
std::string waitForFile(const std::string& path, std::size_t size,
                        std::chrono::milliseconds timeout = std::chrono::seconds(10));

// The clipboard (or primary selection) through wl-clipboard.
std::vector<std::string> types(bool primary = false);
std::optional<std::string> paste(const std::string& type, bool primary = false);
void copy(const std::string& bytes, const std::string& type, bool primary = false);

std::string hex(const std::string& bytes);

} // namespace waylandtest
