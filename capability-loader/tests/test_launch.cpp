// Starts a program the way the loader's tests need it: with the given environment changes
// (NAME=value sets, -NAME unsets; LD_PRELOAD among them) and standard error joined to standard
// output, so the loader's diagnostics reach the test on the same pipe as the host's answers.
//   quarrow_test_launch [NAME=value | -NAME]... -- program [argument]...
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

int main(int argc, char** argv) {
    int i = 1;
    for (; i < argc && std::strcmp(argv[i], "--") != 0; ++i) {
        const std::string change = argv[i];
        if (change[0] == '-') {
            ::unsetenv(change.c_str() + 1);
        } else if (const auto equals = change.find('='); equals != std::string::npos) {
            ::setenv(change.substr(0, equals).c_str(), change.c_str() + equals + 1, 1);
        }
    }
    if (i + 1 >= argc) {
        std::fprintf(stderr, "usage: %s [NAME=value | -NAME]... -- program [argument]...\n",
                     argv[0]);
        return 2;
    }
    ::dup2(STDOUT_FILENO, STDERR_FILENO);
    ::execv(argv[i + 1], argv + i + 1);
    std::perror("execv");
    return 127;
}
