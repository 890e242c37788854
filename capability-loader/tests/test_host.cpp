// A small C++ app for the loader's tests and benchmarks. With the argument "exit" it ends at once
// (start-up measurements). Otherwise it prints "ready" and serves commands on standard input,
// one per line, answering each on standard output:
//   startup <library>   opens the library and calls its fixture_request_startup -> "returned"
//   getenv <name>       -> "env <name>=<value>" or "env <name> unset"
// It ends with status 0 at the end of its input.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <iostream>
#include <string>
#include <unistd.h>

namespace {

void say(const std::string& line) {
    const std::string text = line + "\n";
    [[maybe_unused]] const ssize_t written = ::write(STDOUT_FILENO, text.data(), text.size());
}

} // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "exit") == 0) {
        return 0;
    }
    say("ready");
    std::string line;
    while (std::getline(std::cin, line)) {
        if (line.rfind("startup ", 0) == 0) {
            void* library = ::dlopen(line.c_str() + 8, RTLD_NOW | RTLD_LOCAL);
            auto* request =
                library ? reinterpret_cast<void (*)()>(::dlsym(library, "fixture_request_startup"))
                        : nullptr;
            if (request == nullptr) {
                say("cannot open " + line.substr(8));
                continue;
            }
            request();
            say("returned");
        } else if (line.rfind("getenv ", 0) == 0) {
            const std::string name = line.substr(7);
            const char* value = std::getenv(name.c_str());
            say(value ? "env " + name + "=" + value : "env " + name + " unset");
        } else {
            say("unknown command");
        }
    }
    return 0;
}
