#include "keeper_process.h"

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <random>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace desktop::linux_backend {

std::optional<StartedKeeper> spawnKeeper(const char* variable, std::size_t tokenLength) {
    int sockets[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets) != 0) {
        return std::nullopt;
    }
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        if (std::strncmp(*entry, variable, std::strlen(variable)) != 0) {
            environment.emplace_back(*entry);
        }
    }
    std::random_device random;
    std::string token;
    while (token.size() < tokenLength) {
        token += "0123456789abcdef"[random() % 16];
    }
    environment.push_back(std::string(variable) + "=" + token);
    std::vector<char*> envp;
    envp.reserve(environment.size() + 1);
    for (auto& entry : environment) {
        envp.push_back(entry.data());
    }
    envp.push_back(nullptr);
    char name[] = "veltara-dictation";
    char* argv[] = {name, nullptr};

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, sockets[1], STDIN_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t signals;
    sigemptyset(&signals);
    posix_spawnattr_setsigmask(&attributes, &signals);
    sigaddset(&signals, SIGPIPE);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGHUP);
    posix_spawnattr_setsigdefault(&attributes, &signals);
    posix_spawnattr_setflags(&attributes,
                             POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = 0;
    const int status =
        posix_spawn(&pid, "/proc/self/exe", &actions, &attributes, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    ::close(sockets[1]);
    if (status != 0) {
        ::close(sockets[0]);
        return std::nullopt;
    }
    return StartedKeeper{sockets[0], std::move(token)};
}

bool isKeeperToken(const char* text, std::size_t tokenLength) {
    return std::strlen(text) == tokenLength && std::strspn(text, "0123456789abcdef") == tokenLength;
}

KeeperStart acceptKeeperStart(const char* variable, std::size_t tokenLength) {
    const char* token = std::getenv(variable);
    if (token == nullptr || !isKeeperToken(token, tokenLength)) {
        return KeeperStart::notStarted;
    }
    struct stat input {};
    if (::fstat(STDIN_FILENO, &input) != 0 || !S_ISSOCK(input.st_mode)) {
        return KeeperStart::notStarted;
    }
    std::string opening;
    while (opening.size() < tokenLength) {
        pollfd descriptor{STDIN_FILENO, POLLIN, 0};
        if (::poll(&descriptor, 1, 1000) <= 0) {
            return KeeperStart::refused;
        }
        char buffer[64];
        const std::size_t want = std::min(sizeof buffer, tokenLength - opening.size());
        const ssize_t count = ::read(STDIN_FILENO, buffer, want);
        if (count <= 0) {
            return KeeperStart::refused;
        }
        opening.append(buffer, static_cast<std::size_t>(count));
    }
    return opening == token ? KeeperStart::accepted : KeeperStart::refused;
}

void appendKeeperNumber(std::string& out, std::uint64_t value) {
    char bytes[8];
    std::memcpy(bytes, &value, 8);
    out.append(bytes, 8);
}

bool takeKeeperNumber(const std::string& in, std::size_t& at, std::uint64_t& value) {
    if (in.size() - at < 8) {
        return false;
    }
    std::memcpy(&value, in.data() + at, 8);
    at += 8;
    return true;
}

bool takeKeeperString(const std::string& in, std::size_t& at, std::string& value) {
    std::uint64_t size = 0;
    if (!takeKeeperNumber(in, at, size) || in.size() - at < size) {
        return false;
    }
    value.assign(in, at, size);
    at += size;
    return true;
}

} // namespace desktop::linux_backend
