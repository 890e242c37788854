/*
 * Builds a throwaway desktop session under a fresh directory in /tmp, whose files, bus socket and
 * Wayland socket all live there. Starting it goes in a fixed order: write the home, hand it to the
 * session's user, then launch the bus and the compositor, waiting for each one's socket. Each
 * process is launched through command(), which adds the user switch and the environment, so both
 * must be stored before the first launch. The destructor takes the session down in reverse.
 */
#include "desktop_sessions.h"

#include "wayland_support.h"

#include <filesystem>
#include <fstream>
#include <pwd.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace desktoptest {

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Used for WAYLAND_DISPLAY, for the compositor's own argument and for the path that start() polls;
// the three must agree.
const char* const socketName = "veltara-desktop";

bool runsAsRoot() {
    return ::geteuid() == 0;
}

// Uses lchown for the entries so that a symbolic link changes owner itself, not its target. The
// call stands before `&& done`, so one failure does not keep later entries from being tried.
bool chownTree(const std::string& path, uid_t uid, gid_t gid) {
    bool done = ::chown(path.c_str(), uid, gid) == 0;
    for (const auto& entry : fs::recursive_directory_iterator(path)) {
        done = ::lchown(entry.path().c_str(), uid, gid) == 0 && done;
    }
    return done;
}

} // namespace

// Call this before Session::start, which dereferences its program lookups without testing them.
std::optional<std::string> missingTools(Desktop desktop) {
    std::vector<const char*> tools{"dbus-daemon", "setpriv", "gnome-text-editor"};
    if (desktop == Desktop::kde) {
        tools.insert(tools.end(), {"kwin_wayland", "kwrite", "wl-copy", "wl-paste"});
    } else {
        tools.insert(tools.end(), {"gnome-shell", "gdbus"});
    }
    for (const char* tool : tools) {
        if (!waylandtest::programPath(tool)) {
            return std::string(tool) + " is not installed (scripts/setup installs it)";
        }
    }
    // Only root switches to the other user, so anyone else can do without that account.
    if (runsAsRoot() && ::getpwnam(waylandtest::compositorUser) == nullptr) {
        return std::string("the user ") + waylandtest::compositorUser +
               " is missing (scripts/setup creates it)";
    }
    return std::nullopt;
}

