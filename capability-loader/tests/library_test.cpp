// Black-box tests of libQuarrowCapabilityLoader: the built library preloaded into a small host
// program in a fake app container, loading fixture capability libraries that record themselves.
// The loader's diagnostics arrive on the host's output pipe; each configuration version carries a
// probe line whose "could not load" message shows that a pass has read that version.
#include "child_process.h"
#include "container.h"
#include "host.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <fstream>
#include <iterator>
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

const std::string fixture_a = QUARROW_FIXTURE_A;
const std::string fixture_b = QUARROW_FIXTURE_B;
const std::string fixture_c = QUARROW_FIXTURE_C;
const std::string fixture_s = QUARROW_FIXTURE_S;
const std::string fixture_t = QUARROW_FIXTURE_T;
const std::string fixture_worker = QUARROW_FIXTURE_WORKER;

std::string line(const std::string& scope, const std::string& path, const std::string& env = "",
                 const std::string& delay = "") {
    std::string text = scope + "\t" + path;
    if (!env.empty() || !delay.empty()) {
        text += "\t" + env;
    }
    if (!delay.empty()) {
        text += "\t" + delay;
    }
    return text + "\n";
}

long long monotonic_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The monotonic time in a record line "<name> <event> <ms> ...".
long long record_time(const std::string& record) {
    const auto first = record.find(' ');
    const auto second = record.find(' ', first + 1);
    return std::stoll(record.substr(second + 1));
}

// The startup hook, and the wrappers that make the host's environment changes exclusive with the
// loader's.
TEST(LoaderSymbols, OnlyTheStartupHookAndTheEnvironmentWrappersAreExported) {
    ChildProcess nm({"/usr/bin/nm", "-D", "--defined-only", container::Built::library()});
    const std::string out = nm.readAll();
    ASSERT_EQ(nm.wait(), 0);
    std::vector<std::string> symbols;
    std::istringstream lines(out);
    for (std::string symbol; std::getline(lines, symbol);) {
        symbols.push_back(symbol.substr(symbol.rfind(' ') + 1));
    }
    std::vector<std::string> exported{"clearenv", "putenv", "quarrow_startup", "setenv",
                                      "unsetenv"};
    if (std::string(QUARROW_ASAN_RUNTIME).find("libtsan") != std::string::npos) {
        // The sanitizer's build tells it of the ordering of environment readers.
        exported.insert(exported.begin() + 1, "getenv");
    }
    EXPECT_EQ(symbols, exported) << out;
    for (const auto& name : exported) {
        EXPECT_NE(out.find(" T " + name + "\n"), std::string::npos) << name << " in " << out;
    }
}

// The library brings no C++ runtime into the processes it is preloaded into: it needs the C
// library alone (and the sanitizers' runtimes in a sanitizer build).
TEST(LoaderSymbols, DependsOnTheCLibraryAlone) {
    ChildProcess readelf({"/usr/bin/readelf", "-d", container::Built::library()});
    const std::string out = readelf.readAll();
    ASSERT_EQ(readelf.wait(), 0);
    std::vector<std::string> needed;
    std::istringstream lines(out);
    for (std::string entry; std::getline(lines, entry);) {
        const auto open = entry.find("(NEEDED)");
        if (open == std::string::npos) {
            continue;
        }
        const auto start = entry.find('[', open), end = entry.find(']', open);
        const std::string name = entry.substr(start + 1, end - start - 1);
#ifdef QUARROW_SANITIZED
        if (name.rfind("libasan", 0) == 0 || name.rfind("libubsan", 0) == 0 ||
            name.rfind("libtsan", 0) == 0) {
            continue;
        }
#endif
        needed.push_back(name);
    }
    std::sort(needed.begin(), needed.end());
    ASSERT_FALSE(needed.empty()) << out;
    for (const auto& name : needed) {
        EXPECT_TRUE(name == "libc.so.6" || name.rfind("ld-linux", 0) == 0) << name;
    }
}

