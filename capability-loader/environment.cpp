#include "environment.h"

#include "system.h"

#include <cstdlib>
#include <cstring>
#include <pthread.h>

namespace quarrow {

namespace {

// What was published, kept on lists so that it stays reachable (for leak checkers too) and so
// that an assignment made before reuses its string. Arrays, newest first, are trimmed to
// kept_array_count besides the current one; strings are kept for good.
// A block's payload follows its header, aligned for pointers.
struct kept_block {
    kept_block* next;
};

char* payload(kept_block* block) {
    return reinterpret_cast<char*>(block + 1);
}

kept_block* kept_arrays = nullptr;
kept_block* kept_strings = nullptr;

// Serialises every change: the table's queue, the startup hook's callers and, through the
// wrappers, the host's own setenv, putenv, unsetenv and clearenv.
pthread_mutex_t changing = PTHREAD_MUTEX_INITIALIZER;

// Frees the arrays beyond the newest kept_array_count that `environ` does not point to. A reader
// still in such an array would have loaded `environ` that many publications ago.
void trim_arrays(char* const* current) {
    std::size_t kept = 0;
    for (kept_block** link = &kept_arrays; *link != nullptr;) {
        kept_block* block = *link;
        if (reinterpret_cast<char* const*>(payload(block)) == current || kept < kept_array_count) {
            ++kept;
            link = &block->next;
            continue;
        }
        *link = block->next;
        std::free(block);
    }
}

kept_block* allocate_block(std::size_t bytes) {
    return static_cast<kept_block*>(std::malloc(sizeof(kept_block) + bytes));
}

void keep(kept_block** list, kept_block* block) {
    block->next = *list;
    *list = block;
}

// "name=value", reused when the loader made it before, else made and kept; null when out of
// memory.
char* entry_text(const char* name, std::size_t name_length, const char* value) {
    const std::size_t value_length = std::strlen(value);
    for (kept_block* block = kept_strings; block != nullptr; block = block->next) {
        const char* text = payload(block);
        if (std::strncmp(text, name, name_length) == 0 && text[name_length] == '=' &&
            std::strcmp(text + name_length + 1, value) == 0) {
            return payload(block);
        }
    }
    kept_block* block = allocate_block(name_length + 1 + value_length + 1);
    if (block == nullptr) {
        return nullptr;
    }
    std::memcpy(payload(block), name, name_length);
    payload(block)[name_length] = '=';
    std::memcpy(payload(block) + name_length + 1, value, value_length + 1);
    keep(&kept_strings, block);
    return payload(block);
}

// The index of the entry for `name` among the first `count`, or `count` when there is none.
std::size_t find_entry(char* const* entries, std::size_t count, const char* name,
                       std::size_t name_length) {
    for (std::size_t i = 0; i < count; ++i) {
        if (std::strncmp(entries[i], name, name_length) == 0 && entries[i][name_length] == '=') {
            return i;
        }
    }
    return count;
}

} // namespace

void lock_environment() {
    pthread_mutex_lock(&changing);
}

void unlock_environment() {
    pthread_mutex_unlock(&changing);
}

namespace {

// Builds the new array from `current` and the assignments. Null with `*changed` false when there
// is nothing to change, null with `*changed` true when memory ran out.
kept_block* build_array(char* const* current, const environment_assignment* assignments,
                        std::size_t count, bool* changed) {
    *changed = false;
    std::size_t size = 0;
    while (current != nullptr && current[size] != nullptr) {
        ++size;
    }
    kept_block* block = allocate_block((size + count + 1) * sizeof(char*));
    if (block == nullptr) {
        *changed = true;
        return nullptr;
    }
    auto** entries = reinterpret_cast<char**>(payload(block));
    if (size != 0) {
        std::memcpy(entries, current, size * sizeof(char*));
    }
    for (std::size_t i = 0; i < count; ++i) {
        const char* name = assignments[i].name;
        const std::size_t name_length = std::strlen(name);
        const std::size_t at = find_entry(entries, size, name, name_length);
        if (at < size && std::strcmp(entries[at] + name_length + 1, assignments[i].value) == 0) {
            continue;
        }
        char* text = entry_text(name, name_length, assignments[i].value);
        if (text == nullptr) {
            std::free(block); // never published
            *changed = true;
            return nullptr;
        }
        entries[at] = text;
        size += at == size;
        *changed = true;
    }
    if (!*changed) {
        std::free(block);
        return nullptr;
    }
    entries[size] = nullptr;
    return block;
}

} // namespace

bool set_environment(const environment_assignment* assignments, std::size_t count) {
    lock_environment();
    char*** environment = platform::process_environment();
    bool result = true;
    for (;;) {
        char** current = __atomic_load_n(environment, __ATOMIC_ACQUIRE);
        bool changed = false;
        kept_block* block = build_array(current, assignments, count, &changed);
        if (block == nullptr) {
            result = !changed;
            break;
        }
        auto** entries = reinterpret_cast<char**>(payload(block));
        // One store: a reader sees the old array or the whole new one. Should `environ` have
        // changed meanwhile all the same (code that assigns it, or calls the C library's setenv
        // other than through its public symbol), the copy is stale: made again from the new one.
        if (__atomic_compare_exchange_n(environment, &current, entries, false, __ATOMIC_RELEASE,
                                        __ATOMIC_ACQUIRE)) {
            keep(&kept_arrays, block);
            trim_arrays(entries);
            break;
        }
        std::free(block);
    }
    unlock_environment();
    return result;
}

} // namespace quarrow
