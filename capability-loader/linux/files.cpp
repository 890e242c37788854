// The loader's own reading on Linux: the configuration file and /proc, in a descriptor table of
// its own (own_table.cpp).
#include "../system.h"

#include "own_table.h"
#include "raw_syscall.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>

namespace quarrow::platform {

namespace detail {

namespace {

struct file_read {
    const char* path;
    char* buffer;
    std::size_t limit;
    bool regular;
    std::size_t length;
    int result;
};

// On the task of run_in_own_table, or on the caller's thread in the host's table: either way
// the descriptor is kept above 2, where a host's dup2 onto its standard descriptors cannot
// close it, and closed before this returns.
__attribute__((no_sanitize("address", "thread", "undefined"))) void read_body(void* context) {
    auto* read = static_cast<file_read*>(context);
    read->result = -1;
    read->length = 0;
    long fd = raw_syscall(SYS_openat, AT_FDCWD, reinterpret_cast<long>(read->path),
                          O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC, 0);
    if (fd == -EINTR) {
        fd = raw_syscall(SYS_openat, AT_FDCWD, reinterpret_cast<long>(read->path),
                         O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC, 0);
    }
    if (fd < 0) {
        return;
    }
    if (fd <= 2) {
        const long moved = raw_syscall(SYS_fcntl, fd, F_DUPFD_CLOEXEC, 3);
        raw_syscall(SYS_close, fd);
        if (moved < 0) {
            return;
        }
        fd = moved;
    }
    struct stat status;
    if (raw_syscall(SYS_fstat, fd, reinterpret_cast<long>(&status)) != 0 ||
        (read->regular && !S_ISREG(status.st_mode))) {
        raw_syscall(SYS_close, fd);
        return;
    }
    std::size_t position = 0;
    for (;;) {
        const long count =
            raw_syscall(SYS_read, fd, reinterpret_cast<long>(read->buffer + position),
                        static_cast<long>(read->limit - position));
        if (count == -EINTR) {
            continue;
        }
        if (count < 0) {
            raw_syscall(SYS_close, fd);
            return;
        }
        if (count == 0) {
            read->result = 0;
            break;
        }
        position += static_cast<std::size_t>(count);
        if (position >= read->limit) {
            read->result = 1;
            break;
        }
    }
    raw_syscall(SYS_close, fd);
    read->length = position;
}

struct file_write {
    const char* path;
    const void* bytes;
    std::size_t size;
    bool written;
};

__attribute__((no_sanitize("address", "thread", "undefined"))) void write_body(void* context) {
    auto* write = static_cast<file_write*>(context);
    const long fd = raw_syscall(SYS_openat, AT_FDCWD, reinterpret_cast<long>(write->path),
                                O_WRONLY | O_NONBLOCK | O_CLOEXEC, 0);
    if (fd < 0) {
        write->written = false;
        return;
    }
    write->written = raw_syscall(SYS_write, fd, reinterpret_cast<long>(write->bytes),
                                 static_cast<long>(write->size)) == static_cast<long>(write->size);
    raw_syscall(SYS_close, fd);
}

} // namespace

int read_unseen(const char* path, char* buffer, std::size_t limit, std::size_t* length,
                bool regular) {
    file_read read{path, buffer, limit, regular, 0, -1};
    run_in_own_table(read_body, &read);
    *length = read.length;
    return read.result;
}

bool write_unseen(const char* path, const void* bytes, std::size_t size) {
    file_write write{path, bytes, size, false};
    run_in_own_table(write_body, &write);
    return write.written;
}

} // namespace detail

int read_file(const char* path, char* buffer, std::size_t limit, std::size_t* length) {
    return detail::read_unseen(path, buffer, limit, length, true);
}

} // namespace quarrow::platform