TEST(LoaderActivation, ActiveInAnAppContainerLoadsAtOnceAndWatches) {
    Container c;
    const auto v1 = c.write_config(line("all", fixture_a, c.record_env("A=1")) +
                                   line("user", fixture_b, c.record_env()));
    Host host(c.command());
    EXPECT_TRUE(eventually([&] { return container::has_loader_thread(host.pid()); }));
    ASSERT_TRUE(host.await(v1)) << ::testing::PrintToString(host.lines());
    EXPECT_EQ(c.records_of("a loaded").size(), 1u);
    EXPECT_EQ(c.records_of("b loaded").size(), 1u); // the host lies in a bundle container
    EXPECT_TRUE(host.ask("getenv A", "env A=1"));
    // The host's own setenv goes on working on the environment the loader published.
    EXPECT_TRUE(host.ask("setenv B 2", "set"));
    EXPECT_TRUE(host.ask("setenv A 3", "set"));
    EXPECT_TRUE(host.ask("getenv B", "env B=2"));
    EXPECT_TRUE(host.ask("getenv A", "env A=3"));
    EXPECT_EQ(host.finish(), 0);
}

TEST(LoaderActivation, UserScopeSkipsAnExecutableOutsideABundleContainer) {
    Container c;
    const auto v1 = c.write_config(line("all", fixture_a, c.record_env()) +
                                   line("user", fixture_b, c.record_env()));
    Host host(c.command(c.plain_host, c.data_tmp.string(), c.config.string()));
    ASSERT_TRUE(host.await(v1));
    EXPECT_EQ(c.records_of("a loaded").size(), 1u);
    EXPECT_TRUE(c.records_of("b loaded").empty());
}

// Each case leaves the loader inactive: no queue thread, nothing loaded, and a valid startup
// line does not call back where the hook's own tests fail too.
TEST(LoaderActivation, InactiveCases) {
    struct Case {
        const char* name;
        std::string tmpdir;      // "" unsets it; "data" is the container's
        std::string config_path; // "" unsets it; "config" is the container's
        bool startup_fails;      // the hook's own environment tests fail as well
    };
    Container probe;
    const std::string long_path =
        (probe.config_dir / std::string(1024 - probe.config_dir.string().size() - 1, 'x')).string();
    const std::vector<Case> cases{
        {"TMPDIR outside an app container", "/tmp", "config", true},
        {"TMPDIR unset", "", "config", true},
        {"configuration variable unset", "data", "", true},
        {"relative configuration path", "data", "config/capabilities.tsv", true},
        {"configuration path of 1024 characters", "data", long_path, false},
        {"configuration file in the root directory", "data", "/quarrow-capabilities.tsv", false},
        {"missing configuration directory", "data", "missing/capabilities.tsv", false},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        Container c;
        c.write_config(line("all", fixture_a, c.record_env()) +
                       line("startup\tall", fixture_s, c.record_env()));
        std::string config_path = test.config_path;
        if (config_path == "config") {
            config_path = c.config.string();
        } else if (config_path == "missing/capabilities.tsv") {
            config_path = (c.root / "missing/capabilities.tsv").string();
        }
        const std::string tmpdir = test.tmpdir == "data" ? c.data_tmp.string() : test.tmpdir;
        Host host(c.command(c.bundle_host, tmpdir, config_path));
        // The initialiser has run before the host's main: no thread now means none ever.
        EXPECT_FALSE(container::has_loader_thread(host.pid()));
        if (test.config_path == "missing/capabilities.tsv") {
            // Created after the launch, the directory changes nothing.
            fs::create_directories(c.root / "missing");
            fs::copy_file(c.config, c.root / "missing/capabilities.tsv");
        }
        if (test.startup_fails) {
            ASSERT_TRUE(host.ask("startup " + fixture_s, "returned"));
            EXPECT_TRUE(c.records_of("s startup").empty());
        }
        EXPECT_TRUE(c.records_of("a loaded").empty());
        EXPECT_FALSE(container::has_loader_thread(host.pid()));
        EXPECT_EQ(host.count("[quarrow]"), 0u) << ::testing::PrintToString(host.lines());
        EXPECT_EQ(host.finish(), 0);
    }
}

