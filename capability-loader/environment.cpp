#include "environment.h"

#include "system.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <pthread.h>
#if defined(__APPLE__)
#include <malloc/malloc.h>
#else
#include <malloc.h>
#endif

namespace quarrow {

namespace {

// Blocks the loader made, by address: what it published stays reachable (for leak checkers),
// and its own strings are told from the host's. The addresses are only compared, except that
// the strings are read for reuse while the host is not seen freeing any.
struct block_list {
    void** items;
    std::size_t count;
    std::size_t capacity;
};

bool remember(block_list* list, void* block) {
    if (list->count == list->capacity) {
        const std::size_t capacity = list->capacity == 0 ? 64 : list->capacity * 2;
        auto* items = static_cast<void**>(std::realloc(list->items, capacity * sizeof(void*)));
        if (items == nullptr) {
            return false;
        }
        list->items = items;
        list->capacity = capacity;
    }
    list->items[list->count++] = block;
    return true;
}

bool remembered(const block_list& list, const void* block) {
    for (std::size_t i = 0; i < list.count; ++i) {
        if (list.items[i] == block) {
            return true;
        }
    }
    return false;
}

// Everything below is changed under `changing` only.
struct records {
    block_list strings;
    block_list arrays;
    // `environ` as the loader's last change left it (null before the first), a private copy of
    // its entries then, and how many entries, terminator included, it has room for when it is
    // an array of the loader's (else 0).
    char** left;
    char** left_entries;
    std::size_t left_count;
    std::size_t left_entries_capacity;
    std::size_t left_room;
    std::uint64_t host_changes_then;
    bool host_writes_itself;
};

records kept{};
pthread_mutex_t changing = PTHREAD_MUTEX_INITIALIZER;

bool host_changes_counted = false;
std::uint64_t host_changes = 0;

std::size_t entry_count(char* const* entries) {
    std::size_t count = 0;
    while (entries != nullptr && entries[count] != nullptr) {
        ++count;
    }
    return count;
}

// A plain malloc block holding `length` bytes of `text` and a zero byte, remembered as the
// loader's; null when out of memory.
char* new_string(const char* text, std::size_t length) {
    auto* copy = static_cast<char*>(std::malloc(length + 1));
    if (copy == nullptr) {
        return nullptr;
    }
    std::memcpy(copy, text, length);
    copy[length] = '\0';
    if (!remember(&kept.strings, copy)) {
        std::free(copy); // never published
        return nullptr;
    }
    return copy;
}

// "name=value": one the loader made before when the host cannot have freed it, else a new one.
// Only where the host's changes are counted: elsewhere a host that frees environment strings
// would not be seen (the loader's own strings then accumulate, one per value set again).
char* entry_text(const char* name, std::size_t name_length, const char* value) {
    const std::size_t value_length = std::strlen(value);
    const bool reuse = __atomic_load_n(&host_changes_counted, __ATOMIC_ACQUIRE);
    for (std::size_t i = 0; reuse && i < kept.strings.count; ++i) {
        const auto* text = static_cast<const char*>(kept.strings.items[i]);
        if (std::strncmp(text, name, name_length) == 0 && text[name_length] == '=' &&
            std::strcmp(text + name_length + 1, value) == 0) {
            return static_cast<char*>(kept.strings.items[i]);
        }
    }
    auto* text = static_cast<char*>(std::malloc(name_length + 1 + value_length + 1));
    if (text == nullptr) {
        return nullptr;
    }
    std::memcpy(text, name, name_length);
    text[name_length] = '=';
    std::memcpy(text + name_length + 1, value, value_length + 1);
    if (!remember(&kept.strings, text)) {
        std::free(text); // never published
        return nullptr;
    }
    return text;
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

enum class outcome { unchanged, changed, out_of_memory, host_writes_itself, refused };

struct change {
    const environment_assignment* assignments;
    std::size_t count;
    outcome result;
};

// Whether `environ` is no longer as the loader left it although no change of the host's was
// counted since: the host writes it itself.
bool changed_behind_the_loader(char** current) {
    if (!__atomic_load_n(&host_changes_counted, __ATOMIC_ACQUIRE) || kept.left == nullptr ||
        __atomic_load_n(&host_changes, __ATOMIC_ACQUIRE) != kept.host_changes_then) {
        return false;
    }
    if (current != kept.left) {
        return true;
    }
    for (std::size_t i = 0; i <= kept.left_count; ++i) {
        if (__atomic_load_n(&current[i], __ATOMIC_RELAXED) != kept.left_entries[i]) {
            return true;
        }
    }
    return false;
}

// Room in the private copy of what the loader leaves; false when out of memory.
bool reserve_left_entries(std::size_t entries) {
    if (entries <= kept.left_entries_capacity) {
        return true;
    }
    auto* grown = static_cast<char**>(std::realloc(kept.left_entries, entries * sizeof(char*)));
    if (grown == nullptr) {
        return false;
    }
    kept.left_entries = grown;
    kept.left_entries_capacity = entries;
    return true;
}

// How many entries the malloc block `array` holds now: a host that owns `environ` may have
// reallocated the loader's array to a smaller size at the same address.
std::size_t block_entries(char** array) {
#if defined(__APPLE__)
    return malloc_size(array) / sizeof(char*);
#else
    return malloc_usable_size(array) / sizeof(char*);
#endif
}

// A new array of `count` entries for `entries` with room to spare, every string in it the
// loader's (the host's are copied), remembered; null when out of memory.
char** new_array(char* const* entries, std::size_t count, std::size_t* room) {
    *room = count + 1 + (count / 2 > 8 ? count / 2 : 8);
    auto** array = static_cast<char**>(std::calloc(*room, sizeof(char*)));
    if (array == nullptr) {
        return nullptr;
    }
    for (std::size_t i = 0; i < count; ++i) {
        array[i] = remembered(kept.strings, entries[i])
                       ? entries[i]
                       : new_string(entries[i], std::strlen(entries[i]));
        if (array[i] == nullptr) {
            std::free(array); // never published; the copies made stay remembered
            return nullptr;
        }
    }
    if (!remember(&kept.arrays, array)) {
        std::free(array);
        return nullptr;
    }
    return array;
}

// Stores what differs between `wanted` (`count` entries) and `current` (`current_count`) into
// `current`, which has room for them: added entries first, beyond the terminator where no
// reader looks, then the terminator's place, then replaced values. Each store is one pointer, so
// a reader sees the old entry or the new one.
void store_in_place(char** current, std::size_t current_count, char* const* wanted,
                    std::size_t count) {
    __atomic_store_n(&current[count], nullptr, __ATOMIC_RELAXED);
    for (std::size_t i = count; i-- > current_count;) {
        __atomic_store_n(&current[i], wanted[i], __ATOMIC_RELEASE);
    }
    for (std::size_t i = 0; i < current_count; ++i) {
        if (current[i] != wanted[i]) {
            __atomic_store_n(&current[i], wanted[i], __ATOMIC_RELEASE);
        }
    }
}

// The change, with the host's own changes held off and the loader's lock held.
void change_environment(change* job) {
    char*** environment = platform::process_environment();
    char** current = __atomic_load_n(environment, __ATOMIC_ACQUIRE);
    if (kept.host_writes_itself || changed_behind_the_loader(current)) {
        kept.host_writes_itself = true;
        job->result = outcome::host_writes_itself;
        return;
    }
    const std::size_t current_count = entry_count(current);
    auto** wanted =
        static_cast<char**>(std::malloc((current_count + job->count + 1) * sizeof(char*)));
    if (wanted == nullptr) {
        job->result = outcome::out_of_memory;
        return;
    }
    if (current_count != 0) {
        std::memcpy(wanted, current, current_count * sizeof(char*));
    }
    std::size_t count = current_count;
    bool changed = false;
    for (std::size_t i = 0; i < job->count; ++i) {
        const char* name = job->assignments[i].name;
        const std::size_t name_length = std::strlen(name);
        const std::size_t at = find_entry(wanted, count, name, name_length);
        if (at < count &&
            std::strcmp(wanted[at] + name_length + 1, job->assignments[i].value) == 0) {
            continue;
        }
        char* text = entry_text(name, name_length, job->assignments[i].value);
        if (text == nullptr) {
            std::free(wanted);
            job->result = outcome::out_of_memory;
            return;
        }
        wanted[at] = text;
        count += at == count;
        changed = true;
    }
    wanted[count] = nullptr;
    if (!changed) {
        std::free(wanted);
        job->result = outcome::unchanged;
        return;
    }
    if (!reserve_left_entries(count + 1)) {
        std::free(wanted);
        job->result = outcome::out_of_memory;
        return;
    }
    // In place when nothing is added, or when the loader's own array has room for it.
    if (count == current_count || (current == kept.left && count + 1 <= kept.left_room &&
                                   count + 1 <= block_entries(current))) {
        if (current != kept.left) {
            kept.left_room = 0; // not the loader's array: its size is unknown
        }
        store_in_place(current, current_count, wanted, count);
        // The same pointer again, released: what readers acquire `environ` with now orders the
        // stores above, and the strings' contents, before their loads (ThreadSanitizer sees it
        // so too). Unless the host wrote it meanwhile.
        char** expected = current;
        __atomic_compare_exchange_n(environment, &expected, current, false, __ATOMIC_RELEASE,
                                    __ATOMIC_RELAXED);
    } else {
        std::size_t room = 0;
        char** array = new_array(wanted, count, &room);
        if (array == nullptr) {
            std::free(wanted);
            job->result = outcome::out_of_memory;
            return;
        }
        // The host's changes are held off: only a host writing `environ` itself can have
        // changed it since it was read.
        if (!__atomic_compare_exchange_n(environment, &current, array, false, __ATOMIC_RELEASE,
                                         __ATOMIC_RELAXED)) {
            std::free(wanted);
            kept.host_writes_itself = true;
            job->result = outcome::host_writes_itself;
            return;
        }
        current = array;
        kept.left_room = room;
    }
    std::memcpy(kept.left_entries, current, (count + 1) * sizeof(char*));
    kept.left = current;
    kept.left_count = count;
    kept.host_changes_then = __atomic_load_n(&host_changes, __ATOMIC_ACQUIRE);
    std::free(wanted);
    job->result = outcome::changed;
}

// The change, with the host's own changes held off.
void make_change(void* context) {
    lock_environment();
    change_environment(static_cast<change*>(context));
    unlock_environment();
}

bool reported_host_writes = false;

} // namespace

void lock_environment() {
    pthread_mutex_lock(&changing);
}

void unlock_environment() {
    pthread_mutex_unlock(&changing);
}

void note_host_changes_counted() {
    __atomic_store_n(&host_changes_counted, true, __ATOMIC_RELEASE);
}

void note_host_change() {
    __atomic_add_fetch(&host_changes, 1, __ATOMIC_ACQ_REL);
}

bool set_environment(const environment_assignment* assignments, std::size_t count) {
    change job{assignments, count, outcome::unchanged};
    // The loader's lock is taken within: the backend may first have to look up, with the
    // dynamic loader's lock, whether the host's changes can be held off, and a capability's
    // initialiser inside dlopen may be waiting for the loader's lock meanwhile.
    if (!platform::with_host_environment_held(make_change, &job)) {
        job.result = outcome::refused; // said by the backend
    }
    lock_environment();
    const bool report = job.result == outcome::host_writes_itself && !reported_host_writes;
    reported_host_writes = reported_host_writes || report;
    unlock_environment();
    if (report) {
        std::fprintf(stderr, "[quarrow] no longer setting capability variables: this process "
                             "changes environ itself, with no lock the loader can take\n");
    }
    return job.result == outcome::unchanged || job.result == outcome::changed;
}

} // namespace quarrow
