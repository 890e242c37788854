// The real library in hosts whose environment is not simply the C library's: interpreters that
// manage `environ` themselves (Perl reallocates the array and frees the strings it replaces, Tcl
// builds arrays of its own), a shell with environment functions of its own, the loader opened
// with dlopen, a second preloaded setenv wrapper that calls dlsym on every call, and many
// threads reading the environment while the loader changes it. Each host runs a few times; none
// may crash, hang or lose a variable of its own, and where the loader cannot set variables
// safely it says so in exactly one line.
#include "child_process.h"
#include "container.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using container::Container;
namespace fs = std::filesystem;

const std::string fault_host = QUARROW_FAULT_HOST;
const std::string setenv_wrapper = QUARROW_SETENV_WRAPPER;
const std::string fixture_a = QUARROW_FIXTURE_A;
const std::string fixture_b = QUARROW_FIXTURE_B;
const std::string fixture_c = QUARROW_FIXTURE_C;
const std::string fixture_s = QUARROW_FIXTURE_S;
const std::string sanitizer_runtime = QUARROW_ASAN_RUNTIME;

const std::string not_the_loaders = "[quarrow] not setting capability variables";
const std::string host_writes_itself = "[quarrow] no longer setting capability variables";

std::string line(const std::string& scope, const std::string& path, const std::string& env = "",
                 const std::string& delay = "") {
    return scope + "\t" + path + "\t" + env + "\t" + delay + "\n";
}

// `count` lines for missing libraries, each setting a variable of its own, due `step` ms apart.
std::string failing_lines(const Container& c, int count, int step) {
    std::string lines;
    for (int i = 0; i < count; ++i) {
        lines += line("all", (c.root / ("missing-" + std::to_string(i) + ".so")).string(),
                      "QUARROW_CAPABILITY_" + std::to_string(i) + "=" + std::string(30, 'v'),
                      std::to_string(i * step));
    }
    return lines;
}

// The command with the loader's preload replaced: by nothing but the sanitizer's runtime (the
// host opens the loader itself), or by the loader followed by `after`.
std::vector<std::string> preloading(std::vector<std::string> command, const std::string& what) {
    for (auto& argument : command) {
        if (argument.rfind("LD_PRELOAD=", 0) == 0) {
            if (what.empty()) {
                argument =
                    sanitizer_runtime.empty() ? "-LD_PRELOAD" : "LD_PRELOAD=" + sanitizer_runtime;
            } else {
                argument += ":" + what;
            }
        }
    }
    return command;
}

// The command for an interpreter of the system's: under the leak checker its own leaks at exit
// would be its exit status.
std::vector<std::string> foreign(std::vector<std::string> command) {
    if (!sanitizer_runtime.empty()) {
        const char* options = std::getenv("ASAN_OPTIONS");
        command.insert(command.begin() + 1, std::string("ASAN_OPTIONS=") +
                                                (options != nullptr ? options : "") +
                                                ":detect_leaks=0");
    }
    return command;
}

