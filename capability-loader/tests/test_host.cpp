// A small C++ app for the loader's tests and benchmarks. With the argument "exit" it ends at once
// (start-up measurements). With "getenv-race <threads> <name>" it reads the environment with
// getenv on `threads` threads (0: on the main thread alone) from the start of main until <name>
// is set, then 50 ms more, and ends with status 0, or 3 when <name> did not appear within 20 s.
// With "daemon <directory>" (started with 0-2 closed) it waits for <directory>/go, puts
// /dev/null on 0-2 as daemons do, creates <directory>/ready and waits for <directory>/done
// (each wait at most 60 s, else status 4).
// With "await-load <library>" it waits until the loader has opened <library> (dlopen with
// RTLD_NOLOAD finds it) and ends with status 0, or 3 when that has not happened within 5 s.
// Otherwise it prints "ready" and serves commands on standard input, one per line, answering
// each on standard output:
//   startup <library>   opens the library and calls its fixture_request_startup -> "returned"
//   getenv <name>       -> "env <name>=<value>" or "env <name> unset"
//   setenv <name> <value> sets it with setenv -> "set"
// It ends with status 0 at the end of its input.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <iostream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

void say(const std::string& line) {
    const std::string text = line + "\n";
    [[maybe_unused]] const ssize_t written = ::write(STDOUT_FILENO, text.data(), text.size());
}

// Reads the environment as fast as it can until `name` has been set for 50 ms.
int getenv_race(int threads, const char* name) {
    using clock = std::chrono::steady_clock;
    std::atomic<bool> stop{false};
    auto read = [&] {
        while (!stop.load(std::memory_order_relaxed)) {
            // An absent name walks the whole array, every entry of it.
            [[maybe_unused]] volatile const char* absent = std::getenv("QUARROW_TEST_ABSENT");
        }
    };
    std::vector<std::thread> readers;
    for (int i = 0; i < threads; ++i) {
        readers.emplace_back(read);
    }
    const auto deadline = clock::now() + std::chrono::seconds(20);
    clock::time_point seen{};
    bool appeared = false;
    while (clock::now() < deadline) {
        [[maybe_unused]] volatile const char* absent = std::getenv("QUARROW_TEST_ABSENT");
        if (!appeared && std::getenv(name) != nullptr) {
            appeared = true;
            seen = clock::now();
        }
        if (appeared && clock::now() - seen > std::chrono::milliseconds(50)) {
            break;
        }
    }
    stop = true;
    for (auto& reader : readers) {
        reader.join();
    }
    return appeared ? 0 : 3;
}

bool exists(const std::string& path) {
    struct stat status;
    return ::stat(path.c_str(), &status) == 0;
}

bool await_file(const std::string& path) {
    for (int i = 0; i < 6000; ++i) {
        if (exists(path)) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

int daemon_like(const std::string& directory) {
    if (!await_file(directory + "/go")) {
        return 4;
    }
    const int null = ::open("/dev/null", O_RDWR);
    for (int fd = 0; fd <= 2; ++fd) {
        if (null != fd) {
            ::dup2(null, fd);
        }
    }
    if (null > 2) {
        ::close(null);
    }
    const int ready = ::open((directory + "/ready").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (ready < 0) {
        return 4;
    }
    ::close(ready);
    return await_file(directory + "/done") ? 0 : 4;
}

} // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "exit") == 0) {
        return 0;
    }
    if (argc > 3 && std::strcmp(argv[1], "getenv-race") == 0) {
        return getenv_race(std::atoi(argv[2]), argv[3]);
    }
    if (argc > 2 && std::strcmp(argv[1], "await-load") == 0) {
        for (int i = 0; i < 50000; ++i) {
            if (::dlopen(argv[2], RTLD_NOW | RTLD_NOLOAD) != nullptr) {
                return 0;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
        return 3;
    }
    if (argc > 2 && std::strcmp(argv[1], "daemon") == 0) {
        return daemon_like(argv[2]);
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
        } else if (line.rfind("setenv ", 0) == 0) {
            const std::string rest = line.substr(7);
            const auto space = rest.find(' ');
            ::setenv(rest.substr(0, space).c_str(),
                     space == std::string::npos ? "" : rest.c_str() + space + 1, 1);
            say("set");
        } else {
            say("unknown command");
        }
    }
    return 0;
}
