// The fake platform layer for unit tests: a settable executable path, a serial queue on a virtual
// clock and a directory watch that a test fires. Nothing runs until a test drives it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace fake_system {

// Back to the start: clock at 0, no queued work, no watch, executable path "/usr/bin/fake-host",
// nothing failing. Queued work is dropped with its context: drain the queue first (`advance`).
void reset();

// The path executable_path reports; none makes it fail.
void set_executable_path(std::optional<std::string> path);
// When set, queue_async and queue_after refuse work; watch_directory refuses when `watch_fails`.
void set_queue_fails(bool fails);
void set_watch_fails(bool fails);

// When set, run_with_host_signal_mask runs nothing: the host has begun to exit.
void set_host_exiting(bool exiting);

std::uint64_t now_ms();
// Runs the work that is due now, in due-time then submission order, including work that it
// queues for now.
void run_due();
// Moves the clock forward by `ms`, running each work item at its due time.
void advance(std::uint64_t ms);
// Work items waiting, due now or later.
std::size_t queued();
// The due times of the waiting work, in order.
std::string schedule();

// The directory watched, or none.
std::optional<std::string> watched_directory();
// What the watched directory's change does: queues its handler for now.
void change_directory();

} // namespace fake_system