TEST(LoaderWatch, FileCreatedAfterStartAndRenamedOverIt) {
    Container c;
    Host host(c.command());
    EXPECT_TRUE(eventually([&] { return container::has_loader_thread(host.pid()); }));
    const auto v1 = c.write_config(line("all", fixture_a, c.record_env()));
    ASSERT_TRUE(host.await(v1));
    EXPECT_EQ(c.records_of("a loaded").size(), 1u);
    const auto v2 = c.write_config(line("all", fixture_b, c.record_env()));
    ASSERT_TRUE(host.await(v2));
    EXPECT_EQ(c.records_of("b loaded").size(), 1u);
    // Rewritten in place, the file raises no event; some other entry of the directory changing
    // runs a pass too, which reads it again.
    const std::string probe = (c.root / "probe-in-place.so").string();
    std::ofstream(c.config, std::ios::trunc)
        << line("all", fixture_b, c.record_env()) << "all\t" << probe << "\n";
    std::ofstream(c.config_dir / "unrelated").put('x');
    EXPECT_TRUE(host.await("could not load " + probe + ":"));
}

TEST(LoaderTable, DelaysZeroAndFiveHundred) {
    Container c;
    const auto v1 = c.write_config(line("all", fixture_a, c.record_env()) +
                                   line("all", fixture_b, c.record_env(), "500"));
    Host host(c.command());
    ASSERT_TRUE(host.await(v1));
    ASSERT_EQ(c.records_of("a loaded").size(), 1u);
    EXPECT_TRUE(c.records_of("b loaded").empty()); // the first pass scheduled it
    ASSERT_TRUE(eventually([&] { return !c.records_of("b loaded").empty(); }));
    // The delayed load's own pass read the file but left the failed probe alone.
    EXPECT_EQ(host.count(v1), 1u);
    const auto waited =
        record_time(c.records_of("b loaded")[0]) - record_time(c.records_of("a loaded")[0]);
    EXPECT_GE(waited, 490);
    EXPECT_LT(waited, 5000);
}

TEST(LoaderTable, DelayChangedBeforeItFiresCountsFromThePassThatSawIt) {
    Container c;
    const auto v1 = c.write_config(line("all", fixture_b, c.record_env(), "1000"));
    Host host(c.command());
    ASSERT_TRUE(host.await(v1));
    const auto v2 = c.write_config(line("all", fixture_b, c.record_env(), "2000"));
    const long long changed = monotonic_ms();
    ASSERT_TRUE(host.await(v2));
    ASSERT_TRUE(eventually([&] { return !c.records_of("b loaded").empty(); }, 10s));
    // Not at the old 1000 ms: the old task ran its pass and loaded nothing.
    EXPECT_GE(record_time(c.records_of("b loaded")[0]) - changed, 1990);
}

TEST(LoaderTable, ScheduledLineRemovedLoadsNothing) {
    Container c;
    const auto v1 = c.write_config(line("all", fixture_b, c.record_env(), "1000"));
    Host host(c.command());
    ASSERT_TRUE(host.await(v1));
    // c is due after b would have been: once c is there, b's task has run and done nothing.
    const auto v2 = c.write_config(line("all", fixture_c, c.record_env(), "1500"));
    ASSERT_TRUE(host.await(v2));
    ASSERT_TRUE(eventually([&] { return !c.records_of("c loaded").empty(); }));
    EXPECT_TRUE(c.records_of("b loaded").empty());
}

TEST(LoaderTable, LoadedLineEditedOrRemovedStaysLoaded) {
    Container c;
    const auto v1 = c.write_config(line("all", fixture_a, c.record_env("A=1")));
    Host host(c.command());
    ASSERT_TRUE(host.await(v1));
    ASSERT_EQ(c.records_of("a loaded").size(), 1u);
    const auto v2 = c.write_config(line("all", fixture_a, c.record_env("A=2"), "100"));
    ASSERT_TRUE(host.await(v2));
    EXPECT_TRUE(host.ask("getenv A", "env A=1")); // the edited environment was not applied
    const auto v3 = c.write_config("");
    ASSERT_TRUE(host.await(v3));
    EXPECT_TRUE(host.ask("getenv A", "env A=1"));
    EXPECT_EQ(c.records_of("a loaded").size(), 1u);
    EXPECT_EQ(host.count("could not load " + fixture_a), 0u);
}

