// The startup hook: a library already running in the process asks whether a startup line names
// it, and has its callback run if so. Shares nothing with the table but the process environment.
#include "quarrow.h"

#include "config.h"
#include "system.h"
#include "table.h"

#include <cstdlib>
#include <cstring>
#include <dlfcn.h>

namespace quarrow {

namespace {

constexpr const char* app_data_marker = "/Containers/Data/Application/";

// The resolved path of `path` when it has fewer than path_capacity bytes, else null. The result
// is malloc'ed: realpath into a caller's buffer assumes PATH_MAX bytes, which may exceed ours.
char* resolve(const char* path) {
    char* resolved = ::realpath(path, nullptr);
    if (resolved != nullptr && std::strlen(resolved) >= path_capacity) {
        std::free(resolved);
        return nullptr;
    }
    return resolved;
}

// The first startup line that applies to this process and names `image`; null when none does.
// The returned line points into `content` with its fields already cut.
char* matching_startup_line(char* content, const char* executable, const char* image,
                            char** out_environment) {
    char* cursor = content;
    while (char* line = take_line(&cursor)) {
        char* path = nullptr;
        std::uint32_t delay = 0;
        if (std::strncmp(line, startup_prefix, startup_prefix_length) == 0 &&
            capability_applies(line + startup_prefix_length, executable, &path, out_environment,
                               &delay) &&
            delay == 0) {
            char* resolved = resolve(path);
            const bool same = resolved != nullptr && std::strcmp(resolved, image) == 0;
            std::free(resolved);
            if (same) {
                return line;
            }
        }
    }
    return nullptr;
}

void run_startup(void (*callback)()) {
    const char* tmpdir = std::getenv("TMPDIR");
    const char* config_path = std::getenv("QUARROW_CAPABILITIES_CONFIG");
    if (tmpdir == nullptr || std::strstr(tmpdir, app_data_marker) == nullptr ||
        config_path == nullptr || config_path[0] != '/' || callback == nullptr) {
        return;
    }
    char executable[path_capacity];
    if (!platform::executable_path(executable, sizeof executable)) {
        return;
    }
    Dl_info info{};
    if (::dladdr(reinterpret_cast<void*>(callback), &info) == 0 || info.dli_fname == nullptr ||
        info.dli_fname[0] == '\0') {
        return;
    }
    char* image = resolve(info.dli_fname);
    if (image == nullptr) {
        return;
    }
    char* buffer = static_cast<char*>(std::malloc(config_buffer_size));
    if (buffer == nullptr) {
        std::free(image);
        return;
    }
    char* environment = nullptr;
    bool call = false;
    if (read_config(config_path, buffer) == 0 &&
        matching_startup_line(buffer, executable, image, &environment) != nullptr) {
        call = environment == nullptr || !apply_env(environment);
    }
    std::free(buffer);
    std::free(image);
    if (call) {
        callback();
    }
}

} // namespace

} // namespace quarrow

extern "C" void quarrow_startup(void (*callback)(void)) {
    quarrow::run_startup(callback);
}
