// libFuzzer target: the input as the configuration file, through two passes of the capability
// table on the fake system, with every scheduled load run out in between. Beyond crashes and
// sanitizer reports it checks the table's own rules after each pass: at most one slot per path,
// delays within the limit, and a loaded slot never changed again.
//
// The library paths come from the input, so a pass may open whatever library an input names;
// the seed corpus names only paths that do not exist.
#include "config.h"
#include "fake_system.h"
#include "table.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <unistd.h>

extern char** environ;

namespace {

std::string config_path;
std::set<std::string> initial_environment;

void check(bool condition, const char* what) {
    if (!condition) {
        std::fprintf(stderr, "config_fuzzer: %s\n", what);
        std::abort();
    }
}

void check_table(const quarrow::loader_state& state) {
    std::set<std::string> paths;
    for (const auto& slot : state.slots) {
        if (slot.path == nullptr) {
            check(slot.environment == nullptr && slot.generation == 0 && !slot.loaded,
                  "a free slot that is not zero");
            continue;
        }
        check(paths.insert(slot.path).second, "two slots for one path");
        check(slot.delay_ms <= quarrow::max_delay_ms, "a delay beyond the limit");
    }
}

// The lines' NAME=value pieces are set with setenv; names the process did not have before are
// taken out again so that the environment does not grow from one input to the next.
void restore_environment() {
    std::set<std::string> added;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const char* equals = std::strchr(*entry, '=');
        const std::string name(*entry, equals ? equals - *entry : std::strlen(*entry));
        if (!initial_environment.count(name)) {
            added.insert(name);
        }
    }
    for (const auto& name : added) {
        ::unsetenv(name.c_str());
    }
}

void write_config(const std::uint8_t* data, std::size_t size) {
    std::FILE* file = std::fopen(config_path.c_str(), "wb");
    check(file != nullptr, "cannot write the configuration");
    check(size == 0 || std::fwrite(data, 1, size, file) == size, "cannot write the configuration");
    std::fclose(file);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const char* equals = std::strchr(*entry, '=');
        initial_environment.emplace(*entry, equals ? equals - *entry : std::strlen(*entry));
    }
    char directory[] = "/tmp/quarrow-config-fuzzer-XXXXXX";
    check(::mkdtemp(directory) != nullptr, "no temporary directory");
    config_path = std::string(directory) + "/capabilities.tsv";
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    write_config(data, size);
    fake_system::reset();
    auto* state =
        static_cast<quarrow::loader_state*>(std::calloc(1, sizeof(quarrow::loader_state)));
    std::strcpy(state->config_path, config_path.c_str());
    std::strcpy(state->executable_path, "/Containers/Bundle/Application/0000/Host.app/Host");

    quarrow::load_capabilities(state);
    check_table(*state);
    fake_system::advance(quarrow::max_delay_ms + 1);
    check_table(*state);

    // A second pass over the same file: what the first one loaded stays as it was.
    quarrow::capability_slot loaded[quarrow::slot_count];
    std::memcpy(loaded, state->slots, sizeof loaded);
    quarrow::load_capabilities(state);
    fake_system::advance(quarrow::max_delay_ms + 1);
    check_table(*state);
    for (std::size_t i = 0; i < quarrow::slot_count; ++i) {
        if (loaded[i].loaded) {
            check(state->slots[i].path == loaded[i].path &&
                      state->slots[i].generation == loaded[i].generation && state->slots[i].loaded,
                  "a loaded slot changed");
        }
    }

    // Delayed loads run a pass of their own, and a failed one is scheduled again by the next
    // pass: let every scheduled load run out against an empty file, so that no task is dropped
    // with the fake's queue.
    write_config(nullptr, 0);
    fake_system::advance(quarrow::max_delay_ms + 1);
    check(fake_system::queued() == 0, "work still queued after a pass over an empty file");

    for (auto& slot : state->slots) {
        std::free(slot.path);
        std::free(slot.environment);
    }
    std::free(state);
    fake_system::reset();
    restore_environment();
    return 0;
}
