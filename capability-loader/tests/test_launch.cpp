// Starts a program the way the loader's tests need it: with the given environment changes
// (NAME=value sets, -NAME unsets; LD_PRELOAD among them) and standard error joined to standard
// output, so the loader's diagnostics reach the test on the same pipe as the host's answers.
// --close-standard closes 0, 1 and 2 instead (a daemon's start); --block=N starts the program
// with signal N blocked.
//   quarrow_test_launch [NAME=value | -NAME | --close-standard | --block=N]... -- program [arg]...
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

int main(int argc, char** argv) {
    int i = 1;
    bool close_standard = false;
    sigset_t blocked;
    sigemptyset(&blocked);
    for (; i < argc && std::strcmp(argv[i], "--") != 0; ++i) {
        const std::string change = argv[i];
        if (change == "--close-standard") {
            close_standard = true;
        } else if (change.rfind("--block=", 0) == 0) {
            sigaddset(&blocked, std::atoi(change.c_str() + 8));
        } else if (change[0] == '-') {
            ::unsetenv(change.c_str() + 1);
        } else if (const auto equals = change.find('='); equals != std::string::npos) {
            ::setenv(change.substr(0, equals).c_str(), change.c_str() + equals + 1, 1);
        }
    }
    if (i + 1 >= argc) {
        std::fprintf(stderr,
                     "usage: %s [NAME=value | -NAME | --close-standard | --block=N]... -- "
                     "program [argument]...\n",
                     argv[0]);
        return 2;
    }
    // The mask survives exec: the program's main thread starts with it.
    sigprocmask(SIG_BLOCK, &blocked, nullptr);
    if (close_standard) {
        ::close(STDIN_FILENO);
        ::close(STDOUT_FILENO);
        ::close(STDERR_FILENO);
    } else {
        ::dup2(STDOUT_FILENO, STDERR_FILENO);
    }
    ::execv(argv[i + 1], argv + i + 1);
    std::perror("execv");
    return 127;
}
