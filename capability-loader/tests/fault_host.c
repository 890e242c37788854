/* Small C hosts that do to the loader what real programs do to the libraries preloaded into them:
 * change the environment from several threads, close every descriptor, block signals and wait
 * for them, fork, dlclose, end the main thread with pthread_exit. One mode per program:
 *
 *   env-writers <threads> <rounds> <mode>
 *       From the first instruction of main, <threads> threads each set 16 variables of their own
 *       with setenv, one with putenv and add and remove one more with setenv and unsetenv, per
 *       round. Mode 1: one of them calls clearenv every round instead. Mode 2: only the values
 *       of variables that exist are changed after the first round, so that the array never
 *       grows or shrinks under a reader (a capability's initialiser reading its variables).
 *       With <threads> 0 the main thread alone does the rounds and checks after each one that
 *       every value it set is there and the removed one is gone (with several writers the C
 *       library's own unsetenv shifts entries under a reader, so nothing is checked then).
 *       Prints "lost <n>", the values found missing or changed, and ends with 0.
 *   fds <directory>
 *       Waits for <directory>/go, closes every descriptor above 2, makes a pipe (which takes the
 *       lowest numbers, the ones the loader's descriptors had), writes 144 bytes into it and
 *       prints "piped"; waits for <directory>/read, reads what arrived, closes the writing end,
 *       waits 300 ms and checks that the reading end is still open. Prints
 *       "received <n> <open|closed>", then waits for <directory>/done.
 *   sigwait
 *       Blocks SIGTERM on the main thread (after the loader started), prints "ready" and waits
 *       for SIGTERM with sigwait; prints "clean" and ends with 0 when it comes.
 *   daemon <directory> <microseconds>
 *       daemon(3) after <microseconds> (0: at once, before the loader's first pass); the child
 *       writes its process id into <directory>/pid and waits for <directory>/done.
 *   prefork <directory> <children>
 *       Waits for <directory>/go, forks <children> children; each process waits for
 *       <directory>/done, the parent then for its children.
 *   dlclose <library>
 *       dlopen and dlclose of the library, then 500 ms of life; prints "survived".
 *   pthread-exit
 *       Prints "ready" and ends its main thread with pthread_exit after 200 ms.
 *   close-range <microseconds> <data file>
 *       A daemon's start: after <microseconds>, close_range(3, ~0) and 8 descriptors of its own
 *       on <data file> (which takes the numbers the loader's would have had); for 400 ms checks
 *       every 2 ms that each is still open, on that file, at offset 0. Prints "harmed <n>".
 *   close-loop <milliseconds> <data file>
 *       For <milliseconds>: close_range(3, ~0), open <data file> 4 times, check each as above,
 *       close them, again, as fast as it can. Prints "harmed <n>".
 *   fork-slow <directory> <milliseconds>
 *       Forks after <milliseconds>; the child writes <directory>/pid as daemon does; both wait
 *       for <directory>/done, the parent then for the child.
 *   thread-dlopen <library> <milliseconds>
 *       A thread opens <library> with dlopen and ends after <milliseconds>; the main thread ends
 *       with pthread_exit after 100 ms. Prints "opened" (or "cannot open", status 8).
 *   exit-on <directory>
 *       Calls exit(0) once <directory>/started exists.
 *   hold <directory>
 *       Prints "ready" and waits for <directory>/done.
 *   sandbox <system call> <eperm|kill> <program> [argument]...
 *       Runs <program> under a seccomp filter that refuses <system call> with EPERM or kills
 *       the process for it (status 77 when built without libseccomp).
 *   nproc <program> [argument]...
 *       Runs <program> as user 65534 when root (RLIMIT_NPROC does not bind root) with
 *       RLIMIT_NPROC 1, so that it can start no thread.
 *   startup-churn <library> <calls>
 *       Opens a fixture capability library and asks for its startup callback <calls> times,
 *       setting A=host before each call, so that every call changes the environment. Prints
 *       "rss <kB before> <kB after>".
 * Every wait for a file gives up after 60 s with status 4. */
