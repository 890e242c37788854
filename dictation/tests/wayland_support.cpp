/*
 * Runs a private headless sway and drives it, and the clipboard, through command line tools.
 * Sway::start() launches the compositor in a temporary directory, finds its two sockets there and
 * puts the display into this process's environment, which the wl-clipboard calls depend on; so a
 * session must be started before types(), paste() or copy() is used. Short-lived tools go through
 * run(), while the compositor is a child process held by the Sway object. Since little of this
 * reports when it has taken effect, the waiting functions poll the tree, a file or the clipboard
 * until a deadline.
 */
#include "wayland_support.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <pwd.h>
#include <sstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace waylandtest {

namespace {

using namespace std::chrono_literals;

// A program that is not found keeps its bare name, leaving the failure to the start of the
// process. argv must not be empty.
std::vector<std::string> resolved(std::vector<std::string> argv) {
    if (const auto path = programPath(argv[0])) {
        argv[0] = *path;
    }
    return argv;
}

bool runsAsRoot() {
    return ::geteuid() == 0;
}

// Whether some node of sway's tree is focused and carries `appId` (or, with `title`, is named
// `title`).
bool focusedIn(const nlohmann::json& node, const std::string& appId, bool title = false) {
    // A focused node settles the question for its own branch: its children are not searched,
    // though its siblings still are.
    if (node.value("focused", false)) {
        if (title) {
            return node.contains("name") && node["name"].is_string() &&
                   node["name"].get<std::string>().rfind(appId, 0) == 0;
        }
        // XWayland windows have a null app_id, hence the type check; they are matched by their
        // window class instead.
        const auto& id = node.contains("app_id") && node["app_id"].is_string()
                             ? node["app_id"].get<std::string>()
                             : std::string();
        std::string windowClass;
        if (node.contains("window_properties") && node["window_properties"].contains("class")) {
            windowClass = node["window_properties"]["class"].get<std::string>();
        }
        return id == appId || windowClass == appId;
    }
    // Sway lists floating windows apart from the tiled ones, so both lists are searched.
    for (const char* children : {"nodes", "floating_nodes"}) {
        if (node.contains(children)) {
            for (const auto& child : node[children]) {
                if (focusedIn(child, appId, title)) {
                    return true;
                }
            }
        }
    }
    return false;
}

} // namespace

