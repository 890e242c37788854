// The clipboard keeper's start, shared by the X11 and Wayland backends: this executable started
// again to serve the user's clipboard after the helper has ended.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace desktop::linux_backend {

// The length of the token that proves a keeper was started by the helper, in hexadecimal digits.
inline constexpr std::size_t keeperTokenLength = 32;

// The helper's end of a started keeper: a close-on-exec socket on which the caller writes
// `token` and then the contents, and the token that the keeper also finds in its environment.
struct StartedKeeper {
    int socket;
    std::string token;
};

// Starts this executable again with a fresh token of `tokenLength` hexadecimal digits in the
// environment variable `variable` (and the rest of the helper's environment), the other end of
// a socket on its standard input and /dev/null on its output. posix_spawn rather than fork: the
// helper runs several threads, and only an exec'd image is safe to go on in the child. The
// keeper gets a session of its own, an empty signal mask and the default actions for the
// signals the helper takes over, and no part of the helper's output, so the host's pipes close
// with the helper. None when no socket or process could be had. Any thread.
std::optional<StartedKeeper> spawnKeeper(const char* variable, std::size_t tokenLength);

// Whether `text` has the form of a token that `spawnKeeper` makes: `tokenLength` lower-case
// hexadecimal digits.
bool isKeeperToken(const char* text, std::size_t tokenLength);

// In a process that `spawnKeeper` may have started: whether it was started so, with `variable`
// holding a token and the same token first on its standard input, a socket (read here, within a
// second). `notStarted` for any other process (a variable that a host left behind fails the
// first checks and is ignored); `refused` when the socket does not bring the token.
enum class KeeperStart { notStarted, refused, accepted };
KeeperStart acceptKeeperStart(const char* variable, std::size_t tokenLength);

// The framing of what the helper hands its keeper: numbers as 8 bytes in the machine's order
// (helper and keeper are the same executable), strings as their size and then their bytes. The
// readers advance `at` and return false, leaving `value` unspecified, when `in` ends too soon.
void appendKeeperNumber(std::string& out, std::uint64_t value);
bool takeKeeperNumber(const std::string& in, std::size_t& at, std::uint64_t& value);
bool takeKeeperString(const std::string& in, std::size_t& at, std::string& value);

} // namespace desktop::linux_backend