#define _GNU_SOURCE
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#ifdef FAULT_HOST_SECCOMP
#include <seccomp.h>
#endif

static void say(const char* text) {
    char line[256];
    const int length = snprintf(line, sizeof line, "%s\n", text);
    if (write(STDOUT_FILENO, line, (size_t)length) < 0) {
        /* nobody reads */
    }
}

static void sleep_ms(long ms) {
    struct timespec pause = {ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
    }
}

static int await_file(const char* directory, const char* name) {
    char path[4096];
    snprintf(path, sizeof path, "%s/%s", directory, name);
    for (int i = 0; i < 6000; ++i) {
        struct stat status;
        if (stat(path, &status) == 0) {
            return 1;
        }
        sleep_ms(10);
    }
    return 0;
}

/* daemon: the process id, written whole (renamed into place) */

static int write_pid(const char* directory) {
    char staging[4096], path[4096], text[32];
    snprintf(staging, sizeof staging, "%s/pid.staging", directory);
    snprintf(path, sizeof path, "%s/pid", directory);
    const int length = snprintf(text, sizeof text, "%ld\n", (long)getpid());
    const int fd = open(staging, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        return 0;
    }
    const int written = write(fd, text, (size_t)length) == length;
    close(fd);
    return written && rename(staging, path) == 0;
}

/* env-writers */

static int rounds;
static int clearing;
static int checking;
static int in_place;
static long lost_total;
enum { max_rounds = 4000 };
static char* put_strings[64][max_rounds];
static pthread_mutex_t lost_lock = PTHREAD_MUTEX_INITIALIZER;

static void* write_environment(void* argument) {
    const int thread = (int)(long)argument;
    long lost = 0;
    char name[64], value[64];
    for (int round = 0; round < rounds; ++round) {
        if (clearing && thread == 0) {
            clearenv();
            continue;
        }
        snprintf(value, sizeof value, "%d-%d", thread, round);
        for (int i = 0; i < 16; ++i) {
            snprintf(name, sizeof name, "HOST_%d_%d", thread, i);
            setenv(name, value, 1);
        }
        /* putenv keeps the string itself: one per round, never freed, and kept reachable
           (for leak checkers) once the environment no longer holds it. */
        char* entry = malloc(128);
        if (entry != NULL) {
            snprintf(entry, 128, "HOSTPUT_%d=%s", thread, value);
            putenv(entry);
            if (thread < 64 && round < max_rounds) {
                put_strings[thread][round] = entry;
            }
        }
        snprintf(name, sizeof name, "HOSTGONE_%d", thread);
        if (!in_place || round == 0) {
            setenv(name, value, 1);
            unsetenv(name);
        }
        if (!checking) {
            continue;
        }
        for (int i = 0; i < 16; ++i) {
            snprintf(name, sizeof name, "HOST_%d_%d", thread, i);
            const char* seen = getenv(name);
            lost += seen == NULL || strcmp(seen, value) != 0;
        }
        snprintf(name, sizeof name, "HOSTPUT_%d", thread);
        const char* put = getenv(name);
        lost += put == NULL || strcmp(put, value) != 0;
        snprintf(name, sizeof name, "HOSTGONE_%d", thread);
        lost += getenv(name) != NULL;
    }
    pthread_mutex_lock(&lost_lock);
    lost_total += lost;
    pthread_mutex_unlock(&lost_lock);
    return NULL;
}

static int env_writers(int threads, int round_count, int mode) {
    rounds = round_count;
    clearing = mode == 1;
    in_place = mode == 2;
    checking = threads == 0 && !clearing;
    if (threads == 0) {
        write_environment((void*)0L);
    } else {
        pthread_t workers[64];
        if (threads > 64) {
            threads = 64;
        }
        for (int i = 0; i < threads; ++i) {
            pthread_create(&workers[i], NULL, write_environment, (void*)(long)i);
        }
        for (int i = 0; i < threads; ++i) {
            pthread_join(workers[i], NULL);
        }
    }
    char line[64];
    snprintf(line, sizeof line, "lost %ld", lost_total);
    say(line);
    return 0;
}

