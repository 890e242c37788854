#include "environment.h"

#include "system.h"

#include <cstdlib>
#include <cstring>
#include <pthread.h>

namespace quarrow {

namespace {

// Everything ever published, kept on lists so that it stays reachable (for leak checkers too)
// and so that an assignment made before reuses its string.
// A block's payload follows its header, aligned for pointers.
struct kept_block {
    kept_block* next;
};

char* payload(kept_block* block) {
    return reinterpret_cast<char*>(block + 1);
}

kept_block* kept_arrays = nullptr;
kept_block* kept_strings = nullptr;

// Serialises the loader's own changes: the table's queue and the startup hook's callers.
pthread_mutex_t changing = PTHREAD_MUTEX_INITIALIZER;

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

bool set_environment(const environment_assignment* assignments, std::size_t count) {
    pthread_mutex_lock(&changing);
    char*** environment = platform::process_environment();
    char* const* current = *environment;
    std::size_t size = 0;
    while (current != nullptr && current[size] != nullptr) {
        ++size;
    }
    kept_block* block = allocate_block((size + count + 1) * sizeof(char*));
    if (block == nullptr) {
        pthread_mutex_unlock(&changing);
        return false;
    }
    auto** entries = reinterpret_cast<char**>(payload(block));
    if (size != 0) {
        std::memcpy(entries, current, size * sizeof(char*));
    }
    bool changed = false;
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
            pthread_mutex_unlock(&changing);
            return false;
        }
        entries[at] = text;
        size += at == size;
        changed = true;
    }
    if (!changed) {
        std::free(block);
        pthread_mutex_unlock(&changing);
        return true;
    }
    entries[size] = nullptr;
    keep(&kept_arrays, block);
    // One store: a reader sees the old array or the whole new one.
    __atomic_store_n(environment, entries, __ATOMIC_RELEASE);
    pthread_mutex_unlock(&changing);
    return true;
}

} // namespace quarrow