// A library that fails to load says so once; passes over the same line leave it until its file
// changes.
TEST(LoaderTable, FailingLibraryIsTriedAgainWhenItsFileChanges) {
    Container c;
    const fs::path broken = c.root / "broken.so";
    std::ofstream(broken) << "not a library";
    const auto failing = "could not load " + broken.string() + ": ";
    const auto v1 = c.write_config(line("all", broken.string(), c.record_env()));
    Host host(c.command());
    ASSERT_TRUE(host.await(v1));
    // Written just before, the file is opened once it has been still for the settle time.
    EXPECT_TRUE(host.await(failing, 5s));
    const auto v2 = c.write_config(line("all", broken.string(), c.record_env()));
    ASSERT_TRUE(host.await(v2));
    std::this_thread::sleep_for(400ms);
    EXPECT_EQ(host.count(failing), 1u);
    // Mended on disk, the next pass loads it.
    fs::copy_file(fixture_c, broken, fs::copy_options::overwrite_existing);
    const auto v3 = c.write_config(line("all", broken.string(), c.record_env()));
    ASSERT_TRUE(host.await(v3));
    EXPECT_TRUE(eventually([&] { return c.records_of("c loaded").size() == 1u; }, 5s));
}

TEST(LoaderTable, SixtyFiveApplyingLines) {
    Container c;
    std::string lines;
    const auto v1_probe = (c.root / "probe-first.so").string();
    lines += line("all", v1_probe);
    for (int i = 2; i <= 64; ++i) {
        lines += line("all", (c.root / ("missing-" + std::to_string(i) + ".so")).string());
    }
    const auto sixty_fifth = (c.root / "missing-65.so").string();
    lines += line("all", sixty_fifth);
    lines += line("all", "relative/never-parsed.so");
    c.write_config_exactly(lines);
    Host host(c.command());
    ASSERT_TRUE(host.await("[quarrow] more than 64 capabilities apply; ignoring the rest."));
    ASSERT_TRUE(host.await("could not load " + (c.root / "missing-64.so").string() + ":"));
    EXPECT_EQ(host.count("could not load " + sixty_fifth), 0u);
    EXPECT_EQ(host.count("not absolute"), 0u);
    EXPECT_EQ(host.count("[quarrow] more than 64"), 1u);
}

TEST(LoaderTable, AllSlotsLoadedPrintsTheLimitOnEveryPass) {
    Container c;
    // 64 spellings of one library's path: 64 slots, each loaded.
    std::vector<std::string> paths;
    const fs::path directory = fs::path(fixture_a).parent_path();
    std::string dots;
    for (int i = 0; i < 64; ++i) {
        dots += "./";
        paths.push_back((directory / dots / fs::path(fixture_a).filename()).string());
    }
    std::string all;
    for (const auto& path : paths) {
        all += line("all", path, c.record_env());
    }
    c.write_config_exactly(all);
    Host host(c.command());
    ASSERT_TRUE(eventually([&] { return !c.records_of("a loaded").empty(); }));
    // The first line gone, its slot stays taken; a new line finds no slot, on every pass.
    std::string rest;
    for (std::size_t i = 1; i < paths.size(); ++i) {
        rest += line("all", paths[i], c.record_env());
    }
    for (int pass = 1; pass <= 2; ++pass) {
        const auto extra = (c.root / ("extra-" + std::to_string(pass) + ".so")).string();
        c.write_config_exactly(rest + line("all", extra));
        ASSERT_TRUE(host.await("[quarrow] capability load limit reached; ignoring " + extra));
    }
    EXPECT_EQ(host.count("could not load"), 0u);
    EXPECT_EQ(c.records_of("a loaded").size(), 1u);
}

TEST(LoaderTable, EnvironmentPieces) {
    Container c;
    const auto v1 = c.write_config(line("all", fixture_a, c.record_env("A=1;;B")) +
                                   line("all", fixture_b, c.record_env("A=x=y")) +
                                   line("all", fixture_c, c.record_env("B=2;=v")));
    Host host(c.command());
    ASSERT_TRUE(host.await(v1));
    const auto a = c.records_of("a loaded");
    ASSERT_EQ(a.size(), 1u);
    EXPECT_NE(a[0].find(" A=1 B=(unset)"), std::string::npos) << a[0];
    const auto b = c.records_of("b loaded");
    ASSERT_EQ(b.size(), 1u);
    EXPECT_NE(b[0].find(" A=x=y B=(unset)"), std::string::npos) << b[0];
    EXPECT_TRUE(c.records_of("c loaded").empty());
    EXPECT_EQ(host.count("[quarrow] could not set  for a capability"), 1u);
    EXPECT_EQ(host.count("[quarrow] not loading " + fixture_c + ": its environment is incomplete"),
              1u);
    // The assignments that worked stay.
    EXPECT_TRUE(host.ask("getenv B", "env B=2"));
}

