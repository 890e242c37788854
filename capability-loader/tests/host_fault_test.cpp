// The real library in hosts that do what real programs do to the libraries preloaded into them:
// environment changes from several threads, descriptors closed and their numbers reused, signals
// blocked and waited for, fork and daemon(3), dlclose, pthread_exit from main, a configuration
// directory removed and made again, a busy directory. The hosts are the small C programs of
// fault_host.c.
#include "child_process.h"
#include "container.h"
#include "host.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using container::Container;
using loader_test::eventually;
using loader_test::Host;
namespace fs = std::filesystem;

const std::string fault_host = QUARROW_FAULT_HOST;
const std::string fixture_a = QUARROW_FIXTURE_A;
const std::string fixture_b = QUARROW_FIXTURE_B;
const std::string fixture_c = QUARROW_FIXTURE_C;
const std::string fixture_s = QUARROW_FIXTURE_S;
const std::string fixture_worker = QUARROW_FIXTURE_WORKER;

std::string line(const std::string& scope, const std::string& path, const std::string& env = "",
                 const std::string& delay = "") {
    return scope + "\t" + path + "\t" + env + "\t" + delay + "\n";
}

// The fault host, copied into the container's bundle so that it runs as an app.
fs::path install_host(const Container& c) {
    const fs::path host = c.bundle_host.parent_path() / "FaultHost";
    if (!fs::exists(host)) {
        fs::copy_file(fault_host, host);
    }
    return host;
}

// The "pid=" field of a record line.
std::string record_pid(const std::string& record) {
    const auto at = record.find(" pid=");
    return at == std::string::npos ? "" : record.substr(at + 5);
}

// Threads of process `pid` whose name begins with "quarrow": the loader's own.
std::vector<fs::path> loader_threads(int pid) {
    std::vector<fs::path> threads;
    std::error_code error;
    for (const auto& task :
         fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "task", error)) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        if (name.rfind("quarrow", 0) == 0) {
            threads.push_back(task.path());
        }
    }
    return threads;
}

// Context switches of the loader's threads so far: each is a wake-up.
long long loader_wakeups(int pid) {
    long long total = 0;
    for (const auto& thread : loader_threads(pid)) {
        std::ifstream status(thread / "status");
        for (std::string text; std::getline(status, text);) {
            if (text.rfind("voluntary_ctxt_switches:", 0) == 0 ||
                text.rfind("nonvoluntary_ctxt_switches:", 0) == 0) {
                total += std::stoll(text.substr(text.find(':') + 1));
            }
        }
    }
    return total;
}

const bool under_thread_sanitizer =
    std::string(QUARROW_ASAN_RUNTIME).find("libtsan") != std::string::npos;

// The command with ThreadSanitizer told to let a child of a multi-threaded fork start threads,
// as the loader's must (without it the sanitizer ends such a child).
std::vector<std::string> forking(std::vector<std::string> command) {
    if (under_thread_sanitizer) {
        const char* options = std::getenv("TSAN_OPTIONS");
        command.insert(command.begin() + 1, std::string("TSAN_OPTIONS=") +
                                                (options != nullptr ? options : "") +
                                                " die_after_fork=0");
    }
    return command;
}

// Makes a file appear when the test ends, however it ends: hosts waiting for it then end too.
struct Finally {
    fs::path file;
    ~Finally() { std::ofstream(file).put('x'); }
};

