// Headless KDE Plasma (KWin) and GNOME (gnome-shell) sessions for the tests, each with a private
// session bus and a home of its own, run as an unprivileged user (KWin refuses its restricted
// interfaces to a client it cannot inspect, and the bus admits only its own user). Everything
// that takes part in the session (the helper, the editors, the fixtures that stand in for a
// user) runs as that user with the session's environment.
#pragma once

#include "child_process.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace desktoptest {

enum class Desktop { kde, gnome };

// Why a session of this desktop cannot run here, or none when it can.
std::optional<std::string> missingTools(Desktop desktop);

class Session {
public:
    // KWin finds a desktop entry for each of `listed` (full paths): the package's entry `entry`
    // with its Exec naming that path. gnome-shell runs with the extension directory `extension`
    // installed and enabled, when given. Null when the compositor did not come up.
    static std::unique_ptr<Session> start(Desktop desktop, const std::string& entry,
                                          const std::vector<std::string>& listed,
                                          const std::string& extension = "");
    ~Session();

    Desktop desktop() const { return desktop_; }
    // A directory the session's user may write.
    const std::string& directory() const { return directory_; }
    // `argv` as the session's user with the session's environment plus `environment`.
    std::vector<std::string> command(const std::vector<std::string>& argv,
                                     const std::vector<std::string>& environment = {}) const;
    // Starts a program in the session that lives until the session ends.
    void spawn(const std::vector<std::string>& argv);
    // Runs a program in the session to its end; its output.
    std::string run(const std::vector<std::string>& argv,
                    std::chrono::milliseconds timeout = std::chrono::seconds(20));

private:
    Desktop desktop_ = Desktop::kde;
    std::string directory_;
    std::vector<std::string> environment_;
    std::vector<std::string> prefix_;
    std::unique_ptr<ChildProcess> bus_;
    std::unique_ptr<ChildProcess> compositor_;
    std::vector<std::unique_ptr<ChildProcess>> programs_;
};

} // namespace desktoptest