/* fds */

static int close_above_standard(void) {
    /* What closefrom(3) does, in the way a program without it does it. */
    DIR* listing = opendir("/proc/self/fd");
    if (listing == NULL) {
        return 0;
    }
    int numbers[4096];
    int count = 0;
    const int own = dirfd(listing);
    struct dirent* entry;
    while ((entry = readdir(listing)) != NULL && count < 4096) {
        const int fd = atoi(entry->d_name);
        if (entry->d_name[0] != '.' && fd > 2 && fd != own) {
            numbers[count++] = fd;
        }
    }
    closedir(listing);
    for (int i = 0; i < count; ++i) {
        close(numbers[i]);
    }
    return 1;
}

static int fds(const char* directory) {
    if (!await_file(directory, "go") || !close_above_standard()) {
        return 4;
    }
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) {
        return 5;
    }
    fcntl(pipe_fds[0], F_SETFL, O_NONBLOCK);
    char bytes[144];
    memset(bytes, 'h', sizeof bytes);
    if (write(pipe_fds[1], bytes, sizeof bytes) != (ssize_t)sizeof bytes) {
        return 5;
    }
    say("piped");
    if (!await_file(directory, "read")) {
        return 4;
    }
    char got[512];
    const ssize_t received = read(pipe_fds[0], got, sizeof got);
    close(pipe_fds[1]);
    sleep_ms(300);
    const int open = fcntl(pipe_fds[0], F_GETFD) >= 0;
    char line[64];
    snprintf(line, sizeof line, "received %ld %s", (long)(received < 0 ? 0 : received),
             open ? "open" : "closed");
    say(line);
    return await_file(directory, "done") ? 0 : 4;
}

/* sigwait */

static int sigwait_server(void) {
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &term, NULL);
    say("ready");
    int signal_number = 0;
    if (sigwait(&term, &signal_number) != 0 || signal_number != SIGTERM) {
        return 6;
    }
    say("clean");
    return 0;
}

/* prefork */

static int prefork(const char* directory, int children) {
    if (!await_file(directory, "go")) {
        return 4;
    }
    pid_t pids[16];
    int made = 0;
    for (int i = 0; i < children && i < 16; ++i) {
        const pid_t pid = fork();
        if (pid == 0) {
            _exit(await_file(directory, "done") ? 0 : 4);
        }
        if (pid > 0) {
            pids[made++] = pid;
        }
    }
    say("forked");
    int status = await_file(directory, "done") ? 0 : 4;
    for (int i = 0; i < made; ++i) {
        int child = 0;
        while (waitpid(pids[i], &child, 0) < 0 && errno == EINTR) {
        }
        if (!WIFEXITED(child) || WEXITSTATUS(child) != 0) {
            status = 7;
        }
    }
    return status;
}

/* startup-churn */

static long resident_kilobytes(void) {
    FILE* status = fopen("/proc/self/status", "r");
    if (status == NULL) {
        return -1;
    }
    char line[256];
    long kilobytes = -1;
    while (fgets(line, sizeof line, status) != NULL) {
        if (strncmp(line, "VmRSS:", 6) == 0) {
            kilobytes = atol(line + 6);
        }
    }
    fclose(status);
    return kilobytes;
}

static int startup_churn(const char* library, int calls) {
    void* handle = dlopen(library, RTLD_NOW | RTLD_LOCAL);
    void (*request)(void) = handle ? (void (*)(void))dlsym(handle, "fixture_request_startup") : 0;
    if (request == NULL) {
        return 8;
    }
    /* A first round lets the allocator and the C library reach their steady sizes. */
    for (int i = 0; i < 200; ++i) {
        setenv("A", "host", 1);
        request();
    }
    const long before = resident_kilobytes();
    for (int i = 0; i < calls; ++i) {
        setenv("A", "host", 1);
        request();
    }
    char line[64];
    snprintf(line, sizeof line, "rss %ld %ld", before, resident_kilobytes());
    say(line);
    return 0;
}

