#include "activation.h"

#include "system.h"

#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace quarrow {

loader_state* active_state = nullptr;

namespace {

constexpr const char* app_data_marker = "/Containers/Data/Application/";

void run_pass(void* context) {
    load_capabilities(static_cast<loader_state*>(context));
}

// getenv and strstr written out for the initialiser, which runs in every process the library is
// preloaded into, active or not: the first call of each C library function costs that process a
// symbol lookup through all its libraries, and these two were most of what an inactive loader
// added to a process's start-up.
const char* environment_value(const char* name) {
    char* const* entries = __atomic_load_n(platform::process_environment(), __ATOMIC_ACQUIRE);
    for (; entries != nullptr && *entries != nullptr; ++entries) {
        const char* entry = *entries;
        const char* wanted = name;
        while (*wanted != '\0' && *entry == *wanted) {
            ++entry;
            ++wanted;
        }
        if (*wanted == '\0' && *entry == '=') {
            return entry + 1;
        }
    }
    return nullptr;
}

bool contains(const char* text, const char* part) {
    for (; *text != '\0'; ++text) {
        std::size_t at = 0;
        while (part[at] != '\0' && text[at] == part[at]) {
            ++at;
        }
        if (part[at] == '\0') {
            return true;
        }
    }
    return false;
}

void activate(void* context) {
    auto* state = static_cast<loader_state*>(context);
    // Found here rather than in the initialiser: on Linux it is a readlink of /proc/self/exe,
    // whose procfs lookup was the dearest step of an active start-up, and here it runs on the
    // queue thread beside the host's own start-up. Without it the loader goes no further.
    if (!platform::executable_path(state->executable_path, path_capacity)) {
        active_state = nullptr;
        std::free(state);
        return;
    }
    watch_config(state);
    load_capabilities(state);
}

} // namespace

bool config_directory(const char* config_path, char* directory) {
    const std::size_t length = std::strlen(config_path);
    if (length >= path_capacity) {
        return false;
    }
    const char* last = std::strrchr(config_path, '/');
    if (last == nullptr || last == config_path) {
        return false;
    }
    const auto size = static_cast<std::size_t>(last - config_path);
    std::memcpy(directory, config_path, size);
    directory[size] = '\0';
    return true;
}

void watch_config(loader_state* state) {
    char directory[path_capacity];
    if (!config_directory(state->config_path, directory)) {
        return;
    }
    // A directory that cannot be watched only costs the watch; the first pass still runs.
    platform::watch_directory(directory, run_pass, state);
}

activation check_activation(const char* tmpdir, const char* config_path) {
    if (tmpdir == nullptr) {
        return activation::tmpdir_unset;
    }
    if (!contains(tmpdir, app_data_marker)) {
        return activation::tmpdir_outside_container;
    }
    if (config_path == nullptr) {
        return activation::config_unset;
    }
    if (config_path[0] != '/') {
        return activation::config_relative;
    }
    if (std::strlen(config_path) >= path_capacity) {
        return activation::config_too_long;
    }
    char directory[path_capacity];
    if (!config_directory(config_path, directory)) {
        return activation::config_in_root;
    }
    if (::access(directory, R_OK | X_OK) != 0) {
        return activation::directory_inaccessible;
    }
    return activation::active;
}

void quarrow_capability_loader_init() {
    const char* config_path = environment_value("QUARROW_CAPABILITIES_CONFIG");
    if (check_activation(environment_value("TMPDIR"), config_path) != activation::active) {
        return;
    }
    auto* state = static_cast<loader_state*>(std::calloc(1, sizeof(loader_state)));
    if (state == nullptr) {
        return;
    }
    std::memcpy(state->config_path, config_path, std::strlen(config_path) + 1);
    // Published before the task is queued: the task clears it when it cannot go on.
    active_state = state;
    if (!platform::queue_async(activate, state)) {
        active_state = nullptr;
        std::free(state);
    }
}

} // namespace quarrow