// Hosts changing their environment with setenv, putenv, unsetenv and clearenv from the first
// instruction of main while the loader sets capability variables for 40 failing lines (due
// 0 to 39 ms after start). Before the loader made its changes and the host's exclusive, hosts
// crashed in the loader's copy of `environ` and the main thread's checks found its own values
// reverted. In the last case fixture libraries load meanwhile and must see their own line's
// variables; there the host changes values in place only, since a capability's initialiser that
// reads the environment while the host grows or frees the array is the host's own reader race.
TEST(LoaderEnvironment, HostWritersNeitherCrashNorLoseAnything) {
    struct Case {
        const char* name;
        int threads; // 0: the main thread alone, checking its own values
        int mode;    // 0: every kind of change, 1: with clearenv, 2: values in place
        int runs;
    };
    const std::vector<Case> cases{
        {"main thread writes and checks", 0, 0, 60},
        {"four writer threads", 4, 0, 40},
        {"four writer threads, one calling clearenv", 4, 1, 40},
        {"main thread changes values while capabilities load", 0, 2, 60},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        Container c;
        const fs::path host = install_host(c);
        std::string config;
        for (int i = 0; i < 40; ++i) {
            config += line("all", (c.root / ("missing-" + std::to_string(i) + ".so")).string(),
                           "QUARROW_CAPABILITY_" + std::to_string(i) + "=" + std::string(30, 'v'),
                           std::to_string(i));
        }
        const bool capabilities = test.mode == 2;
        if (capabilities) {
            config += line("all", fixture_a, c.record_env("A=a;B=a"), "3");
            config += line("all", fixture_b, c.record_env("A=b;B=b"), "13");
            config += line("all", fixture_c, c.record_env("A=c;B=c"), "23");
        }
        c.write_config_exactly(config);
        int crashed = 0, losing = 0;
        for (int run = 0; run < test.runs; ++run) {
            Host child(c.command(host, c.data_tmp.string(), c.config.string(),
                                 {"env-writers", std::to_string(test.threads), "3000",
                                  std::to_string(test.mode)}),
                       false);
            const bool reported = child.await("lost ", 30s);
            const auto status = child.wait(30s);
            ASSERT_TRUE(status.has_value());
            crashed += *status != 0;
            losing += reported && child.count("lost 0") == 0;
        }
        EXPECT_EQ(crashed, 0) << test.runs << " runs";
        EXPECT_EQ(losing, 0) << test.runs << " runs";
        if (capabilities) {
            // Every load that happened saw its own line's variables. A run may end before the
            // later loads are due; the first one, due at 3 ms, comes while the host writes.
            for (const char* name : {"a", "b", "c"}) {
                for (const auto& record : c.records_of(std::string(name) + " loaded")) {
                    EXPECT_NE(record.find(std::string(" A=") + name + " B=" + name + " "),
                              std::string::npos)
                        << record;
                }
            }
            EXPECT_GE(c.records_of("a loaded").size(), static_cast<std::size_t>(test.runs / 2));
        }
    }
}

// A host that closes every descriptor above 2 and takes the numbers for a pipe of its own: the
// loader reads nothing of it and closes none of it, its watch goes on, and it sleeps while idle.
TEST(LoaderDescriptors, HostClosesEveryDescriptorAndReusesTheNumbers) {
    Container c;
    const fs::path host = install_host(c);
    const fs::path signals = c.root / "signals";
    fs::create_directories(signals);
    Finally done{signals / "done"};
    const auto v1 = c.write_config(line("all", fixture_a, c.record_env()));
    Host child(c.command(host, c.data_tmp.string(), c.config.string(), {"fds", signals.string()}),
               false);
    ASSERT_TRUE(child.await(v1));
    std::this_thread::sleep_for(300ms); // the watch is in place
    std::ofstream(signals / "go").put('x');
    ASSERT_TRUE(child.await("piped", 10s));
    // A change in the directory while the host's pipe holds the loader's old numbers.
    const auto v2 = c.write_config(line("all", fixture_b, c.record_env()));
    EXPECT_TRUE(child.await(v2, 5s));
    EXPECT_TRUE(eventually([&] { return !c.records_of("b loaded").empty(); }, 5s));
    std::ofstream(signals / "read").put('x');
    ASSERT_TRUE(child.await("received ", 10s));
    EXPECT_EQ(child.count("received 144 open"), 1u) << ::testing::PrintToString(child.lines());
    const auto v3 = c.write_config(line("all", fixture_c, c.record_env()));
    EXPECT_TRUE(child.await(v3, 5s));
    ASSERT_FALSE(loader_threads(child.pid()).empty());
    // The pass that printed v3 may still be finishing: wait until the loader's threads have
    // been still for a moment, then count. A loader that polls its lost descriptors wakes every
    // 50 ms, 40 times in the two seconds; a preemption or a late event of the pass is not that.
    long long before = loader_wakeups(child.pid());
    EXPECT_TRUE(eventually(
        [&] {
            std::this_thread::sleep_for(200ms);
            const long long now = loader_wakeups(child.pid());
            const bool still = now == before;
            before = now;
            return still;
        },
        5s));
    std::this_thread::sleep_for(2s);
    EXPECT_LE(loader_wakeups(child.pid()) - before, 3);
}

