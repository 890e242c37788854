// quarrow-check's platform layer: what the platform's dlopen makes of a library file. The
// configuration rules are the loader's own (linked in); how a library file is judged is the
// platform's, so each backend judges its own format: ELF on Linux (linux/library_check.cpp),
// Mach-O for the iOS Simulator on a Mac (darwin/library_check.cpp over macho_file.h). Exactly one
// is built into quarrow-check, chosen by the build, like the loader's system.h backends.
//
// quarrow-check is an ordinary program: these may allocate, throw std::bad_alloc and start
// processes.
#pragma once

#include <cstdint>
#include <string>

namespace quarrow::check {

// Why dlopen refuses the regular file open on `descriptor` (`size` bytes long) from what its
// headers say: another format, processor, word size or platform, not a library, a file cut short
// (headers, program headers or segments past its end). "" when the headers allow loading it.
std::string library_file_problem(int descriptor, std::uint64_t size);

// What the dynamic loader would still refuse when it links the library at `path`, a file that
// passed library_file_problem: a dependency not found, a symbol no loaded object defines. Found
// without running any of the library's code. `origin` is the loader library's directory. ""
// when nothing is found wrong, or where the platform cannot tell without running the library.
std::string library_link_problem(const std::string& path, const std::string& origin);

// `path` as the loader library's dlopen reads it, with the dynamic loader's tokens expanded:
// `origin` is the loader library's directory, `executable` the app's executable path.
std::string expand_dlopen_path(const std::string& path, const std::string& origin,
                               const std::string& executable);

// The directory this program lies in, where the build puts the loader library beside it; "" when
// it cannot be found.
std::string program_directory();

} // namespace quarrow::check
