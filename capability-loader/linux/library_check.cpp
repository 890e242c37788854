// quarrow-check on Linux: ELF files judged against this program's own header, as glibc's dlopen
// judges them, and the link tried by the dynamic loader in trace mode.
#include "../library_check.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <poll.h>
#include <spawn.h>
#include <sys/auxv.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace quarrow::check {

namespace {

bool read_at(int descriptor, std::uint64_t offset, void* buffer, std::size_t count) {
    auto* out = static_cast<char*>(buffer);
    while (count > 0) {
        const ssize_t got = ::pread(descriptor, out, count, static_cast<off_t>(offset));
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            return false;
        }
        out += got;
        offset += static_cast<std::uint64_t>(got);
        count -= static_cast<std::size_t>(got);
    }
    return true;
}

// This program's ELF header: the class, byte order and machine a library must share with it.
bool own_header(ElfW(Ehdr) * out) {
    const int descriptor = ::open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
    if (descriptor < 0) {
        return false;
    }
    const bool read = read_at(descriptor, 0, out, sizeof *out);
    ::close(descriptor);
    return read;
}

// The dynamic loader that runs this program (its PT_INTERP), which is the one the app runs.
std::string interpreter() {
    std::string found;
    ::dl_iterate_phdr(
        [](dl_phdr_info* info, std::size_t, void* out) {
            for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
                if (info->dlpi_phdr[i].p_type == PT_INTERP) {
                    *static_cast<std::string*>(out) =
                        reinterpret_cast<const char*>(info->dlpi_addr + info->dlpi_phdr[i].p_vaddr);
                }
            }
            return 1; // the first object is the program itself
        },
        &found);
    return found;
}

// Runs `argv` with `environment`, standard output and error into one pipe; what it wrote.
std::string output_of(const std::vector<std::string>& argv,
                      const std::vector<std::string>& environment) {
    int pipe_ends[2];
    if (::pipe2(pipe_ends, O_CLOEXEC) != 0) {
        return "";
    }
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_adddup2(&actions, pipe_ends[1], STDOUT_FILENO);
    ::posix_spawn_file_actions_adddup2(&actions, pipe_ends[1], STDERR_FILENO);
    ::posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const auto& arg : argv) {
        args.push_back(const_cast<char*>(arg.c_str()));
    }
    args.push_back(nullptr);
    std::vector<char*> env;
    env.reserve(environment.size() + 1);
    for (const auto& entry : environment) {
        env.push_back(const_cast<char*>(entry.c_str()));
    }
    env.push_back(nullptr);
    pid_t child = -1;
    const int spawned = ::posix_spawn(&child, args[0], &actions, nullptr, args.data(), env.data());
    ::posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_ends[1]);
    std::string text;
    if (spawned == 0) {
        char chunk[4096];
        ssize_t got;
        while ((got = ::read(pipe_ends[0], chunk, sizeof chunk)) != 0) {
            if (got < 0 && errno == EINTR) {
                continue;
            }
            if (got < 0) {
                break;
            }
            text.append(chunk, static_cast<std::size_t>(got));
        }
        int status = 0;
        while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
    }
    ::close(pipe_ends[0]);
    return text;
}

std::string trimmed(const std::string& text) {
    const auto begin = text.find_first_not_of(" \t");
    const auto end = text.find_last_not_of(" \t\r");
    return begin == std::string::npos ? "" : text.substr(begin, end - begin + 1);
}

} // namespace

std::string library_file_problem(int descriptor, std::uint64_t size) {
    ElfW(Ehdr) own{};
    if (!own_header(&own)) {
        return ""; // nothing to compare with: leave the verdict to the loader
    }
    ElfW(Ehdr) library{};
    unsigned char ident[EI_NIDENT] = {};
    if (size < EI_NIDENT || !read_at(descriptor, 0, ident, sizeof ident) ||
        std::memcmp(ident, ELFMAG, SELFMAG) != 0) {
        return "not an ELF file";
    }
    if (ident[EI_CLASS] != own.e_ident[EI_CLASS]) {
        return "an ELF file of the other class (32/64-bit)";
    }
    if (ident[EI_DATA] != own.e_ident[EI_DATA]) {
        return "an ELF file of the other byte order";
    }
    if (size < sizeof library || !read_at(descriptor, 0, &library, sizeof library)) {
        return "truncated: shorter than an ELF header";
    }
    if (library.e_machine != own.e_machine) {
        return "an ELF file for another architecture";
    }
    if (library.e_type != ET_DYN) {
        return "an ELF file that is not a shared object";
    }
    // dlopen maps what the program headers name: a file cut short (still being copied) would
    // be mapped past its end, and touching that page kills the host with SIGBUS.
    if (library.e_phentsize != sizeof(ElfW(Phdr)) || library.e_phoff > size ||
        std::uint64_t(library.e_phnum) * sizeof(ElfW(Phdr)) > size - library.e_phoff) {
        return "truncated: its program headers run past the end of the file";
    }
    std::vector<ElfW(Phdr)> headers(library.e_phnum);
    if (!read_at(descriptor, library.e_phoff, headers.data(),
                 headers.size() * sizeof(ElfW(Phdr)))) {
        return "truncated: its program headers cannot be read";
    }
    const ElfW(Phdr)* dynamic = nullptr;
    for (const auto& header : headers) {
        if ((header.p_type == PT_LOAD || header.p_type == PT_DYNAMIC) &&
            (header.p_offset > size || header.p_filesz > size - header.p_offset)) {
            return "truncated: a segment runs past the end of the file (needs " +
                   std::to_string(header.p_offset + header.p_filesz) + " bytes, has " +
                   std::to_string(size) + ")";
        }
        if (header.p_type == PT_DYNAMIC) {
            dynamic = &header;
        }
    }
    // glibc's dlopen refuses an executable built as position-independent (DF_1_PIE), though
    // its ELF type is that of a shared object.
    if (dynamic != nullptr) {
        std::vector<ElfW(Dyn)> entries(dynamic->p_filesz / sizeof(ElfW(Dyn)));
        if (read_at(descriptor, dynamic->p_offset, entries.data(),
                    entries.size() * sizeof(ElfW(Dyn)))) {
            for (const auto& entry : entries) {
                if (entry.d_tag == DT_NULL) {
                    break;
                }
                if (entry.d_tag == DT_FLAGS_1 && (entry.d_un.d_val & DF_1_PIE) != 0) {
                    return "a position-independent executable, which dlopen refuses";
                }
            }
        }
    }
    return "";
}