// A server that blocks SIGTERM in main after start and waits for it with sigwait: a capability
// loaded later, and the thread it starts, must have SIGTERM blocked too, or the signal goes to
// that thread and kills the process. The thread is named as the host's, not as the loader's.
TEST(LoaderSignals, MaskAndNameAtTheTimeOfTheLoad) {
    for (int run = 0; run < 3; ++run) {
        SCOPED_TRACE(run);
        Container c;
        const fs::path host = install_host(c);
        c.write_config_exactly(
            line("all", fixture_worker, c.record_env("QUARROW_TEST_LINGER=1"), "300"));
        Host server(c.command(host, c.data_tmp.string(), c.config.string(), {"sigwait"}));
        ASSERT_TRUE(eventually([&] { return !c.records_of("w worker-name").empty(); }, 10s));
        const std::string term = std::to_string(SIGTERM);
        const auto masks = c.records_of("w worker-mask");
        ASSERT_EQ(masks.size(), 1u);
        EXPECT_NE((masks[0] + ",").find(" " + term + ","), std::string::npos) << masks[0];
        EXPECT_EQ(c.records_of("w worker-name"),
                  std::vector<std::string>{"w worker-name " + host.filename().string()});
        ::kill(server.pid(), SIGTERM);
        EXPECT_TRUE(server.await("clean", 10s));
        EXPECT_EQ(server.wait(10s), 0);
    }
}

// A process that is killed when the test ends, however it ends: a daemon(3) child, which no
// one else waits for.
struct Killed {
    int pid;
    ~Killed() { ::kill(pid, SIGKILL); }
};

// daemon(3) with the loader at different points of its start: the child, not the parent that
// ends at once, loads the delayed line and later changes. Each fork must find every work item
// either still queued or done; one taken off the queue at the fork would run in neither process
// that lives on.
TEST(LoaderFork, DaemonChildLoadsDelayedLinesAndLaterChanges) {
    struct Case {
        const char* name;
        int microseconds; // from the host's start to daemon(3)
    };
    const std::vector<Case> cases{
        {"before the first pass", 0},
        {"about when the first pass runs", 1000},
        {"with the delayed line and the watch pending", 20000},
        {"with the watch running and the delayed line pending", 100000},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        Container c;
        const fs::path host = install_host(c);
        const fs::path signals = c.root / "signals";
        fs::create_directories(signals);
        Finally done{signals / "done"};
        c.write_config_exactly(line("all", fixture_a, c.record_env(), "300"));
        Host parent(
            forking(c.command(host, c.data_tmp.string(), c.config.string(),
                              {"daemon", signals.string(), std::to_string(test.microseconds)})),
            false);
        ASSERT_EQ(parent.wait(10s), 0);
        ASSERT_TRUE(eventually([&] { return fs::exists(signals / "pid"); }, 10s));
        std::string child;
        std::ifstream(signals / "pid") >> child;
        ASSERT_FALSE(child.empty());
        const Killed ended{std::stoi(child)};
        ASSERT_TRUE(eventually([&] { return !c.records_of("a loaded").empty(); }, 10s));
        EXPECT_EQ(record_pid(c.records_of("a loaded")[0]), child);
        c.write_config(line("all", fixture_b, c.record_env()));
        ASSERT_TRUE(eventually([&] { return !c.records_of("b loaded").empty(); }, 10s));
        EXPECT_EQ(record_pid(c.records_of("b loaded")[0]), child);
        EXPECT_EQ(c.records_of("a loaded").size(), 1u);
    }
}