/* close-range, close-loop */

static int own_inode(int fd, ino_t inode) {
    struct stat status;
    return fcntl(fd, F_GETFD) >= 0 && fstat(fd, &status) == 0 && status.st_ino == inode &&
           lseek(fd, 0, SEEK_CUR) == 0;
}

static long close_range_start(long microseconds, const char* data) {
    struct stat status;
    if (stat(data, &status) != 0) {
        return -1;
    }
    struct timespec pause = {0, microseconds * 1000L};
    while (microseconds > 0 && nanosleep(&pause, &pause) != 0 && errno == EINTR) {
    }
    syscall(SYS_close_range, 3u, ~0u, 0u);
    int fds[8];
    for (int i = 0; i < 8; ++i) {
        fds[i] = open(data, O_RDONLY | O_CLOEXEC);
    }
    long harmed = 0;
    for (int round = 0; round < 200; ++round) {
        for (int i = 0; i < 8; ++i) {
            harmed += !own_inode(fds[i], status.st_ino);
        }
        sleep_ms(2);
    }
    return harmed;
}

static long close_loop(long milliseconds, const char* data) {
    struct stat status;
    if (stat(data, &status) != 0) {
        return -1;
    }
    struct timespec start, now;
    clock_gettime(CLOCK_MONOTONIC, &start);
    long harmed = 0;
    for (;;) {
        clock_gettime(CLOCK_MONOTONIC, &now);
        if ((now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000 >
            milliseconds) {
            break;
        }
        syscall(SYS_close_range, 3u, ~0u, 0u);
        int fds[4];
        for (int i = 0; i < 4; ++i) {
            fds[i] = open(data, O_RDONLY | O_CLOEXEC);
        }
        sched_yield();
        for (int i = 0; i < 4; ++i) {
            harmed += !own_inode(fds[i], status.st_ino);
            close(fds[i]);
        }
    }
    return harmed;
}

static int say_harmed(long harmed) {
    if (harmed < 0) {
        return 5;
    }
    char line[64];
    snprintf(line, sizeof line, "harmed %ld", harmed);
    say(line);
    return 0;
}

/* fork-slow */

static int fork_slow(const char* directory, long milliseconds) {
    sleep_ms(milliseconds);
    const pid_t child = fork();
    if (child < 0) {
        return 9;
    }
    if (child == 0) {
        _exit(write_pid(directory) && await_file(directory, "done") ? 0 : 4);
    }
    int status = await_file(directory, "done") ? 0 : 4;
    int ended = 0;
    while (waitpid(child, &ended, 0) < 0 && errno == EINTR) {
    }
    return status == 0 && WIFEXITED(ended) && WEXITSTATUS(ended) == 0 ? 0 : 7;
}

/* thread-dlopen */

static const char* opened_library;
static long thread_life_ms;

static void* open_and_linger(void* unused) {
    (void)unused;
    say(dlopen(opened_library, RTLD_NOW | RTLD_LOCAL) != NULL ? "opened" : "cannot open");
    sleep_ms(thread_life_ms);
    return NULL;
}

static int thread_dlopen(const char* library, long milliseconds) {
    opened_library = library;
    thread_life_ms = milliseconds;
    pthread_t thread;
    if (pthread_create(&thread, NULL, open_and_linger, NULL) != 0) {
        return 8;
    }
    sleep_ms(100);
    pthread_exit(NULL);
}

/* sandbox, nproc */

static int sandboxed(const char* call, const char* action, char** program) {
#ifdef FAULT_HOST_SECCOMP
    const int number = seccomp_syscall_resolve_name(call);
    scmp_filter_ctx filter = seccomp_init(SCMP_ACT_ALLOW);
    if (number == __NR_SCMP_ERROR || filter == NULL ||
        seccomp_rule_add(filter,
                         strcmp(action, "kill") == 0 ? SCMP_ACT_KILL_PROCESS : SCMP_ACT_ERRNO(EPERM),
                         number, 0) != 0 ||
        seccomp_load(filter) != 0) {
        return 10;
    }
    execv(program[0], program);
    return 11;
#else
    (void)call;
    (void)action;
    (void)program;
    return 77;
#endif
}

static int without_threads(char** program) {
    if (getuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) {
        return 12;
    }
    const struct rlimit one = {1, 1};
    if (setrlimit(RLIMIT_NPROC, &one) != 0) {
        return 12;
    }
    execv(program[0], program);
    return 11;
}

int main(int argc, char** argv) {
    if (argc > 3 && strcmp(argv[1], "close-range") == 0) {
        return say_harmed(close_range_start(atol(argv[2]), argv[3]));
    }
    if (argc > 3 && strcmp(argv[1], "close-loop") == 0) {
        return say_harmed(close_loop(atol(argv[2]), argv[3]));
    }
    if (argc > 3 && strcmp(argv[1], "fork-slow") == 0) {
        return fork_slow(argv[2], atol(argv[3]));
    }
    if (argc > 3 && strcmp(argv[1], "thread-dlopen") == 0) {
        return thread_dlopen(argv[2], atol(argv[3]));
    }
    if (argc > 2 && strcmp(argv[1], "exit-on") == 0) {
        if (!await_file(argv[2], "started")) {
            return 4;
        }
        exit(0);
    }
    if (argc > 2 && strcmp(argv[1], "hold") == 0) {
        say("ready");
        return await_file(argv[2], "done") ? 0 : 4;
    }
    if (argc > 4 && strcmp(argv[1], "sandbox") == 0) {
        return sandboxed(argv[2], argv[3], argv + 4);
    }
    if (argc > 2 && strcmp(argv[1], "nproc") == 0) {
        return without_threads(argv + 2);
    }
    if (argc > 4 && strcmp(argv[1], "env-writers") == 0) {
        return env_writers(atoi(argv[2]), atoi(argv[3]), atoi(argv[4]));
    }
    if (argc > 2 && strcmp(argv[1], "fds") == 0) {
        return fds(argv[2]);
    }
    if (argc > 1 && strcmp(argv[1], "sigwait") == 0) {
        return sigwait_server();
    }
    if (argc > 3 && strcmp(argv[1], "daemon") == 0) {
        const long delay = atol(argv[3]);
        if (delay > 0) {
            struct timespec pause = {delay / 1000000, (delay % 1000000) * 1000L};
            while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
            }
        }
        if (daemon(1, 1) != 0) {
            return 9;
        }
        return write_pid(argv[2]) && await_file(argv[2], "done") ? 0 : 4;
    }
    if (argc > 3 && strcmp(argv[1], "prefork") == 0) {
        return prefork(argv[2], atoi(argv[3]));
    }
    if (argc > 2 && strcmp(argv[1], "dlclose") == 0) {
        void* handle = dlopen(argv[2], RTLD_NOW | RTLD_LOCAL);
        if (handle == NULL) {
            return 8;
        }
        dlclose(handle);
        sleep_ms(500);
        say("survived");
        return 0;
    }
    if (argc > 1 && strcmp(argv[1], "pthread-exit") == 0) {
        say("ready");
        sleep_ms(200);
        pthread_exit(NULL);
    }
    if (argc > 3 && strcmp(argv[1], "startup-churn") == 0) {
        return startup_churn(argv[2], atoi(argv[3]));
    }
    fprintf(stderr, "usage: %s MODE [ARGUMENT]...\n", argv[0]);
    return 2;
}