// A name with a slash is returned as it is, without a check that it exists. Otherwise the first
// executable match in PATH order wins.
std::optional<std::string> programPath(const std::string& name) {
    if (name.find('/') != std::string::npos) {
        return name;
    }
    const char* path = std::getenv("PATH");
    std::stringstream list(path != nullptr ? path : "/usr/bin:/bin");
    std::string directory;
    while (std::getline(list, directory, ':')) {
        const std::string candidate = directory + "/" + name;
        if (::access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
    }
    return std::nullopt;
}

std::optional<std::string> missingTools() {
    for (const char* tool : {"sway", "swaymsg", "foot", "wl-copy", "wl-paste", "setpriv"}) {
        if (!programPath(tool)) {
            return std::string(tool) + " is not installed (scripts/setup installs it)";
        }
    }
    if (runsAsRoot() && ::getpwnam(compositorUser) == nullptr) {
        return std::string("the user ") + compositorUser +
               " is missing (scripts/setup creates it: sway does not run as root)";
    }
    return std::nullopt;
}

// Input is written in full and closed before output is read, so a program that reads to the end of
// its input can finish. The timeout applies to reading and to waiting separately. A status of -1
// means no exit status was had in time.
Result run(const std::vector<std::string>& argv, const std::string& input, bool readOutput,
           std::chrono::milliseconds timeout) {
    ChildProcess process(resolved(argv));
    if (!input.empty()) {
        process.write(input);
    }
    process.closeInput();
    Result result;
    if (readOutput) {
        result.output = process.readAll(timeout);
    } else {
        process.closeOutput();
    }
    result.status = process.wait(timeout).value_or(-1);
    return result;
}

// Needs missingTools() to have returned none: the paths of sway and, as root, setpriv are used
// without a check. Returns null if the directory cannot be prepared or the sockets do not appear.
std::unique_ptr<Sway> Sway::start() {
    auto sway = std::unique_ptr<Sway>(new Sway);
    char pattern[] = "/tmp/veltara-sway.XXXXXX";
    if (::mkdtemp(pattern) == nullptr) {
        return nullptr;
    }
    // From here on an early return also removes the directory, through the destructor.
    sway->runtime_ = pattern;
    std::string home = sway->runtime_;
    std::vector<std::string> prefix;
    if (runsAsRoot()) {
        const passwd* user = ::getpwnam(compositorUser);
        // The compositor's user must own the runtime directory, as sway creates its sockets there.
        // This has to happen while the process is still root.
        if (user == nullptr || ::chown(pattern, user->pw_uid, user->pw_gid) != 0) {
            return nullptr;
        }
        prefix = {*programPath("setpriv"), "--reuid=" + std::to_string(user->pw_uid),
                  "--regid=" + std::to_string(user->pw_gid), "--init-groups", "--"};
    }
    ::chmod(pattern, 0700);
    // Written by this process but read by the compositor's user, hence the wider mode below. The
    // temporary stream closes at the end of its statement, so the file is complete before sway
    // starts.
    const std::string config = sway->runtime_ + "/sway.conf";
    std::ofstream(config) << "output HEADLESS-1 resolution 1280x720\n"
                             "xwayland enable\n"
                             "default_border none\n"
                             "focus_follows_mouse no\n";
    ::chmod(config.c_str(), 0644);
    std::vector<std::string> argv = prefix;
    // env -i drops the host's environment, so a display of the host cannot leak in, and whatever
    // sway and the programs it starts need has to be named here. The pixman renderer draws in
    // software, without a GPU.
    for (const std::string& part :
         {std::string("/usr/bin/env"), std::string("-i"), "HOME=" + home,
          "XDG_RUNTIME_DIR=" + sway->runtime_, std::string("PATH=/usr/bin:/bin"),
          std::string("WLR_BACKENDS=headless"), std::string("WLR_LIBINPUT_NO_DEVICES=1"),
          std::string("WLR_RENDERER=pixman"), std::string("XDG_DATA_DIRS=/usr/share"),
          *programPath("sway"), std::string("-c"), config}) {
        argv.push_back(part);
    }
    sway->process_ = std::make_unique<ChildProcess>(argv);
    // Ready once both the Wayland socket and the IPC socket are there.
    std::string display;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline &&
           (display.empty() || sway->ipcSocket_.empty())) {
        std::this_thread::sleep_for(20ms);
        for (const auto& entry : std::filesystem::directory_iterator(sway->runtime_)) {
            const std::string name = entry.path().filename();
            // The socket has a lock file beside it: "wayland-1" is taken, "wayland-1.lock" is not.
            if (name.rfind("wayland-", 0) == 0 && name.find(".lock") == std::string::npos) {
                display = name;
            }
            if (name.rfind("sway-ipc.", 0) == 0) {
                sway->ipcSocket_ = entry.path();
            }
        }
    }
    if (display.empty() || sway->ipcSocket_.empty()) {
        return nullptr;
    }
    ::setenv("XDG_RUNTIME_DIR", sway->runtime_.c_str(), 1);
    ::setenv("WAYLAND_DISPLAY", display.c_str(), 1);
    ::unsetenv("DISPLAY");
    // Answers IPC once the configuration has been applied.
    for (int i = 0;
         i < 100 && run({"swaymsg", "-s", sway->ipcSocket_, "-t", "get_version"}).status != 0;
         ++i) {
        std::this_thread::sleep_for(50ms);
    }
    return sway;
}

// The runtime directory stays until destruction, so files written in the session can still be
// read. Later swaymsg calls fail, and command() then returns false.
void Sway::stop() {
    process_.reset();
}

