// The Mach-O reader of quarrow-check's Darwin backend, against small files written here: headers
// and load commands as Apple's file format lays them out, no SDK needed.
#include "macho_file.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

using namespace quarrow::check;

void put32(std::string& out, std::uint32_t value, bool big = false) {
    for (int i = 0; i < 4; ++i) {
        out += static_cast<char>(big ? value >> (24 - 8 * i) : value >> (8 * i));
    }
}
void put64(std::string& out, std::uint64_t value, bool big = false) {
    if (big) {
        put32(out, static_cast<std::uint32_t>(value >> 32), true);
        put32(out, static_cast<std::uint32_t>(value), true);
    } else {
        put32(out, static_cast<std::uint32_t>(value));
        put32(out, static_cast<std::uint32_t>(value >> 32));
    }
}

// LC_BUILD_VERSION with no tools.
std::string build_version(std::uint32_t platform) {
    std::string command;
    put32(command, 0x32), put32(command, 24), put32(command, platform);
    put32(command, 0x000f0000), put32(command, 0x00110000), put32(command, 0);
    return command;
}
// LC_VERSION_MIN_IPHONEOS, how simulator files were marked before LC_BUILD_VERSION.
std::string version_min_iphoneos() {
    std::string command;
    put32(command, 0x25), put32(command, 16), put32(command, 0x00090000), put32(command, 0);
    return command;
}
// LC_SEGMENT_64 with no sections.
std::string segment(const char* name, std::uint64_t offset, std::uint64_t size) {
    std::string command;
    put32(command, 0x19), put32(command, 72);
    std::string padded(name);
    padded.resize(16, '\0');
    command += padded;
    put64(command, 0), put64(command, size), put64(command, offset), put64(command, size);
    put32(command, 5), put32(command, 5), put32(command, 0), put32(command, 0);
    return command;
}

constexpr std::uint32_t dylib = 6;
constexpr std::uint32_t bundle = 8;
constexpr std::uint32_t executable = 2;
constexpr std::uint32_t magic_64 = 0xfeedfacf;

// A thin 64-bit file: header, load commands, then `body` bytes of segment data.
std::string thin(std::int32_t cpu, std::uint32_t type, const std::vector<std::string>& commands,
                 std::size_t body = 64, std::uint32_t magic = magic_64) {
    std::string all;
    for (const auto& command : commands) {
        all += command;
    }
    std::string out;
    put32(out, magic), put32(out, static_cast<std::uint32_t>(cpu)), put32(out, 0);
    put32(out, type), put32(out, static_cast<std::uint32_t>(commands.size()));
    put32(out, static_cast<std::uint32_t>(all.size())), put32(out, 0), put32(out, 0);
    return out + all + std::string(body, '\xc3');
}

// A library for the simulator whose segment covers its whole file.
std::string simulator_library(std::int32_t cpu,
                              std::uint32_t platform = macho::platform_ios_simulator,
                              std::uint32_t type = dylib) {
    const std::size_t commands = 24 + 72;
    return thin(cpu, type, {build_version(platform), segment("__TEXT", 0, 32 + commands + 64)});
}

// A universal file: big-endian header and slice table, each slice at a 4096-byte boundary.
std::string fat(const std::vector<std::pair<std::int32_t, std::string>>& slices, bool wide = false,
                std::uint64_t claimed_extra = 0) {
    std::string head;
    put32(head, wide ? 0xcafebabf : 0xcafebabe, true);
    put32(head, static_cast<std::uint32_t>(slices.size()), true);
    std::string data;
    std::uint64_t offset = 4096;
    for (const auto& [cpu, slice] : slices) {
        put32(head, static_cast<std::uint32_t>(cpu), true), put32(head, 0, true);
        if (wide) {
            put64(head, offset, true), put64(head, slice.size() + claimed_extra, true);
            put32(head, 12, true), put32(head, 0, true);
        } else {
            put32(head, static_cast<std::uint32_t>(offset), true);
            put32(head, static_cast<std::uint32_t>(slice.size() + claimed_extra), true);
            put32(head, 12, true);
        }
        data.resize(offset - 4096, '\0');
        data += slice;
        offset = 4096 + (data.size() + 4095) / 4096 * 4096;
    }
    head.resize(4096, '\0');
    return head + data;
}