// A prefork server: every child, and the parent, load what the configuration gains later.
TEST(LoaderFork, PreforkChildrenLoadLaterChanges) {
    Container c;
    const fs::path host = install_host(c);
    const fs::path signals = c.root / "signals";
    fs::create_directories(signals);
    Finally done{signals / "done"};
    const auto v1 = c.write_config(line("all", fixture_a, c.record_env()));
    Host server(forking(c.command(host, c.data_tmp.string(), c.config.string(),
                                  {"prefork", signals.string(), "3"})),
                false);
    ASSERT_TRUE(server.await(v1));
    std::ofstream(signals / "go").put('x');
    ASSERT_TRUE(server.await("forked"));
    c.write_config(line("all", fixture_b, c.record_env()) +
                   line("all", fixture_c, c.record_env(), "200"));
    ASSERT_TRUE(eventually([&] { return c.records_of("c loaded").size() >= 4; }, 10s))
        << ::testing::PrintToString(c.records()) << ::testing::PrintToString(server.lines());
    for (const char* name : {"b", "c"}) {
        std::set<std::string> pids;
        for (const auto& record : c.records_of(std::string(name) + " loaded")) {
            pids.insert(record_pid(record));
        }
        EXPECT_EQ(pids.size(), 4u) << name;
        EXPECT_EQ(pids.count(std::to_string(server.pid())), 1u) << name;
    }
    std::ofstream(signals / "done").put('x');
    EXPECT_EQ(server.wait(10s), 0);
}

// The library opened and closed by the host itself, active: its thread must not run unmapped
// code. And a host whose main thread ends with pthread_exit ends: the loader keeps it alive not.
TEST(LoaderLifetime, DlcloseAndPthreadExit) {
    Container c;
    const fs::path host = install_host(c);
    const auto v1 = c.write_config(line("all", fixture_a, c.record_env()) +
                                   line("all", fixture_b, c.record_env(), "100"));
    const std::string sanitizer_runtime = QUARROW_ASAN_RUNTIME;
    for (int run = 0; run < 10; ++run) {
        SCOPED_TRACE(run);
        auto command = c.command(host, c.data_tmp.string(), c.config.string(),
                                 {"dlclose", container::Built::library()});
        for (auto& argument : command) {
            if (argument.rfind("LD_PRELOAD=", 0) == 0) {
                argument =
                    sanitizer_runtime.empty() ? "-LD_PRELOAD" : "LD_PRELOAD=" + sanitizer_runtime;
            }
        }
        Host child(command, false);
        EXPECT_TRUE(child.await("survived", 10s));
        EXPECT_EQ(child.wait(10s), 0);
    }
    if (under_thread_sanitizer) {
        // Its runtime's own background thread outlives main there: the process cannot end.
        return;
    }
    for (int run = 0; run < 3; ++run) {
        SCOPED_TRACE(run);
        Host child(c.command(host, c.data_tmp.string(), c.config.string(), {"pthread-exit"}));
        EXPECT_EQ(child.wait(10s), 0);
    }
}

// The configuration directory removed and made again, moved away and made again, or its parent
// removed and made again: the watch comes back, and the loader says nothing meanwhile.
TEST(LoaderWatch, DirectoryRemovedAndMadeAgain) {
    enum class how { remove, move_away, remove_parent };
    for (const how way : {how::remove, how::move_away, how::remove_parent}) {
        SCOPED_TRACE(static_cast<int>(way));
        Container c;
        const fs::path parent = c.root / "deep";
        const fs::path directory = parent / "config";
        const fs::path config = directory / "capabilities.tsv";
        fs::create_directories(directory);
        const auto write = [&](const std::string& content) {
            std::ofstream(c.root / "staging.tsv") << content;
            fs::rename(c.root / "staging.tsv", config);
        };
        write(line("all", fixture_a, c.record_env()));
        Host host(c.command(c.bundle_host, c.data_tmp.string(), config.string()));
        ASSERT_TRUE(eventually([&] { return !c.records_of("a loaded").empty(); }, 10s));
        std::this_thread::sleep_for(200ms); // the watch is in place
        const std::size_t said = host.lines().size();
        if (way == how::remove) {
            fs::remove_all(directory);
        } else if (way == how::move_away) {
            fs::rename(directory, c.root / "moved");
        } else {
            fs::remove_all(parent);
        }
        std::this_thread::sleep_for(200ms);
        fs::create_directories(directory);
        if (way == how::move_away) {
            // Changes in the moved directory are no longer the configuration's.
            std::ofstream(c.root / "moved" / "other").put('x');
        }
        write(line("all", fixture_b, c.record_env()));
        EXPECT_TRUE(eventually([&] { return !c.records_of("b loaded").empty(); }, 10s));
        std::this_thread::sleep_for(100ms);
        EXPECT_TRUE(host.ask("getenv QUARROW_ABSENT", "env QUARROW_ABSENT unset"));
        const std::vector<std::string> after(host.lines().begin() + static_cast<long>(said),
                                             host.lines().end());
        for (const auto& text : after) {
            EXPECT_EQ(text.find("[quarrow]"), std::string::npos) << text;
        }
        // A second round: the watch made again is watched again.
        fs::remove_all(directory);
        fs::create_directories(directory);
        write(line("all", fixture_c, c.record_env()));
        EXPECT_TRUE(eventually([&] { return !c.records_of("c loaded").empty(); }, 10s));
    }
}