std::string library_link_problem(const std::string& path, const std::string& origin) {
    const std::string loader = interpreter();
    if (loader.empty()) {
        return "";
    }
    // The dynamic loader in trace mode maps the library and its dependencies and binds every
    // symbol, as dlopen with RTLD_NOW does, then stops before any initialiser runs. The loader
    // library is preloaded into the app, so what it exports is found as there.
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text = *entry;
        if (text.rfind("LD_PRELOAD=", 0) != 0 && text.rfind("LD_TRACE", 0) != 0 &&
            text.rfind("LD_WARN=", 0) != 0 && text.rfind("LD_BIND", 0) != 0 &&
            text.rfind("LD_DEBUG", 0) != 0 && text.rfind("LD_VERBOSE=", 0) != 0) {
            environment.push_back(text);
        }
    }
    environment.insert(environment.end(),
                       {"LD_TRACE_LOADED_OBJECTS=1", "LD_WARN=yes", "LD_BIND_NOW=1"});
    const std::string own_library = origin + "/libQuarrowCapabilityLoader.so";
    if (!origin.empty() && ::access(own_library.c_str(), R_OK) == 0) {
        environment.push_back("LD_PRELOAD=" + own_library);
    }
    const std::string trace = output_of({loader, path}, environment);
    std::size_t start = 0;
    while (start < trace.size()) {
        std::size_t end = trace.find('\n', start);
        if (end == std::string::npos) {
            end = trace.size();
        }
        std::string line = trimmed(trace.substr(start, end - start));
        start = end + 1;
        const auto arrow = line.find(" => not found");
        if (arrow != std::string::npos) {
            return "needs " + line.substr(0, arrow) + ", which is not in the library path";
        }
        if (line.rfind("undefined symbol: ", 0) == 0) {
            const std::string rest = line.substr(std::strlen("undefined symbol: "));
            return "undefined symbol " + trimmed(rest.substr(0, rest.find('\t')));
        }
        if (line.find("version `") != std::string::npos &&
            line.find("not found") != std::string::npos) {
            return line;
        }
    }
    return "";
}

std::string expand_dlopen_path(const std::string& path, const std::string& origin,
                               const std::string&) {
    if (path.find('$') == std::string::npos) {
        return path;
    }
    // $ORIGIN (the directory of the object that calls dlopen, the loader library), $LIB (where
    // the C library lies, relative to /) and $PLATFORM (the processor's platform name), each
    // also in the ${NAME} form.
    std::string lib;
    Dl_info info{};
    if (::dladdr(reinterpret_cast<void*>(&std::strlen), &info) != 0 && info.dli_fname != nullptr) {
        const std::string c_library = info.dli_fname;
        lib = c_library.substr(0, c_library.rfind('/'));
        lib.erase(0, lib.find_first_not_of('/'));
    }
    const char* platform = reinterpret_cast<const char*>(::getauxval(AT_PLATFORM));
    const std::pair<const char*, std::string> tokens[] = {
        {"ORIGIN", origin}, {"LIB", lib}, {"PLATFORM", platform != nullptr ? platform : ""}};
    std::string out;
    for (std::size_t i = 0; i < path.size();) {
        bool replaced = false;
        if (path[i] == '$') {
            for (const auto& [name, value] : tokens) {
                const std::string plain = std::string("$") + name;
                const std::string braced = std::string("${") + name + "}";
                if (path.compare(i, braced.size(), braced) == 0) {
                    out += value;
                    i += braced.size();
                    replaced = true;
                    break;
                }
                // $NAME must not run on into a longer name.
                const std::size_t end = i + plain.size();
                if (path.compare(i, plain.size(), plain) == 0 &&
                    (end == path.size() ||
                     !(std::isalnum(static_cast<unsigned char>(path[end])) || path[end] == '_'))) {
                    out += value;
                    i = end;
                    replaced = true;
                    break;
                }
            }
        }
        if (!replaced) {
            out += path[i++];
        }
    }
    return out;
}

std::string program_directory() {
    std::vector<char> self(4096);
    const ssize_t length = ::readlink("/proc/self/exe", self.data(), self.size() - 1);
    if (length <= 0) {
        return "";
    }
    const std::string path(self.data(), static_cast<std::size_t>(length));
    return path.substr(0, path.rfind('/'));
}

} // namespace quarrow::check
