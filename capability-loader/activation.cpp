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

void activate(void* context) {
    auto* state = static_cast<loader_state*>(context);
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

void quarrow_capability_loader_init() {
    const char* tmpdir = std::getenv("TMPDIR");
    if (tmpdir == nullptr || std::strstr(tmpdir, app_data_marker) == nullptr) {
        return;
    }
    const char* config_path = std::getenv("QUARROW_CAPABILITIES_CONFIG");
    if (config_path == nullptr || config_path[0] != '/') {
        return;
    }
    auto* state = static_cast<loader_state*>(std::calloc(1, sizeof(loader_state)));
    if (state == nullptr) {
        return;
    }
    const std::size_t length = std::strlen(config_path);
    char directory[path_capacity];
    if (length >= path_capacity || !config_directory(config_path, directory) ||
        ::access(directory, R_OK | X_OK) != 0 ||
        !platform::executable_path(state->executable_path, path_capacity)) {
        std::free(state);
        return;
    }
    std::memcpy(state->config_path, config_path, length + 1);
    if (!platform::queue_async(activate, state)) {
        std::free(state);
        return;
    }
    active_state = state;
}

} // namespace quarrow