TEST(LoaderTable, CarriageReturnLineEnds) {
    Container c;
    const auto v1 = c.write_config("all\t" + fixture_a + "\t" + c.record_env("A=1") + "\r\n" +
                                   "all\t" + fixture_b + "\t" + c.record_env() + "\t300\r\n");
    Host host(c.command());
    ASSERT_TRUE(host.await(v1));
    // b's delay "300\r" counts as 0: it loaded within the pass that printed the probe.
    ASSERT_EQ(c.records_of("b loaded").size(), 1u);
    const auto a = c.records_of("a loaded");
    ASSERT_EQ(a.size(), 1u);
    EXPECT_NE(a[0].find(" A=1\\r "), std::string::npos) << a[0];
}

std::string padded_to(std::string lines, std::size_t size) {
    // A comment line fills the file up to `size` bytes.
    const std::size_t room = size - lines.size() - 2;
    return lines + "#" + std::string(room, 'x') + "\n";
}

TEST(LoaderTable, SizeLimit) {
    Container c;
    const std::string lines = line("all", fixture_a, c.record_env()) +
                              line("all", fixture_b, c.record_env(), "2000") +
                              line("all", (c.root / "probe.so").string());
    c.write_config_exactly(padded_to(lines, 65534));
    Host host(c.command());
    ASSERT_TRUE(host.await("could not load " + (c.root / "probe.so").string()));
    EXPECT_EQ(c.records_of("a loaded").size(), 1u);
    c.write_config_exactly(padded_to(lines, 65535));
    ASSERT_TRUE(host.await("[quarrow] " + c.config.string() +
                           " exceeds 65536 bytes; no capabilities loaded."));
    // b was forgotten: c, due later than b was, loads and b never does.
    const auto v = c.write_config(line("all", fixture_c, c.record_env(), "2500"));
    ASSERT_TRUE(host.await(v));
    ASSERT_TRUE(eventually([&] { return !c.records_of("c loaded").empty(); }));
    EXPECT_TRUE(c.records_of("b loaded").empty());
    EXPECT_EQ(c.records_of("a loaded").size(), 1u);
}

// A configuration path that is a symbolic link, a directory or a named pipe reads as empty;
// renaming a real file over it then works. A loader that blocked on the pipe would never see it.
TEST(LoaderWatch, UnusableConfigurationObjectsThenARealFile) {
    for (const std::string kind : {"symlink", "directory", "fifo"}) {
        SCOPED_TRACE(kind);
        Container c;
        const fs::path target = c.root / "target.tsv";
        std::ofstream(target) << line("all", fixture_b, c.record_env());
        if (kind == "symlink") {
            fs::create_symlink(target, c.config);
        } else if (kind == "directory") {
            fs::create_directory(c.config);
        } else {
            ASSERT_EQ(::mkfifo(c.config.c_str(), 0644), 0);
        }
        Host host(c.command());
        EXPECT_TRUE(eventually([&] { return container::has_loader_thread(host.pid()); }));
        if (kind == "directory") {
            fs::remove(c.config);
        }
        const auto v1 = c.write_config(line("all", fixture_a, c.record_env()));
        ASSERT_TRUE(host.await(v1));
        EXPECT_EQ(c.records_of("a loaded").size(), 1u);
        // b, listed only behind the link, was never loaded: the first pass read nothing.
        EXPECT_TRUE(c.records_of("b loaded").empty());
        EXPECT_EQ(host.finish(), 0);
    }
}