const char* perl_script = R"(
select(undef, undef, undef, 0.3);
$ENV{QUARROW_HOST_ADDED} = "added";
$ENV{PATH} = "/host/path";
delete $ENV{HOME};
select(undef, undef, undef, 0.4);
$ENV{QUARROW_HOST_LATER} = "later";
my %seen = map { /^([^=]*)=(.*)$/s ? ($1, $2) : () } split /\n/, `/usr/bin/env`;
my $lost = 0;
$lost++ unless ($seen{QUARROW_HOST_ADDED} // "") eq "added";
$lost++ unless ($seen{PATH} // "") eq "/host/path";
$lost++ if exists $seen{HOME};
$lost++ unless ($seen{QUARROW_HOST_LATER} // "") eq "later";
$lost++ unless ($seen{QUARROW_CAPABILITY_FIRST} // "") eq "1";
print "lost $lost\n";
)";

const char* tcl_script = R"(
after 30
set end [expr {[clock milliseconds] + 700}]
set i 0
while {[clock milliseconds] < $end} {
    set k [expr {$i % 40}]
    set env(QUARROW_HOST_$k) $i
    set want($k) $i
    if {$i % 7 == 0} { unset -nocomplain env(QUARROW_GONE) } else { set env(QUARROW_GONE) $i }
    incr i
}
unset -nocomplain env(QUARROW_GONE)
set lost 0
foreach entry [split [exec /usr/bin/env 2>/dev/null] "\n"] {
    set at [string first = $entry]
    set seen([string range $entry 0 [expr {$at - 1}]]) [string range $entry [expr {$at + 1}] end]
}
foreach k [array names want] {
    if {![info exists seen(QUARROW_HOST_$k)] || $seen(QUARROW_HOST_$k) ne $want($k)} { incr lost }
}
if {[info exists seen(QUARROW_GONE)]} { incr lost }
if {![info exists seen(QUARROW_CAPABILITY_FIRST)]} { incr lost }
puts "lost $lost"
)";

const char* bash_script = "sleep 0.3; export QUARROW_HOST_ADDED=added; lost=0; "
                          "/usr/bin/env | grep -qx QUARROW_HOST_ADDED=added || lost=1; "
                          "echo \"lost $lost\"";

const bool under_thread_sanitizer = sanitizer_runtime.find("libtsan") != std::string::npos;
const bool sanitized = !sanitizer_runtime.empty();

struct HostCase {
    const char* name;
    std::string needs; // an interpreter's path; the case is skipped when it is empty
    std::function<std::vector<std::string>(const Container&)> command;
    std::function<std::string(const Container&)> config;
    const std::string* refusal; // the one line said, or null when none may be
    int runs;
    const char* loads = nullptr; // a fixture that loads in every run ("a loaded")
    // Tried under ThreadSanitizer too: not the system's interpreters (its runtime preloaded into
    // them and what they start makes them unreliable), nor the second wrapper (in that build
    // the wrappers hold a lock across the next definition, for the sanitizer's sake).
    bool under_thread_sanitizer = false;
    // The host forks processes of its own that may each say it once (a shell's subshells).
    bool said_per_process = false;
};

TEST(LoaderHosts, NoCrashHangOrLostVariableAndOneLineWhereRefused) {
    const std::vector<HostCase> cases{
        {"Perl writes %ENV 300 ms after a line with variables", QUARROW_PERL,
         [](const Container& c) {
             return foreign(c.command(QUARROW_PERL, c.data_tmp.string(), c.config.string(),
                                      {"-e", perl_script}));
         },
         [](const Container& c) {
             return line("all", (c.root / "first.so").string(), "QUARROW_CAPABILITY_FIRST=1") +
                    line("all", (c.root / "later.so").string(), "QUARROW_CAPABILITY_LATER=1",
                         "500");
         },
         &host_writes_itself, 8},
        {"Tcl writes env() while lines with variables come due", QUARROW_TCLSH,
         [](const Container& c) {
             const fs::path script = c.root / "writer.tcl";
             std::ofstream(script) << tcl_script;
             return foreign(c.command(QUARROW_TCLSH, c.data_tmp.string(), c.config.string(),
                                      {script.string()}));
         },
         [](const Container& c) {
             return line("all", (c.root / "first.so").string(), "QUARROW_CAPABILITY_FIRST=1") +
                    failing_lines(c, 6, 100);
         },
         &host_writes_itself, 8},
        {"bash, whose own setenv and getenv keep shell variables", QUARROW_BASH,
         [](const Container& c) {
             // The fixture records through the shell's environment, set before it starts.
             auto command = c.command(QUARROW_BASH, c.data_tmp.string(), c.config.string(),
                                      {"-c", bash_script});
             command.insert(command.begin() + 1, "QUARROW_TEST_RECORD=" + c.record.string());
             return foreign(command);
         },
         [](const Container& c) {
             return line("all", (c.root / "first.so").string(), "QUARROW_CAPABILITY_FIRST=1") +
                    line("all", fixture_a, "");
         },
         &not_the_loaders, 4, "a loaded", false, true},
        {"opened with dlopen, the main thread writing and checking", fault_host,
         [](const Container& c) {
             return preloading(
                 c.command(fault_host, c.data_tmp.string(), c.config.string(),
                           {"dlopen-writers", container::Built::library(), "0", "3000", "0"}),
                 "");
         },
         [](const Container& c) { return failing_lines(c, 40, 1); }, &not_the_loaders, 10, nullptr,
         true},
        {"opened with dlopen, four writer threads", fault_host,
         [](const Container& c) {
             return preloading(
                 c.command(fault_host, c.data_tmp.string(), c.config.string(),
                           {"dlopen-writers", container::Built::library(), "4", "3000", "0"}),
                 "");
         },
         // Not under ThreadSanitizer: the host's threads call the C library's setenv directly,
         // ordered by a lock the sanitizer cannot see.
         [](const Container& c) { return failing_lines(c, 40, 1); }, &not_the_loaders, 10},
        {"a dlsym-per-call setenv wrapper preloaded after the loader, four writer threads, "
         "initialisers calling setenv",
         fault_host,
         [](const Container& c) {
             return preloading(c.command(fault_host, c.data_tmp.string(), c.config.string(),
                                         {"env-writers", "4", "3000", "0"}),
                               setenv_wrapper);
         },
         [](const Container& c) {
             return line("all", fixture_a, c.record_env("QUARROW_TEST_SETENV=1"), "0") +
                    line("all", fixture_b, c.record_env("QUARROW_TEST_SETENV=1"), "5") +
                    line("all", fixture_c, c.record_env("QUARROW_TEST_SETENV=1"), "10") +
                    failing_lines(c, 20, 1);
         },
         nullptr, 8, "a loaded"},
    };
    std::string missing;
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        if (test.needs.empty() || (under_thread_sanitizer && !test.under_thread_sanitizer)) {
            missing += std::string(missing.empty() ? "" : ", ") + test.name;
            continue;
        }
        Container c;
        c.write_config_exactly(test.config(c));
        int crashed = 0, hung = 0, losing = 0, wrongly_said = 0;
        std::string example;
        for (int run = 0; run < test.runs; ++run) {
            ChildProcess host(test.command(c));
            // 32 readers under ThreadSanitizer take their time on a busy machine.
            const std::string out = host.readAll(under_thread_sanitizer ? 180s : 60s);
            const auto status = host.wait(10s);
            hung += !status.has_value();
            crashed += status.has_value() && *status != 0;
            losing += out.find("lost 0\n") == std::string::npos;
            std::size_t said = 0, expected = 0;
            std::istringstream lines(out);
            for (std::string text; std::getline(lines, text);) {
                said +=
                    text.rfind(not_the_loaders, 0) == 0 || text.rfind(host_writes_itself, 0) == 0;
                expected += test.refusal != nullptr && text.rfind(*test.refusal, 0) == 0;
            }
            const bool right =
                test.refusal == nullptr
                    ? said == 0
                    : expected == said && (said == 1 || (said > 1 && test.said_per_process));
            wrongly_said += !right;
            if ((!status || *status != 0 || !right || out.find("lost 0\n") == std::string::npos) &&
                example.empty()) {
                example = out;
            }
        }
        EXPECT_EQ(crashed, 0) << test.runs << " runs; for example:\n" << example;
        EXPECT_EQ(hung, 0) << test.runs << " runs";
        EXPECT_EQ(losing, 0) << test.runs << " runs; for example:\n" << example;
        EXPECT_EQ(wrongly_said, 0) << test.runs << " runs; for example:\n" << example;
        if (test.loads != nullptr) {
            // Capabilities go on loading: those without variables in a shell, and those whose
            // initialisers call setenv beside the second wrapper.
            EXPECT_GE(c.records_of(test.loads).size(), static_cast<std::size_t>(test.runs));
        }
    }
    if (!missing.empty()) {
        GTEST_SKIP() << "not tried (not installed, or under ThreadSanitizer): " << missing;
    }
}

// Readers in getenv on many threads while the loader changes the environment over and over. A
// reader may still walk an array however long ago it loaded `environ`: when the loader freed
// the arrays it had published once 16 newer ones were, readers crashed in the C library's
// getenv now and then, and a reader held up as long as the startup loop found the array's
// memory taken by the host's own allocations every time.
TEST(LoaderHosts, ManyReadersWhileTheLoaderChangesTheEnvironmentOverAndOver) {
    struct Case {
        const char* name;
        std::function<std::vector<std::string>(const Container&)> command;
        std::function<std::string(const Container&)> config;
        int runs;
        const char* said = nullptr; // what the host must print
    };
    const std::vector<Case> cases{
        {"the startup hook asked 2000 times (300 under AddressSanitizer, 100 under "
         "ThreadSanitizer), each call changing a variable",
         [](const Container& c) {
             const char* calls = under_thread_sanitizer ? "100" : sanitized ? "300" : "2000";
             return c.command(fault_host, c.data_tmp.string(), c.config.string(),
                              {"startup-readers", fixture_s, calls, "32"});
         },
         [](const Container&) { return "startup\tall\t" + fixture_s + "\tA=s\n"; }, 10,
         "held intact"},
        {"64 lines with variables of their own loaded at once",
         [](const Container& c) {
             return c.command({"getenv-race", "32", "QUARROW_CAPABILITY_63"});
         },
         [](const Container& c) { return failing_lines(c, 64, 0); }, 20},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        Container c;
        c.write_config_exactly(test.config(c));
        int failed = 0;
        std::string statuses;
        for (int run = 0; run < test.runs; ++run) {
            ChildProcess host(test.command(c));
            const std::string out = host.readAll(60s);
            const auto status = host.wait(10s);
            failed += !status.has_value() || *status != 0 ||
                      (test.said != nullptr && out.find(test.said) == std::string::npos);
            statuses += (status ? std::to_string(*status) : std::string("hung")) + " ";
        }
        EXPECT_EQ(failed, 0) << "exit statuses: " << statuses;
    }
}

} // namespace