Sway::~Sway() {
    process_.reset(); // the clients lose their connection and end
    std::error_code ignored;
    // The error_code form does not throw on a file system error, which would end the program from
    // a destructor.
    std::filesystem::remove_all(runtime_, ignored);
}

// Returns once sway has taken the command, not when the program is up; use waitForFocus() for
// that. Sway passes the command to a shell, so shell quoting applies.
void Sway::exec(const std::string& command) {
    run({"swaymsg", "-s", ipcSocket_, "exec", command});
}

bool Sway::command(const std::string& command) {
    return run({"swaymsg", "-s", ipcSocket_, command}).status == 0;
}

std::string Sway::tree() {
    return run({"swaymsg", "-s", ipcSocket_, "-t", "get_tree"}).output;
}

bool Sway::waitForFocus(const std::string& appId, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        // Parsing without exceptions turns empty or broken output into a discarded value, so a
        // failed swaymsg call just leads to another try.
        const auto tree = nlohmann::json::parse(this->tree(), nullptr, false);
        if (!tree.is_discarded() && focusedIn(tree, appId)) {
            return true;
        }
        std::this_thread::sleep_for(50ms);
    }
    return false;
}

bool Sway::waitForTitle(const std::string& title, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        const auto tree = nlohmann::json::parse(this->tree(), nullptr, false);
        if (!tree.is_discarded() && focusedIn(tree, title, true)) {
            return true;
        }
        std::this_thread::sleep_for(50ms);
    }
    return false;
}

// A file that cannot be opened reads as empty, which lets callers poll for one that does not exist
// yet.
std::string readFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::stringstream bytes;
    bytes << file.rdbuf();
    return bytes.str();
}

// At the deadline this returns what is there, possibly less than `size`, so callers compare the
// content themselves. The file is read at least once, even with a timeout of zero.
std::string waitForFile(const std::string& path, std::size_t size,
                        std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string bytes = readFile(path);
    while (bytes.size() < size && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
        bytes = readFile(path);
    }
    return bytes;
}

std::vector<std::string> types(bool primary) {
    std::vector<std::string> argv{"wl-paste", "--list-types"};
    if (primary) {
        argv.push_back("--primary");
    }
    std::vector<std::string> list;
    std::stringstream lines(run(argv).output);
    std::string line;
    while (std::getline(lines, line)) {
        list.push_back(line);
    }
    // Sorted so that the order in which an owner offers its types does not matter.
    std::sort(list.begin(), list.end());
    return list;
}

// Without --no-newline wl-paste may add a newline to text, and bytes would no longer compare
// equal. None means wl-paste failed, as it does for a type that is not offered; an empty string is
// real, empty content.
std::optional<std::string> paste(const std::string& type, bool primary) {
    std::vector<std::string> argv{"wl-paste", "--no-newline", "--type", type};
    if (primary) {
        argv.push_back("--primary");
    }
    auto result = run(argv);
    if (result.status != 0) {
        return std::nullopt;
    }
    return result.output;
}

void copy(const std::string& bytes, const std::string& type, bool primary) {
    std::vector<std::string> argv{"wl-copy", "--type", type};
    if (primary) {
        argv.push_back("--primary");
    }
    // wl-copy leaves a process behind that serves the selection until another client takes it.
    run(argv, bytes, false);
    // Waits until the new content can be read back, so that a caller does not still see the
    // previous owner's. After 5 s it returns either way.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (paste(type, primary) != bytes && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
    }
}

std::string hex(const std::string& bytes) {
    std::string out;
    char digits[3];
    // The unsigned type matters: where char is signed, 0x89 would be widened to ffffff89 and cut
    // to "ff". As written, the bytes 89 50 give "8950".
    for (const unsigned char c : bytes) {
        std::snprintf(digits, sizeof digits, "%02x", c);
        out += digits;
    }
    return out;
}

} // namespace waylandtest