// The startup hook, asked by fixture libraries that the host opens itself.
TEST(LoaderStartup, HookCases) {
    struct Case {
        const char* name;
        std::string config;                   // %S is the symlink to s, %R the record env
        std::string caller;                   // the library that asks
        std::size_t calls;                    // callbacks recorded after asking twice
        std::vector<std::string> diagnostics; // expected in the host's output
    };
    const std::vector<Case> cases{
        {"symlinked path, no delay", "startup\tall\t%S\tA=s;%R\n", fixture_s, 2, {}},
        {"delay 200", "startup\tall\t%S\tA=s\t200\n", fixture_s, 0, {}},
        {"explicit delay 0", "startup\tall\t%S\t\t0\n", fixture_s, 2, {}},
        {"failing assignment",
         "startup\tall\t%S\t=v;A=s\n",
         fixture_s,
         0,
         {"[quarrow] could not set  for a capability"}},
        {"unlisted library", "startup\tall\t%S\n", fixture_t, 0, {}},
        {"library named only by a capability line", "all\t" + fixture_t + "\n", fixture_t, 0, {}},
        {"first matching line wins",
         "startup\tall\t%S\t\t200\nstartup\tall\t%S\tA=first\n"
         "startup\tall\t%S\tA=second\n",
         fixture_s,
         2,
         {}},
        {"faulty startup line reports",
         "startup\tsystem\t%S\nstartup\tall\trel/s.so\n",
         fixture_s,
         0,
         {"[quarrow] ignoring capability with unknown scope 'system': ",
          "[quarrow] ignoring capability path that is not absolute: rel/s.so"}},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        Container c;
        const fs::path link = c.root / "links/s-link.so";
        fs::create_directories(link.parent_path());
        fs::create_symlink(fixture_s, link);
        std::string config = test.config;
        for (std::size_t at; (at = config.find("%S")) != std::string::npos;) {
            config.replace(at, 2, link.string());
        }
        for (std::size_t at; (at = config.find("%R")) != std::string::npos;) {
            config.replace(at, 2, c.record_env());
        }
        c.write_config_exactly(config);
        // The fixtures record through the host's own environment here.
        auto command = c.command();
        command.insert(command.begin() + 1, "QUARROW_TEST_RECORD=" + c.record.string());
        Host host(command);
        ASSERT_TRUE(host.ask("startup " + test.caller, "returned"));
        ASSERT_TRUE(host.ask("startup " + test.caller, "returned"));
        const auto calls =
            c.records_of(fs::path(test.caller).stem().string().substr(11) + " startup");
        EXPECT_EQ(calls.size(), test.calls) << ::testing::PrintToString(c.records());
        if (!calls.empty() && test.config.find("A=") != std::string::npos) {
            EXPECT_NE(calls[0].find(test.name == std::string("first matching line wins")
                                        ? " A=first "
                                        : " A=s "),
                      std::string::npos)
                << calls[0];
        }
        for (const auto& diagnostic : test.diagnostics) {
            EXPECT_GE(host.count(diagnostic), 2u) << diagnostic;
        }
        if (test.calls == 0) {
            EXPECT_TRUE(host.ask("getenv A", "env A"));
            if (test.name != std::string("failing assignment")) {
                EXPECT_EQ(host.count("env A unset"), 1u);
            }
        }
    }
}

// Hosts reading the environment with getenv while the loader sets a capability's variables on
// its queue thread. A setenv there reallocated and freed the array under the readers: with 3
// assignments most single-threaded hosts died, with 50 most hosts with eight reader threads.
TEST(LoaderEnvironment, ReadersNeverCrashWhileTheLoaderSetsVariables) {
    struct Case {
        int threads;
        int assignments;
    };
    const std::vector<Case> cases{{0, 3}, {0, 50}, {8, 3}, {8, 50}};
    constexpr int runs = 25;
    for (const auto& test : cases) {
        SCOPED_TRACE(std::to_string(test.threads) + " reader threads, " +
                     std::to_string(test.assignments) + " assignments");
        Container c;
        std::string environment = c.record_env();
        for (int i = 0; i < test.assignments; ++i) {
            environment += ";QUARROW_RACE_" + std::to_string(i) + "=" + std::string(40, 'v');
        }
        const std::string last = "QUARROW_RACE_" + std::to_string(test.assignments - 1);
        c.write_config_exactly(line("all", fixture_a, environment));
        int crashed = 0, unset = 0;
        for (int run = 0; run < runs; ++run) {
            ChildProcess host(c.command({"getenv-race", std::to_string(test.threads), last}));
            const auto status = host.wait(30s);
            ASSERT_TRUE(status.has_value());
            crashed += *status < 0;
            unset += *status == 3;
        }
        EXPECT_EQ(crashed, 0);
        EXPECT_EQ(unset, 0); // every run saw the loader's variables arrive
        EXPECT_EQ(c.records_of("a loaded").size(), static_cast<std::size_t>(runs));
    }
}

