// The main loop that every Linux backend runs on (main_loop.cpp).
#pragma once

// A standard header first: Asio decides at its first inclusion whether the library has
// aligned_alloc, and a file that included it before any standard header would allocate its
// handlers one way and free them another.
#include <cstddef>

#include <asio/io_context.hpp>

namespace desktop::linux_backend {

// The io_context that stands for the main dispatch queue and the main run loop. Everything
// posted to it runs on the main thread.
asio::io_context& mainContext();

} // namespace desktop::linux_backend
