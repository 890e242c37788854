// Reading a Mach-O file's headers as dyld judges a library given to dlopen: the magic number,
// the processor, the file type, the slice of a universal (fat) file and the platform the file was
// built for. Written from Apple's documented file format with constants of its own, so that it
// builds and is tested on any system; quarrow-check's Darwin backend calls it for this Mac.
#pragma once

#include <cstdint>
#include <string>

namespace quarrow::check {

// The values dyld compares a file with: the processor type of the process (CPU_TYPE_*) and the
// platform it runs as (PLATFORM_* of LC_BUILD_VERSION).
namespace macho {
inline constexpr std::int32_t cpu_x86_64 = 0x01000007;
inline constexpr std::int32_t cpu_arm64 = 0x0100000c;
inline constexpr std::uint32_t platform_macos = 1;
inline constexpr std::uint32_t platform_ios = 2;
inline constexpr std::uint32_t platform_ios_simulator = 7;
} // namespace macho

struct macho_target {
    std::int32_t cpu_type;
    std::uint32_t platform;
};

// Why dyld refuses the Mach-O file open on `descriptor` (`size` bytes long) for a process of
// `target`, or "" when it may load it: not a Mach-O file, another byte order or processor, no
// slice for the processor in a universal file, a file type other than a dynamic library or
// bundle, another platform, no platform named at all, or headers, load commands, a slice or a
// segment that run past the end of the file (a file still being written). Reads with pread;
// the descriptor's offset is left alone.
std::string macho_problem(int descriptor, std::uint64_t size, const macho_target& target);

// A processor type's name as Apple's tools write it ("arm64", "x86_64"), or its number.
std::string cpu_name(std::int32_t cpu_type);

} // namespace quarrow::check
