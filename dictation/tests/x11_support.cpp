#include "x11_support.h"

#include <nlohmann/json.hpp>

#include <X11/Xlib.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace x11test {

namespace {

// ChildProcess takes a path, not a name to look up.
std::optional<std::string> programPath(const std::string& program) {
    const char* path = std::getenv("PATH");
    std::string rest = path != nullptr ? path : "/usr/bin:/bin";
    std::size_t start = 0;
    while (start <= rest.size()) {
        const auto end = rest.find(':', start);
        const std::string dir = rest.substr(start, end - start);
        if (!dir.empty() && ::access((dir + "/" + program).c_str(), X_OK) == 0) {
            return dir + "/" + program;
        }
        if (end == std::string::npos) {
            break;
        }
        start = end + 1;
    }
    return std::nullopt;
}

std::vector<std::string> resolved(std::vector<std::string> argv) {
    if (const auto path = programPath(argv[0])) {
        argv[0] = *path;
    }
    return argv;
}

} // namespace

std::optional<std::string> missingTools() {
    for (const char* tool : {"Xvfb", "xdotool", "xclip", "setxkbmap"}) {
        if (!programPath(tool)) {
            return std::string(tool) + " is not installed (scripts/setup installs it)";
        }
    }
    return std::nullopt;
}

std::unique_ptr<Xvfb> Xvfb::start() {
    // A server outside the reservations (started by hand, or by an older checkout's tests) may
    // still take a reserved number between the check and the start: then try the next one.
    for (int attempt = 0; attempt < 5; ++attempt) {
        if (auto server = startOn(reserveDisplayNumber())) {
            return server;
        }
    }
    return nullptr;
}

std::unique_ptr<Xvfb> Xvfb::startOn(int display) {
    auto server = std::unique_ptr<Xvfb>(new Xvfb);
    server->name_ = ":" + std::to_string(display);
    // -displayfd: the server writes the display number once it accepts clients.
    // -noreset: a layout set by setxkbmap outlives its client.
    server->process_ = std::make_unique<ChildProcess>(
        resolved({"Xvfb", server->name_, "-displayfd", "1", "-noreset", "-nolisten", "tcp",
                  "-screen", "0", "640x480x24"}));
    if (!server->process_->readLine(std::chrono::seconds(30))) {
        return nullptr; // the destructor ends a server that is still starting
    }
    ::setenv("DISPLAY", server->name_.c_str(), 1);
    return server;
}

Xvfb::~Xvfb() {
    stop();
}

void Xvfb::stop() {
    if (process_) {
        ::kill(process_->pid(), SIGTERM);
        if (!process_->wait(std::chrono::seconds(30))) {
            ::kill(process_->pid(), SIGKILL);
            process_->wait(std::chrono::seconds(30));
        }
        process_.reset();
    }
}

int reserveDisplayNumber() {
    // Shared by every user of the machine's /tmp, as the X lock files are.
    const std::string directory = "/tmp/veltara-x11-displays";
    if (::mkdir(directory.c_str(), 01777) == 0) {
        ::chmod(directory.c_str(), 01777); // past the umask
    }
    constexpr int first = 200;
    constexpr int count = 5000;
    std::random_device seed;
    std::mt19937 random(seed());
    const int start = static_cast<int>(random() % count);
    for (int i = 0; i < count; ++i) {
        const int number = first + (start + i) % count;
        const std::string n = std::to_string(number);
        const std::string path = directory + "/" + n;
        const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        if (fd < 0) {
            continue;
        }
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            ::close(fd); // another test holds it
            continue;
        }
        if (std::filesystem::exists("/tmp/.X" + n + "-lock") ||
            std::filesystem::exists("/tmp/.X11-unix/X" + n)) {
            ::close(fd); // a server outside the reservations runs there
            continue;
        }
        // Kept open on purpose, and closed on exec: the lock lasts as long as this process and
        // no longer, whatever the test does with its servers.
        return number;
    }
    throw std::runtime_error("no X display number left to reserve");
}

Result run(const std::vector<std::string>& argv, const std::string& input,
           std::chrono::milliseconds timeout, bool readOutput) {
    ChildProcess process(resolved(argv));
    if (!input.empty()) {
        process.write(input);
    }
    process.closeInput();
    Result result;
    if (readOutput) {
        result.output = process.readAll(timeout);
    }
    result.status = process.wait(timeout).value_or(-1);
    return result;
}

std::optional<std::string> clipboardText(const std::string& target) {
    auto result = run({"xclip", "-o", "-selection", "clipboard", "-t", target});
    if (result.status != 0) {
        return std::nullopt;
    }
    return result.output;
}

void copyWithXclip(const std::string& text, const std::string& target) {
    Display* display = XOpenDisplay(nullptr);
    const Atom clipboard = display ? XInternAtom(display, "CLIPBOARD", False) : None;
    const Window before = display ? XGetSelectionOwner(display, clipboard) : None;
    // xclip forks a server process that owns the selection and then exits itself; its output
    // stays open in that process, so it is not read.
    run({"xclip", "-i", "-selection", "clipboard", "-t", target}, text, std::chrono::seconds(30),
        false);
    if (display == nullptr) {
        return;
    }
    // The forked process may take the selection only after the command has returned.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (XGetSelectionOwner(display, clipboard) == before &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    XCloseDisplay(display);
}

std::string hex(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (const unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

std::string unhex(const std::string& hex) {
    std::string bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    }
    return bytes;
}

std::unique_ptr<PasteTarget> startPasteTarget(const std::vector<std::string>& arguments) {
    std::vector<std::string> argv = {PASTE_TARGET};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    auto target = std::make_unique<PasteTarget>();
    target->process = std::make_unique<ChildProcess>(argv);
    const auto line = target->process->readLine(std::chrono::seconds(30));
    if (!line) {
        return nullptr;
    }
    const auto ready = nlohmann::json::parse(*line, nullptr, false);
    if (!ready.is_object() || ready.value("event", "") != "ready") {
        return nullptr;
    }
    target->window = ready["window"].get<unsigned long>();
    return target;
}

std::optional<PasteTarget::Paste> PasteTarget::nextPaste(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        const auto line = process->readLine(std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now()));
        if (!line) {
            return std::nullopt;
        }
        const auto event = nlohmann::json::parse(*line, nullptr, false);
        if (!event.is_object() || event.value("event", "") != "paste") {
            continue;
        }
        Paste paste;
        paste.selection = event.value("selection", "");
        paste.state = event.value("state", 0u);
        paste.keycode = event.value("keycode", 0u);
        if (event.contains("hex")) {
            paste.text = unhex(event["hex"].get<std::string>());
        }
        return paste;
    }
    return std::nullopt;
}

} // namespace x11test
