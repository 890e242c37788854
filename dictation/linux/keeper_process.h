// The clipboard keeper's start, shared by the X11 and Wayland backends: this executable started
// again to serve the user's clipboard after the helper has ended.
#pragma once

#include <optional>
#include <string>

namespace desktop::linux_backend {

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

} // namespace desktop::linux_backend
