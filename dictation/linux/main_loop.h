// The Linux backend's main loop, shared by its parts: the io_context that stands for the main
// dispatch queue and the main run loop. Everything posted to it runs on the main thread.
#pragma once

#include <asio/io_context.hpp>

namespace desktop::linux_backend {

asio::io_context& mainContext();

} // namespace desktop::linux_backend
