// The main loop that every Linux backend runs on (main_loop.cpp).
#pragma once

#include <asio/io_context.hpp>

namespace desktop::linux_backend {

// The io_context that stands for the main dispatch queue and the main run loop. Everything
// posted to it runs on the main thread.
asio::io_context& mainContext();

} // namespace desktop::linux_backend
