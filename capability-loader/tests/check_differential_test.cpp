// quarrow-check against the real loader: configurations generated from fixed seeds, each judged
// by quarrow-check and then run by the library preloaded into the test host. Every line the tool
// says loads must load, every one it says fails must fail, every startup line it says matches
// must run its library's callback, and nothing else may happen.
#include "child_process.h"
#include "container.h"
#include "host.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using container::Container;
using loader_test::Host;
using nlohmann::json;
namespace fs = std::filesystem;

const std::map<std::string, std::string> fixtures{
    {"a", QUARROW_FIXTURE_A}, {"b", QUARROW_FIXTURE_B}, {"c", QUARROW_FIXTURE_C}};
const std::map<std::string, std::string> startup_fixtures{{"s", QUARROW_FIXTURE_S},
                                                          {"t", QUARROW_FIXTURE_T}};

// Files that are not libraries, and other names of the fixtures, in the container.
struct Paths {
    explicit Paths(const Container& c) {
        directory = (c.root / "a-directory").string();
        fs::create_directories(directory);
        text = (c.root / "text.so").string();
        std::ofstream(text) << "not a library\n";
        // An ELF header of the other class: dlopen refuses it by its first bytes.
        other_class = (c.root / "other-class.so").string();
        std::ofstream(other_class, std::ios::binary) << std::string("\x7f"
                                                                    "ELF\x01\x01\x01",
                                                                    7)
                                                     << std::string(57, '\0');
        missing = (c.root / "missing.so").string();
        for (const auto& [name, path] : fixtures) {
            const fs::path link = c.root / ("link-" + name + ".so");
            fs::create_symlink(path, link);
            links[name] = link.string();
        }
        for (const auto& [name, path] : startup_fixtures) {
            const fs::path link = c.root / ("link-" + name + ".so");
            fs::create_symlink(path, link);
            links[name] = link.string();
        }
        // What $ORIGIN is for the loader: the library's directory.
        origin = fs::path(container::Built::library()).parent_path().string();
    }
    std::string directory, text, other_class, missing, origin;
    std::map<std::string, std::string> links;
};

struct Generated {
    std::string content;
    std::map<std::string, std::string> fixture_of_path; // capability paths naming a fixture
};

template <typename T> const T& pick(std::mt19937& random, const std::vector<T>& choices) {
    return choices[std::uniform_int_distribution<std::size_t>(0, choices.size() - 1)(random)];
}

// A spelling of fixture `name`'s path: as built, with "//" or "/./" in it, through a symbolic
// link, or through $ORIGIN.
std::string spelling(std::mt19937& random, const Paths& paths, const std::string& name,
                     const std::string& path) {
    switch (std::uniform_int_distribution<int>(0, 4)(random)) {
    case 0:
        return "/" + path;
    case 1:
        return fs::path(path).parent_path().string() + "/./" + fs::path(path).filename().string();
    case 2:
        return paths.links.at(name);
    case 3: {
#ifdef QUARROW_SANITIZED
        // The sanitizers' dlopen calls the C library's: $ORIGIN is then their runtime's place.
        return path;
#else
        const std::string relative = fs::relative(path, paths.origin).string();
        return relative.rfind("..", 0) == 0 ? path : "/$ORIGIN/" + relative;
#endif
    }
    default:
        return path;
    }
}

Generated generate(unsigned seed, const Paths& paths) {
    std::mt19937 random(seed);
    Generated out;
    const int count = std::uniform_int_distribution<int>(1, 12)(random);
    const std::vector<std::string> scopes{"all", "all", "all", "all", "user", "ALL", "system"};
    const std::vector<std::string> environments{"", "", "A=1", "A=2;B=3", "=v;A=1", "B", "A=1;;"};
    const std::vector<std::string> delays{"", "", "0", "20", "60", "500ms", "-5", "30\r", " 7"};
    for (int i = 0; i < count; ++i) {
        const int kind = std::uniform_int_distribution<int>(0, 9)(random);
        std::string line;
        if (kind == 0) {
            line = pick(random, std::vector<std::string>{"", "# a comment", "all", "all\t"});
        } else if (kind <= 2) {
            const auto& [name, path] = *std::next(
                startup_fixtures.begin(), std::uniform_int_distribution<long>(0, 1)(random));
            const std::string where =
                pick(random, std::vector<std::string>{path, paths.links.at(name), "relative/s.so"});
            line = "startup\t" + pick(random, scopes) + "\t" + where + "\t" +
                   pick(random, environments) + "\t" +
                   pick(random, std::vector<std::string>{"", "0", "200", "x"});
        } else {
            std::string path;
            const int target = std::uniform_int_distribution<int>(0, 9)(random);
            if (target <= 5) {
                const auto& [name, built] =
                    *std::next(fixtures.begin(), std::uniform_int_distribution<long>(0, 2)(random));
                path = spelling(random, paths, name, built);
                out.fixture_of_path[path] = name;
            } else {
                path = pick(random,
                            std::vector<std::string>{paths.directory, paths.text, paths.other_class,
                                                     paths.missing, "relative.so"});
            }
            line = pick(random, scopes) + "\t" + path + "\t" + pick(random, environments) + "\t" +
                   pick(random, delays);
        }
        out.content += line + "\n";
    }
    return out;
}