std::unique_ptr<Session> Session::start(Desktop desktop, const std::string& entry,
                                        const std::vector<std::string>& listed,
                                        const std::string& extension) {
    auto session = std::unique_ptr<Session>(new Session);
    session->desktop_ = desktop;
    char pattern[] = "/tmp/veltara-desktop.XXXXXX";
    if (::mkdtemp(pattern) == nullptr) {
        return nullptr;
    }
    const std::string root = pattern;
    // Stored at once, so that each later `return nullptr` lets the destructor remove the
    // directory.
    session->directory_ = root;
    const std::string home = root + "/home";
    fs::create_directories(home + "/.local/share/applications");
    fs::create_directories(home + "/.config/glib-2.0/settings");
    if (desktop == Desktop::kde) {
        // One entry per listed executable: KWin matches a client's /proc/PID/exe with an Exec.
        const std::string packaged = waylandtest::readFile(entry);
        // The leading newline ties the match to the start of a line, so "TryExec=" does not count.
        if (packaged.find("\nExec=") == std::string::npos) {
            return nullptr;
        }
        int n = 0;
        for (const auto& path : listed) {
            std::string text = packaged;
            // In "[Desktop Entry]\nExec=a\nName=b" the newline is at 15, so `at` is 16; the next
            // newline is at 22, and the 6 characters "Exec=a" are replaced. Later Exec lines, such
            // as those of actions, stay as they are.
            const auto at = text.find("\nExec=") + 1;
            text.replace(at, text.find('\n', at) - at, "Exec=" + path);
            std::ofstream(home + "/.local/share/applications/listed-" + std::to_string(n++) +
                          ".desktop")
                << text;
        }
        // The installed binary carries a file capability, which exec refuses here; a copy has
        // none.
        fs::copy_file(*waylandtest::programPath("kwin_wayland"), root + "/kwin_wayland");
    } else {
        // The stream closes at the end of this block, which puts the settings on disk before the
        // shell starts.
        std::ofstream keyfile(home + "/.config/glib-2.0/settings/keyfile");
        keyfile << "[org/gnome/shell]\ndisable-user-extensions=false\n";
        if (!extension.empty()) {
            const std::string installed = home + "/.local/share/gnome-shell/extensions/" +
                                          fs::path(extension).filename().string();
            fs::create_directories(installed);
            fs::copy(extension, installed, fs::copy_options::recursive);
            // Still belongs to the [org/gnome/shell] group opened above. The shell knows an
            // extension by its directory name, so both use the same filename.
            keyfile << "enabled-extensions=['" << fs::path(extension).filename().string() << "']\n";
        }
    }
    std::vector<std::string> prefix;
    if (runsAsRoot()) {
        const passwd* user = ::getpwnam(waylandtest::compositorUser);
        // Must follow the last file written above, or the session's user would not own all of its
        // home.
        if (user == nullptr || !chownTree(root, user->pw_uid, user->pw_gid)) {
            return nullptr;
        }
        prefix = {*waylandtest::programPath("setpriv"), "--reuid=" + std::to_string(user->pw_uid),
                  "--regid=" + std::to_string(user->pw_gid), "--init-groups", "--"};
    }
    ::chmod(pattern, 0700);
    session->prefix_ = prefix;
    const std::string bus = "unix:path=" + root + "/bus";
    // Wayland clients look for the socket in XDG_RUNTIME_DIR, which is why it appears directly
    // under the root.
    session->environment_ = {"HOME=" + home,
                             "XDG_RUNTIME_DIR=" + root,
                             "PATH=/usr/bin:/bin",
                             "XDG_DATA_DIRS=/usr/share",
                             "DBUS_SESSION_BUS_ADDRESS=" + bus,
                             "WAYLAND_DISPLAY=" + std::string(socketName)};
    if (desktop == Desktop::gnome) {
        // Without a system bus the shell ends; the session bus stands in for it.
        session->environment_.push_back("DBUS_SYSTEM_BUS_ADDRESS=" + bus);
        // Makes GSettings read the keyfile written above, found through HOME.
        session->environment_.push_back("GSETTINGS_BACKEND=keyfile");
        session->environment_.push_back("XDG_CURRENT_DESKTOP=GNOME");
    } else {
        session->environment_.push_back("XDG_CURRENT_DESKTOP=KDE");
        session->environment_.push_back("QT_QPA_PLATFORM=wayland");
    }
    session->bus_ = std::make_unique<ChildProcess>(session->command(
        {*waylandtest::programPath("dbus-daemon"), "--session", "--nofork", "--address=" + bus}));
    // Waits at most 100 × 20 ms = 2 s, since a client cannot connect before the socket exists.
    for (int i = 0; i < 100 && !fs::exists(root + "/bus"); ++i) {
        std::this_thread::sleep_for(20ms);
    }
    // Services the bus starts (the editors' own) find the compositor.
    session->run(
        {"gdbus", "call", "--session", "--dest", "org.freedesktop.DBus", "--object-path",
         "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus.UpdateActivationEnvironment",
         std::string("{'WAYLAND_DISPLAY':'") + socketName + "','XDG_CURRENT_DESKTOP':'" +
             (desktop == Desktop::gnome ? "GNOME" : "KDE") + "','QT_QPA_PLATFORM':'wayland'}"});
    if (desktop == Desktop::kde) {
        // The extra QT_QPA_PLATFORM comes after the session's "wayland" and so wins: KWin cannot
        // be a client of the display it is about to create.
        session->compositor_ = std::make_unique<ChildProcess>(session->command(
            {root + "/kwin_wayland", "--virtual", "--no-lockscreen", "--socket", socketName},
            {"QT_QPA_PLATFORM=offscreen"}));
    } else {
        session->compositor_ = std::make_unique<ChildProcess>(session->command(
            {*waylandtest::programPath("gnome-shell"), "--headless", "--wayland", "--no-x11",
             "--virtual-monitor", "1280x720", "--wayland-display", socketName}));
    }
    // One deadline for both waits: if the socket takes 10 s, the GNOME services have 20 s left.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!fs::exists(root + "/" + socketName) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(50ms);
    }
    if (!fs::exists(root + "/" + socketName)) {
        return nullptr;
    }
    if (desktop == Desktop::gnome) {
        // The shell and the compositor's remote desktop answer on the bus once they have
        // started.
        for (const char* name : {"org.gnome.Shell", "org.gnome.Mutter.RemoteDesktop"}) {
            // gdbus prints "()" for a Ping that was answered, so empty output means not yet.
            // Reaching the deadline ends the wait but does not fail the start.
            while (std::chrono::steady_clock::now() < deadline &&
                   session
                       ->run({"gdbus", "call", "--session", "--dest", name, "--object-path", "/",
                              "--method", "org.freedesktop.DBus.Peer.Ping"})
                       .empty()) {
                std::this_thread::sleep_for(100ms);
            }
        }
    } else {
        std::this_thread::sleep_for(1s); // KWin's own services register after the socket
    }
    return session;
}

Session::~Session() {
    // Clients go before the compositor and the bus they use. Left to the members' own destruction,
    // all would outlast the removal of the directory below.
    programs_.clear();
    compositor_.reset();
    bus_.reset();
    // The overload with an error code keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    fs::remove_all(directory_, ignored);
}

// The order is user switch, `env -i`, session variables, extra variables, program. `argv` must not
// be empty.
std::vector<std::string> Session::command(const std::vector<std::string>& argv,
                                          const std::vector<std::string>& environment) const {
    std::vector<std::string> full = prefix_;
    full.push_back("/usr/bin/env");
    // Clears the caller's environment, so that the tester's own display, bus and settings do not
    // leak in.
    full.push_back("-i");
    full.insert(full.end(), environment_.begin(), environment_.end());
    full.insert(full.end(), environment.begin(), environment.end());
    for (const auto& part : argv) {
        full.push_back(part);
    }
    if (const auto path = waylandtest::programPath(argv.front())) {
        // Replaces the program name with its full path. For {"wl-paste", "--list-types"} on KDE
        // without root, `full` has 2 + 8 + 2 = 12 parts, so the name is at 12 - 2 = 10. A name
        // that is not found stays as given.
        full[full.size() - argv.size()] = *path;
    }
    return full;
}

// Returns without waiting for the program to be ready; callers poll for that.
void Session::spawn(const std::vector<std::string>& argv) {
    programs_.push_back(std::make_unique<ChildProcess>(command(argv)));
}

// Only the output comes back, so a caller cannot see the exit status.
std::string Session::run(const std::vector<std::string>& argv, std::chrono::milliseconds timeout) {
    return waylandtest::run(command(argv), "", true, timeout).output;
}

} // namespace desktoptest