// A busy directory: a failing line says so once, not once per pass, until the line or its
// library changes; passes that re-read an unchanged file say nothing again.
TEST(LoaderWatch, FailingLineReportsOnceUntilItOrItsLibraryChanges) {
    Container c;
    const fs::path broken = c.root / "broken.so";
    std::ofstream(broken) << "not a library";
    const std::string failing = "could not load " + broken.string() + ":";
    const std::string relative = "[quarrow] ignoring capability path that is not absolute";
    const std::string lines =
        line("all", broken.string(), c.record_env("A=1")) + line("all", "relative/x.so");
    const auto v1 = c.write_config(lines);
    Host host(c.command());
    ASSERT_TRUE(host.await(v1));
    // Written just before, the file is opened once it has been still for the settle time.
    ASSERT_TRUE(host.await(failing, 5s));
    for (int i = 0; i < 300; ++i) {
        std::ofstream(c.config_dir / ("unrelated-" + std::to_string(i))).put('x');
    }
    // A new probe line: the file changed, the failing line did not.
    const auto v2 = c.write_config(lines);
    ASSERT_TRUE(host.await(v2));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(host.count(failing), 1u);
    EXPECT_EQ(host.count(relative), 2u); // once per version of the file
    // The failing line's variable is not put back on each pass.
    EXPECT_TRUE(host.ask("setenv A host", "set"));
    std::ofstream(c.config_dir / "unrelated-more").put('x');
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(host.ask("getenv A", "env A=host"));
    // Mended on disk, the library is tried again on the next pass.
    fs::copy_file(fixture_c, broken, fs::copy_options::overwrite_existing);
    std::ofstream(c.config_dir / "unrelated-last").put('x');
    EXPECT_TRUE(eventually([&] { return !c.records_of("c loaded").empty(); }, 10s));
    EXPECT_EQ(host.count(failing), 1u);
}

// The startup hook asked 20000 times, each call changing the environment back: the memory the
// loader keeps for published environments stays bounded.
TEST(LoaderEnvironment, PublishedEnvironmentsKeepMemoryBounded) {
#ifdef QUARROW_SANITIZED
    GTEST_SKIP() << "the sanitizers' shadow memory and allocators outweigh what is measured";
#endif
    Container c;
    const fs::path host = install_host(c);
    c.write_config_exactly("startup\tall\t" + fixture_s + "\tA=s\n");
    Host child(c.command(host, c.data_tmp.string(), c.config.string(),
                         {"startup-churn", fixture_s, "20000"}),
               false);
    ASSERT_TRUE(child.await("rss ", 60s));
    std::istringstream figures(child.lines().back().substr(4));
    long before = 0, after = 0;
    figures >> before >> after;
    EXPECT_GT(before, 0);
    EXPECT_LT(after - before, 1024) << before << " kB before, " << after << " kB after";
    EXPECT_EQ(child.wait(10s), 0);
}

} // namespace