// The names among the host's records of `event` ("loaded", "startup") that are in `among`.
std::set<std::string> recorded(const Container& c, const std::string& event,
                               const std::map<std::string, std::string>& among) {
    std::set<std::string> names;
    for (const auto& record : c.records()) {
        const auto space = record.find(' ');
        if (record.compare(space + 1, event.size() + 1, event + " ") == 0 &&
            among.count(record.substr(0, space)) != 0) {
            names.insert(record.substr(0, space));
        }
    }
    return names;
}

TEST(QuarrowCheckDifferential, PredictsTheLoaderOnGeneratedConfigurations) {
    Container c;
    const Paths paths(c);
    // Library files just written are opened only once they have been still for the loader's
    // settle time (settle_ms, 250 ms).
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    int disagreements = 0;
    for (unsigned seed = 1; seed <= 300 && disagreements < 5; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        fs::remove(c.record);
        const Generated generated = generate(seed, paths);
        // The last line tells when the loader is done: its delay is past every other one's.
        const std::string done = (c.root / ("done-" + std::to_string(seed) + ".so")).string();
        c.write_config_exactly(generated.content + "all\t" + done + "\t\t150\n");

        ChildProcess check({QUARROW_CHECK, "--json", "--executable", c.bundle_host.string(),
                            "--tmpdir", c.data_tmp.string(), c.config.string()});
        const json report = json::parse(check.readAll());
        check.wait();

        auto command = c.command();
        command.insert(command.begin() + 1, "QUARROW_TEST_RECORD=" + c.record.string());
        Host host(command);
        ASSERT_TRUE(host.await("could not load " + done + ":", 10s));
        for (const auto& [name, path] : startup_fixtures) {
            ASSERT_TRUE(host.ask("startup " + path, "returned"));
        }
        host.finish();

        // The hook, asked by s and by t, reads the lines up to the first that matches each; a
        // faulty startup line after both matches is never read.
        std::size_t hook_reads = 0;
        for (const auto& [name, built] : startup_fixtures) {
            std::size_t reads = report["lines"].size() + 1;
            for (const auto& line : report["lines"]) {
                if (line.value("startupMatch", false) &&
                    line.value("resolvedPath", "") == fs::canonical(built).string()) {
                    reads = line["line"];
                    break;
                }
            }
            hook_reads = std::max(hook_reads, reads);
        }
        std::set<std::string> loads, startups;
        bool agreed = true;
        for (const auto& line : report["lines"]) {
            const std::string verdict = line["verdict"];
            const std::string path = line["path"].is_string() ? std::string(line["path"]) : "";
            const auto fixture = generated.fixture_of_path.find(path);
            if ((verdict == "loads" || verdict == "delayed") &&
                fixture != generated.fixture_of_path.end()) {
                loads.insert(fixture->second);
            }
            if (verdict == "loads" || verdict == "delayed") {
                EXPECT_EQ(host.count("could not load " + path + ":"), 0u) << line.dump();
                agreed = agreed && host.count("could not load " + path + ":") == 0;
            }
            if (verdict == "fails" && path != done) {
                EXPECT_GE(host.count("could not load " + path + ":"), 1u) << line.dump();
                agreed = agreed && host.count("could not load " + path + ":") >= 1;
            }
            const bool startup_line = std::string(line["reason"]).rfind("startup", 0) == 0;
            if (verdict == "invalid" && line.contains("diagnostic") &&
                (!startup_line || line["line"] < hook_reads)) {
                std::string first = line["diagnostic"];
                first = first.substr(0, first.find('\n'));
                EXPECT_GE(host.count(first), 1u) << line.dump();
                agreed = agreed && host.count(first) >= 1;
            }
            if (verdict == "startup") {
                for (const auto& [name, built] : startup_fixtures) {
                    if (line.value("resolvedPath", "") == fs::canonical(built).string()) {
                        startups.insert(name);
                    }
                }
            }
        }
        const auto loaded = recorded(c, "loaded", fixtures);
        const auto called = recorded(c, "startup", startup_fixtures);
        EXPECT_EQ(loaded, loads) << report.dump(1);
        EXPECT_EQ(called, startups) << report.dump(1);
        agreed = agreed && loaded == loads && called == startups;
        disagreements += !agreed;
        if (!agreed) {
            ADD_FAILURE() << generated.content;
        }
    }
    EXPECT_EQ(disagreements, 0);
}

} // namespace
