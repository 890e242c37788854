// The host's changes of the environment as the wrappers of linux/interpose.cpp report them to
// the Linux backend (linux/environment.cpp), which keeps the loader's own changes from running
// while one of them does.
#pragma once

namespace quarrow::platform {

// Called by a wrapper before it calls the C library's (or the next preloaded library's)
// function: returns once no change of the loader's is being made, and counts the caller as a
// host change in progress until end_host_change. Never waits for anything else, and holds no
// lock while the host's function runs: that function may be code that waits for the dynamic
// loader's lock, which a thread of the loader holds while a capability's initialiser runs.
void begin_host_change();
void end_host_change();

} // namespace quarrow::platform
