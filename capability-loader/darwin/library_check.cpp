// quarrow-check on a Mac: the library files are for apps in the iOS Simulator, which run as
// processes of this Mac's processor on the simulator platform, so a Mach-O file is judged for
// exactly that (macho_file.cpp).
#include "../library_check.h"

#include "../macho_file.h"

#include <cstdint>
#include <mach-o/dyld.h>
#include <string>
#include <utility>
#include <vector>

namespace quarrow::check {

namespace {

constexpr macho_target simulator_process {
#if defined(__arm64__) || defined(__aarch64__)
    macho::cpu_arm64,
#else
    macho::cpu_x86_64,
#endif
        macho::platform_ios_simulator
};

std::string directory_of(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

} // namespace

std::string library_file_problem(int descriptor, std::uint64_t size) {
    return macho_problem(descriptor, size, simulator_process);
}

std::string library_link_problem(const std::string&, const std::string&) {
    // dyld links a simulator library only inside a simulator process; this macOS process
    // cannot try it (dlopen_preflight would refuse every simulator file for its platform), and
    // running it in a simulator would run the library's code.
    return "";
}

std::string expand_dlopen_path(const std::string& path, const std::string& origin,
                               const std::string& executable) {
    // dyld expands these prefixes in a path given to dlopen: @loader_path is the directory of
    // the object that calls dlopen (the loader library), @executable_path the app's.
    // @rpath stands for the caller's run paths, which this program cannot know; it is left as
    // written, and such a path is then reported missing.
    const std::pair<const char*, std::string> prefixes[] = {
        {"@loader_path/", origin + "/"}, {"@executable_path/", directory_of(executable) + "/"}};
    for (const auto& [prefix, value] : prefixes) {
        if (path.rfind(prefix, 0) == 0) {
            return value + path.substr(std::string(prefix).size());
        }
    }
    return path;
}

std::string program_directory() {
    std::uint32_t size = 0;
    _NSGetExecutablePath(nullptr, &size);
    std::vector<char> self(size + 1);
    if (_NSGetExecutablePath(self.data(), &size) != 0) {
        return "";
    }
    return directory_of(self.data());
}

} // namespace quarrow::check
