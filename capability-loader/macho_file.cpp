#include "macho_file.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>
#include <vector>

namespace quarrow::check {

namespace {

// <mach-o/loader.h> and <mach-o/fat.h> values, as the file format documents them.
constexpr std::uint32_t mh_magic = 0xfeedface;
constexpr std::uint32_t mh_magic_64 = 0xfeedfacf;
constexpr std::uint32_t mh_cigam = 0xcefaedfe;
constexpr std::uint32_t mh_cigam_64 = 0xcffaedfe;
constexpr std::uint32_t fat_magic = 0xcafebabe; // big-endian on disk, as every fat header field
constexpr std::uint32_t fat_magic_64 = 0xcafebabf;
constexpr std::uint32_t mh_execute = 2;
constexpr std::uint32_t mh_dylib = 6;
constexpr std::uint32_t mh_bundle = 8;
constexpr std::uint32_t lc_segment = 0x1;
constexpr std::uint32_t lc_segment_64 = 0x19;
constexpr std::uint32_t lc_version_min_macosx = 0x24;
constexpr std::uint32_t lc_version_min_iphoneos = 0x25;
constexpr std::uint32_t lc_version_min_tvos = 0x2f;
constexpr std::uint32_t lc_version_min_watchos = 0x30;
constexpr std::uint32_t lc_build_version = 0x32;
constexpr std::int32_t cpu_arch_abi64 = 0x01000000;
// A fat file lists a handful of slices; more is not a universal file but bytes that look like one
// (Java class files share the magic number).
constexpr std::uint32_t fat_arch_limit = 32;

// Little-endian fields: both processors the simulator runs on are little-endian, and a thin
// file in the other order is refused before any field but the magic is read.
std::uint32_t le32(const unsigned char* p) {
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
           std::uint32_t(p[3]) << 24;
}
std::uint64_t le64(const unsigned char* p) {
    return std::uint64_t(le32(p)) | std::uint64_t(le32(p + 4)) << 32;
}
std::uint32_t be32(const unsigned char* p) {
    return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 |
           std::uint32_t(p[3]);
}
std::uint64_t be64(const unsigned char* p) {
    return std::uint64_t(be32(p)) << 32 | std::uint64_t(be32(p + 4));
}

// Reads exactly `count` bytes at `offset`; false on a short read or an error.
bool read_at(int descriptor, std::uint64_t offset, void* buffer, std::size_t count) {
    auto* out = static_cast<unsigned char*>(buffer);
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

std::string file_type_name(std::uint32_t type) {
    switch (type) {
    case 1:
        return "an object file";
    case mh_execute:
        return "an executable";
    case 7:
        return "the dynamic linker";
    case 9:
        return "a dynamic library stub";
    case 0xb:
        return "a kernel extension";
    default:
        return "file type " + std::to_string(type);
    }
}

std::string platform_name(std::uint32_t platform) {
    switch (platform) {
    case macho::platform_macos:
        return "macOS";
    case macho::platform_ios:
        return "iOS devices";
    case 3:
        return "tvOS devices";
    case 4:
        return "watchOS devices";
    case 6:
        return "Mac Catalyst";
    case macho::platform_ios_simulator:
        return "the iOS Simulator";
    case 8:
        return "the tvOS Simulator";
    case 9:
        return "the watchOS Simulator";
    case 11:
        return "visionOS devices";
    case 12:
        return "the visionOS Simulator";
    default:
        return "platform " + std::to_string(platform);
    }
}

// The platform a load command names, or 0 when it names none. Before LC_BUILD_VERSION, a
// simulator file was an Intel file with LC_VERSION_MIN_IPHONEOS.
std::uint32_t named_platform(std::uint32_t command, const unsigned char* body, std::uint32_t size,
                             std::int32_t cpu_type) {
    switch (command) {
    case lc_build_version:
        return size >= 12 ? le32(body + 8) : 0;
    case lc_version_min_macosx:
        return macho::platform_macos;
    case lc_version_min_iphoneos:
        return (cpu_type & ~cpu_arch_abi64) == 7 ? macho::platform_ios_simulator
                                                 : macho::platform_ios;
    case lc_version_min_tvos:
        return 3;
    case lc_version_min_watchos:
        return 4;
    default:
        return 0;
    }
}

// A thin file (or one slice of a fat file) at `base`, `length` bytes long.
std::string thin_problem(int descriptor, std::uint64_t base, std::uint64_t length,
                         const macho_target& target) {
    unsigned char header[32];
    if (length < 28 || !read_at(descriptor, base, header, 28)) {
        return "truncated: shorter than a Mach-O header";
    }
    const std::uint32_t magic = le32(header);
    if (magic == mh_cigam || magic == mh_cigam_64) {
        return "a Mach-O file of the other byte order";
    }
    const bool wide = magic == mh_magic_64;
    const std::uint64_t header_size = wide ? 32 : 28;
    const auto cpu_type = static_cast<std::int32_t>(le32(header + 4));
    if (cpu_type != target.cpu_type) {
        return "a Mach-O file for " + cpu_name(cpu_type) + ", not " + cpu_name(target.cpu_type);
    }
    const std::uint32_t file_type = le32(header + 12);
    if (file_type != mh_dylib && file_type != mh_bundle) {
        return "a Mach-O file that is not a dynamic library or bundle (" +
               file_type_name(file_type) + ")";
    }
    const std::uint32_t count = le32(header + 16);
    const std::uint32_t commands_size = le32(header + 20);
    if (header_size + commands_size > length) {
        return "truncated: its load commands run past the end of the file";
    }
    std::vector<unsigned char> commands(commands_size);
    if (!read_at(descriptor, base + header_size, commands.data(), commands.size())) {
        return "truncated: its load commands cannot be read";
    }
    std::uint32_t platform = 0;
    std::size_t at = 0;
    for (std::uint32_t i = 0; i < count; ++i) {
        if (at + 8 > commands.size()) {
            return "malformed: load command " + std::to_string(i) + " lies outside the commands";
        }
        const std::uint32_t command = le32(&commands[at]);
        const std::uint32_t command_size = le32(&commands[at + 4]);
        if (command_size < 8 || at + command_size > commands.size()) {
            return "malformed: load command " + std::to_string(i) + " has a bad size";
        }
        const unsigned char* body = &commands[at];
        if ((command == lc_segment_64 && command_size >= 72) ||
            (command == lc_segment && command_size >= 56)) {
            const std::uint64_t offset =
                command == lc_segment_64 ? le64(body + 40) : le32(body + 32);
            const std::uint64_t bytes =
                command == lc_segment_64 ? le64(body + 48) : le32(body + 36);
            if (offset > length || bytes > length - offset) {
                char name[17] = {};
                std::memcpy(name, body + 8, 16);
                return std::string("truncated: segment ") + name +
                       " runs past the end of the file (needs " + std::to_string(offset + bytes) +
                       " bytes, has " + std::to_string(length) + ")";
            }
        }
        if (platform == 0) {
            platform = named_platform(command, body, command_size, cpu_type);
        }
        at += command_size;
    }
    if (platform == 0) {
        return "a Mach-O file that names no platform (no LC_BUILD_VERSION), which dyld refuses "
               "for " +
               platform_name(target.platform);
    }
    if (platform != target.platform) {
        return "a Mach-O file built for " + platform_name(platform) + ", not " +
               platform_name(target.platform);
    }
    return "";
}

} // namespace

std::string cpu_name(std::int32_t cpu_type) {
    switch (cpu_type) {
    case macho::cpu_x86_64:
        return "x86_64";
    case macho::cpu_arm64:
        return "arm64";
    case 7:
        return "i386";
    case 12:
        return "arm";
    case 0x0200000c:
        return "arm64_32";
    case 18:
        return "ppc";
    default:
        return "cpu type " + std::to_string(cpu_type);
    }
}

std::string macho_problem(int descriptor, std::uint64_t size, const macho_target& target) {
    unsigned char start[8];
    if (size < 4 || !read_at(descriptor, 0, start, 4)) {
        return "not a Mach-O file";
    }
    const std::uint32_t big = be32(start);
    if (big == fat_magic || big == fat_magic_64) {
        const bool wide = big == fat_magic_64;
        if (size < 8 || !read_at(descriptor, 0, start, 8)) {
            return "truncated: shorter than a universal header";
        }
        const std::uint32_t count = be32(start + 4);
        if (count == 0 || count > fat_arch_limit) {
            return "not a Mach-O file";
        }
        const std::size_t entry = wide ? 32 : 20;
        std::vector<unsigned char> table(entry * count);
        if (8 + table.size() > size || !read_at(descriptor, 8, table.data(), table.size())) {
            return "truncated: its list of slices runs past the end of the file";
        }
        std::string others;
        for (std::uint32_t i = 0; i < count; ++i) {
            const unsigned char* arch = &table[entry * i];
            const auto cpu_type = static_cast<std::int32_t>(be32(arch));
            const std::uint64_t offset = wide ? be64(arch + 8) : be32(arch + 8);
            const std::uint64_t length = wide ? be64(arch + 16) : be32(arch + 12);
            if (cpu_type != target.cpu_type) {
                others += (others.empty() ? "" : ", ") + cpu_name(cpu_type);
                continue;
            }
            if (offset > size || length > size - offset) {
                return "truncated: its " + cpu_name(cpu_type) +
                       " slice runs past the end of the file";
            }
            return thin_problem(descriptor, offset, length, target);
        }
        return "a universal file with no " + cpu_name(target.cpu_type) + " slice (it has " +
               others + ")";
    }
    const std::uint32_t magic = le32(start);
    if (magic != mh_magic && magic != mh_magic_64 && magic != mh_cigam && magic != mh_cigam_64) {
        return "not a Mach-O file";
    }
    return thin_problem(descriptor, 0, size, target);
}

} // namespace quarrow::check