// A host started with 0-2 closed that then puts /dev/null there, as daemons do: the loader's
// descriptors must not have been on 0-2, or the host's dup2 would close them (the watch lost,
// the queue spinning on a dead descriptor).
TEST(LoaderWatch, HostStartedWithStandardStreamsClosed) {
    Container c;
    const fs::path signals = c.root / "signals";
    fs::create_directories(signals);
    auto command = c.command({"daemon", signals.string()});
    command.insert(command.begin() + 1, "--close-standard");
    ChildProcess host(command);
    const fs::path process = fs::path("/proc") / std::to_string(host.pid());
    const fs::path descriptors = process / "fd";
    const auto descriptor = [&](int fd) {
        std::error_code error;
        return fs::read_symlink(descriptors / std::to_string(fd), error).string();
    };
    // Once the loader is active with its watch made, its inotify descriptor is in the watch
    // thread's own table, and nothing of the loader's is in the host's: 0-2 stay empty.
    const auto watch_has_inotify = [&] {
        std::error_code error;
        for (const auto& task : fs::directory_iterator(process / "task", error)) {
            std::ifstream comm(task.path() / "comm");
            std::string name;
            std::getline(comm, name);
            if (name != "quarrow-watch") {
                continue;
            }
            for (const auto& entry : fs::directory_iterator(task.path() / "fd", error)) {
                if (fs::read_symlink(entry.path(), error).string() == "anon_inode:inotify") {
                    return true;
                }
            }
        }
        return false;
    };
    ASSERT_TRUE(eventually(watch_has_inotify));
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(descriptors, error)) {
        EXPECT_EQ(fs::read_symlink(entry.path(), error).string().rfind("anon_inode:", 0),
                  std::string::npos)
            << entry.path();
    }
    for (int fd = 0; fd <= 2; ++fd) {
        EXPECT_EQ(descriptor(fd), "") << fd;
    }
    std::ofstream(signals / "go").put('x');
    ASSERT_TRUE(eventually([&] { return fs::exists(signals / "ready"); }));
    // A configuration renamed into place after the host's dup2 is loaded.
    c.write_config(line("all", fixture_a, c.record_env()));
    EXPECT_TRUE(eventually([&] { return !c.records_of("a loaded").empty(); }));
    for (int fd = 0; fd <= 2; ++fd) {
        EXPECT_EQ(descriptor(fd), "/dev/null") << fd;
    }
    // And the queue sleeps: over half a second the whole process uses little CPU time.
    const auto cpu_ticks = [&] {
        std::ifstream stat(fs::path("/proc") / std::to_string(host.pid()) / "stat");
        std::string text((std::istreambuf_iterator<char>(stat)), {});
        std::istringstream fields(text.substr(text.rfind(')') + 2));
        std::string field;
        long long ticks = 0;
        for (int i = 3; fields >> field; ++i) {
            if (i == 14 || i == 15) {
                ticks += std::stoll(field);
            }
        }
        return ticks;
    };
    const long long before = cpu_ticks();
    std::this_thread::sleep_for(500ms);
    EXPECT_LT(cpu_ticks() - before, 10); // 100 ms of the 500
    std::ofstream(signals / "done").put('x');
    EXPECT_EQ(host.wait(30s), 0);
}

// A capability's initialiser, and the worker thread it starts, see the signal mask the host had,
// not the loader thread's (which blocks everything): a worker's fault then reaches the host's
// handlers.
TEST(LoaderSignals, CapabilityCodeSeesTheHostsMask) {
    Container c;
    c.write_config_exactly(line("all", fixture_worker, c.record_env()));
    auto command = c.command();
    command.insert(command.begin() + 1, "--block=" + std::to_string(SIGUSR2));
    Host host(command);
    ASSERT_TRUE(eventually([&] { return !c.records_of("w worker-mask").empty(); }));
    const std::string usr2 = " " + std::to_string(SIGUSR2);
    EXPECT_EQ(c.records_of("w init-mask"), std::vector<std::string>{"w init-mask" + usr2});
    EXPECT_EQ(c.records_of("w worker-mask"), std::vector<std::string>{"w worker-mask" + usr2});
    EXPECT_EQ(host.finish(), 0);
}

} // namespace