std::string judged(const std::string& bytes, const macho_target& target) {
    char name[] = "/tmp/quarrow-macho-XXXXXX";
    const int descriptor = ::mkstemp(name);
    EXPECT_GE(descriptor, 0);
    ::unlink(name);
    EXPECT_EQ(::write(descriptor, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    const std::string problem = macho_problem(descriptor, bytes.size(), target);
    ::close(descriptor);
    return problem;
}

TEST(MachO, FilesAsDyldJudgesThemForASimulatorProcess) {
    const macho_target arm{macho::cpu_arm64, macho::platform_ios_simulator};
    const macho_target intel{macho::cpu_x86_64, macho::platform_ios_simulator};
    const std::string arm_library = simulator_library(macho::cpu_arm64);
    const std::string intel_library = simulator_library(macho::cpu_x86_64);
    const std::string cut = arm_library.substr(0, arm_library.size() - 10);
    std::string big_endian = arm_library;
    std::swap(big_endian[0], big_endian[3]), std::swap(big_endian[1], big_endian[2]);
    const struct {
        const char* name;
        std::string bytes;
        macho_target target;
        std::string problem; // "" when dyld may load it
    } cases[] = {
        {"thin dylib", arm_library, arm, ""},
        {"thin bundle", simulator_library(macho::cpu_arm64, macho::platform_ios_simulator, bundle),
         arm, ""},
        {"older Intel simulator file", thin(macho::cpu_x86_64, dylib, {version_min_iphoneos()}),
         intel, ""},
        {"fat, the matching slice second",
         fat({{macho::cpu_x86_64, intel_library}, {macho::cpu_arm64, arm_library}}), arm, ""},
        {"fat with 64-bit offsets", fat({{macho::cpu_arm64, arm_library}}, true), arm, ""},
        {"wrong processor", intel_library, arm, "a Mach-O file for x86_64, not arm64"},
        {"fat without the processor", fat({{macho::cpu_x86_64, intel_library}, {7, intel_library}}),
         arm, "a universal file with no arm64 slice (it has x86_64, i386)"},
        {"an executable", simulator_library(macho::cpu_arm64, 7, executable), arm,
         "a Mach-O file that is not a dynamic library or bundle (an executable)"},
        {"built for macOS", simulator_library(macho::cpu_arm64, macho::platform_macos), arm,
         "a Mach-O file built for macOS, not the iOS Simulator"},
        {"built for iOS devices", simulator_library(macho::cpu_arm64, macho::platform_ios), arm,
         "a Mach-O file built for iOS devices, not the iOS Simulator"},
        {"device file of the older kind", thin(macho::cpu_arm64, dylib, {version_min_iphoneos()}),
         arm, "a Mach-O file built for iOS devices, not the iOS Simulator"},
        {"no platform", thin(macho::cpu_arm64, dylib, {}), arm,
         "a Mach-O file that names no platform (no LC_BUILD_VERSION), which dyld refuses for "
         "the iOS Simulator"},
        {"other byte order", big_endian, arm, "a Mach-O file of the other byte order"},
        {"text", "not a library at all", arm, "not a Mach-O file"},
        {"ELF",
         "\x7f"
         "ELF\x02\x01\x01",
         arm, "not a Mach-O file"},
        {"empty", "", arm, "not a Mach-O file"},
        {"header cut short", arm_library.substr(0, 20), arm,
         "truncated: shorter than a Mach-O header"},
        {"load commands cut short", arm_library.substr(0, 60), arm,
         "truncated: its load commands run past the end of the file"},
        {"segment cut short (still being copied)", cut, arm,
         "truncated: segment __TEXT runs past the end of the file (needs 192 bytes, has 182)"},
        {"slice cut short", fat({{macho::cpu_arm64, arm_library}}, false, 100), arm,
         "truncated: its arm64 slice runs past the end of the file"},
        {"slice list cut short", fat({{macho::cpu_arm64, arm_library}}).substr(0, 12), arm,
         "truncated: its list of slices runs past the end of the file"},
        {"bad load command size",
         thin(macho::cpu_arm64, dylib, {std::string("\x32\0\0\0\x04\0\0\0", 8)}), arm,
         "malformed: load command 0 has a bad size"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(judged(c.bytes, c.target), c.problem) << c.name;
    }
}

} // namespace
