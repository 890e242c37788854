// The Wayland clipboard's keeper: this executable started again when the helper ends with the
// clipboard still its own and no clipboard manager to take it, serving the contents until another
// client sets the clipboard. The keeper's start (linux/keeper_process.h) and the framing of what
// it is handed are shared with X11's.
#include "backend.h"
#include "connection.h"

#include "../linux/keeper_process.h"
#include "../linux/paste.h"

#include <cerrno>
#include <cstdlib>
#include <map>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace desktop::wayland {

namespace {

ClipboardState& state() {
    return connection().clipboard;
}

} // namespace

namespace keeper {

const char* const variable = "VELTARA_DICTATION_WAYLAND_KEEPER";
constexpr std::size_t tokenLength = linux_backend::keeperTokenLength;

Bytes serialize(const std::map<std::string, SharedBytes>& served) {
    Bytes out;
    linux_backend::appendKeeperNumber(out, served.size());
    for (const auto& [type, data] : served) {
        linux_backend::appendKeeperNumber(out, type.size());
        out += type;
        linux_backend::appendKeeperNumber(out, data ? data->size() : 0);
        if (data) {
            out += *data;
        }
    }
    return out;
}

std::optional<std::vector<PasteboardEntry>> parse(const Bytes& in) {
    std::size_t at = 0;
    std::uint64_t count = 0;
    if (!linux_backend::takeKeeperNumber(in, at, count)) {
        return std::nullopt;
    }
    std::vector<PasteboardEntry> entries;
    for (std::uint64_t i = 0; i < count; ++i) {
        std::string type;
        Bytes data;
        if (!linux_backend::takeKeeperString(in, at, type) ||
            !linux_backend::takeKeeperString(in, at, data)) {
            return std::nullopt;
        }
        entries.push_back({type, std::make_shared<const Bytes>(std::move(data))});
    }
    return entries;
}

} // namespace keeper

namespace keeper {

// Starts this executable again as the keeper, with a fresh token in its environment and, on its
// standard input (a socket), the same token and then the contents.
bool start() {
    const auto keeper = linux_backend::spawnKeeper(variable, tokenLength);
    if (!keeper) {
        return false;
    }
    // A large clipboard is written on a thread, so that the hand-over's limit still holds; the
    // keeper reads everything before it connects.
    auto send = [fd = keeper->socket, bytes = keeper->token + serialize(state().clipboard.served)] {
        std::size_t at = 0;
        while (at < bytes.size()) {
            const ssize_t sent = ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
            if (sent < 0 && errno == EINTR) {
                continue;
            }
            if (sent <= 0) {
                break;
            }
            at += static_cast<std::size_t>(sent);
        }
        ::close(fd);
    };
    try {
        std::thread(send).detach();
    } catch (const std::system_error&) {
        // No thread to be had: the main thread sends it, still within the hand-over's bound, since
        // the keeper reads everything before anything else, and the process ends at that bound.
        send();
    }
    return true;
}

} // namespace keeper

void handOverPasteboard(Pasteboard, std::function<void()> done) {
    // No key stays down in the target once the helper's keyboard is gone.
    linux_backend::releasePasteKeys();
    // After the work already queued, such as giving up a clipboard that a restore left empty.
    dispatchMain([done = std::move(done)]() mutable {
        if (state().clipboard.source == nullptr || state().clipboard.served.empty() ||
            globals().broken || !keeper::start()) {
            done();
            return;
        }
        // Done once the keeper has taken the clipboard (the helper's source is cancelled), or at
        // the limit.
        const RunOnce<> finish(std::move(done));
        state().handOverDone = finish;
        dispatchMainAfter(pasteboardHandOverLimit - 0.1, finish);
    });
}

std::optional<int> runBackendProcess() {
    // Only the helper's own socket carries the token: a variable that a host left behind fails
    // these checks and the program runs as the helper.
    const char* token = std::getenv(keeper::variable);
    if (token == nullptr || !linux_backend::isKeeperToken(token, keeper::tokenLength)) {
        return std::nullopt;
    }
    struct stat input {};
    if (::fstat(STDIN_FILENO, &input) != 0 || !S_ISSOCK(input.st_mode)) {
        return std::nullopt;
    }
    Bytes bytes;
    char buffer[65536];
    for (;;) {
        pollfd ready{STDIN_FILENO, POLLIN, 0};
        if (::poll(&ready, 1, 2000) <= 0) {
            return 1; // the helper stopped sending
        }
        const ssize_t count = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count <= 0) {
            break;
        }
        bytes.append(buffer, static_cast<std::size_t>(count));
    }
    if (bytes.compare(0, keeper::tokenLength, token) != 0) {
        return 1;
    }
    ::unsetenv(keeper::variable);
    auto entries = keeper::parse(bytes.substr(keeper::tokenLength));
    if (!entries || entries->empty()) {
        return 1;
    }
    state().keeper = true;
    if (!offersProtocols()) {
        return 1;
    }
    std::vector<PasteboardItem> items{itemOf(std::move(*entries))};
    own(state().clipboard, items);
    runApplication();
    return 0;
}

} // namespace desktop::wayland
