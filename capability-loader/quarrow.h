// libQuarrowCapabilityLoader's one exported function.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// Runs `callback` once, synchronously on the calling thread, when a startup line of the
// capability configuration file names the library that contains `callback` (after resolving
// symbolic links on both sides), applies to this process, has no delay, and its environment
// assignments all succeed. Otherwise returns without calling it. Callable from any thread.
__attribute__((visibility("default"))) void quarrow_startup(void (*callback)(void));

#ifdef __cplusplus
}
#endif
