// quarrow-check, run as a user runs it: configurations in a scratch directory, the verdicts read
// back from its --json object, its exit status, and the plain form once.
#include "child_process.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const std::string app_executable = "/sim/Containers/Bundle/Application/ID/App.app/App";
const std::string app_tmpdir = "/sim/Containers/Data/Application/ID/tmp";
const std::string fixture = QUARROW_FIXTURE_A;

class Scratch {
public:
    Scratch() {
        std::string pattern = (fs::temp_directory_path() / "quarrow-check-XXXXXX").string();
        path = ::mkdtemp(pattern.data());
    }
    ~Scratch() {
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
    fs::path write(const std::string& content, const std::string& name = "caps.tsv") const {
        std::ofstream(path / name, std::ios::binary | std::ios::trunc) << content;
        return path / name;
    }
    fs::path path;
};

struct Outcome {
    int status = -1;
    std::string output;
};

Outcome run(const std::vector<std::string>& arguments, const std::vector<std::string>& env = {}) {
    std::vector<std::string> argv{QUARROW_CHECK};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    ChildProcess child(argv, env);
    child.closeInput();
    Outcome result;
    result.output = child.readAll();
    result.status = child.wait(std::chrono::seconds(10)).value_or(-1000);
    return result;
}

// The --json object for `config` in an app process, and the exit status.
json check(const fs::path& config, int expected_status,
           const std::string& executable = app_executable) {
    const Outcome result =
        run({"--json", "--executable", executable, "--tmpdir", app_tmpdir, config.string()});
    EXPECT_EQ(result.status, expected_status) << result.output;
    try {
        return json::parse(result.output);
    } catch (const json::exception& error) {
        ADD_FAILURE() << error.what() << " in " << result.output;
        return json::object({{"lines", json::array()}, {"file", json::object()}});
    }
}

struct Verdict {
    std::string verdict;
    std::string reason;
    std::string diagnostic = "";
    unsigned delay = 0;
};

void expect_lines(const json& report, const std::vector<Verdict>& expected) {
    const json& lines = report["lines"];
    ASSERT_EQ(lines.size(), expected.size()) << report.dump(2);
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE("line " + std::to_string(i + 1));
        EXPECT_EQ(lines[i]["line"], i + 1);
        EXPECT_EQ(lines[i]["verdict"], expected[i].verdict);
        EXPECT_EQ(lines[i]["reason"], expected[i].reason);
        EXPECT_EQ(lines[i].value("diagnostic", ""), expected[i].diagnostic);
        EXPECT_EQ(lines[i]["delayMs"], expected[i].delay);
    }
}

TEST(QuarrowCheck, KindsOfLineAndScopes) {
    Scratch scratch;
    const auto config = scratch.write("# capabilities\n"
                                      "\n"
                                      "all\n"
                                      "all\t\t/x.so\n"
                                      "all\t" +
                                      fixture +
                                      "\n"
                                      "user\t/opt/user.so\n"
                                      "all\tlib/x.dylib\n"
                                      "system\tlib/x.dylib\n"
                                      "system\t/x.dylib\n"
                                      "ALL\t/x.dylib\n"
                                      "all\t/opt/more.so\t\t\t\textra\n");
    const std::vector<Verdict> in_bundle{
        {"skipped", "comment"},
        {"skipped", "empty line"},
        {"skipped", "no path field"},
        {"skipped", "no path field"},
        {"loads", "loads at once"},
        {"fails", "dlopen fails at once: no such file"},
        {"invalid", "path is not absolute",
         "[quarrow] ignoring capability path that is not absolute: lib/x.dylib\n"},
        // The path is checked before the scope.
        {"invalid", "path is not absolute",
         "[quarrow] ignoring capability path that is not absolute: lib/x.dylib\n"},
        {"invalid", "unknown scope",
         "[quarrow] ignoring capability with unknown scope 'system': /x.dylib\n"},
        {"invalid", "unknown scope",
         "[quarrow] ignoring capability with unknown scope 'ALL': /x.dylib\n"},
        {"fails", "dlopen fails at once: no such file"},
    };
    const json report = check(config, 1);
    expect_lines(report, in_bundle);
    EXPECT_EQ(report["lines"][4]["path"], fixture);
    EXPECT_EQ(report["lines"][4]["exists"], true);
    EXPECT_EQ(report["lines"][4]["regular"], true);
    EXPECT_EQ(report["lines"][5]["exists"], false);

    std::vector<Verdict> elsewhere = in_bundle;
    elsewhere[5] = {"skipped", "user scope, executable outside an app bundle"};
    expect_lines(check(config, 1, "/usr/bin/host"), elsewhere);
}

std::string not_a_delay(const std::string& field) {
    return " (the delay field '" + field + "' is not a number of milliseconds and counts as 0)";
}

TEST(QuarrowCheck, DelaysAndEnvironment) {
    Scratch scratch;
    const auto config = scratch.write("all\t/a.so\t\t250\n"
                                      "all\t/b.so\t\t12000\n"
                                      "all\t/c.so\t\t7 \n"
                                      "all\t/d.so\t\t 7\n"
                                      "all\t/e.so\t\tabc\n"
                                      "all\t/f.so\t\t250\r\n"
                                      "all\t/g.so\tA=1;;B;C=x=y\t0\n"
                                      "all\t/h.so\tA=1\r\n"
                                      "all\t/i.so\tA=1;=v;B=2\n");
    const json report = check(config, 1);
    expect_lines(report,
                 {
                     {"fails", "dlopen fails after 250 ms: no such file", "", 250},
                     {"fails",
                      "dlopen fails after 10000 ms: no such file (the delay field '12000' is "
                      "capped at 10000 ms)",
                      "", 10000},
                     {"fails", "dlopen fails at once: no such file" + not_a_delay("7 ")},
                     {"fails", "dlopen fails after 7 ms: no such file", "", 7},
                     {"fails", "dlopen fails at once: no such file" + not_a_delay("abc")},
                     {"fails", "dlopen fails at once: no such file" + not_a_delay("250\\r")},
                     {"fails", "dlopen fails at once: no such file; the loader skips the "
                               "assignment 'B', which has no '='"},
                     {"fails", "dlopen fails at once: no such file"},
                     {"invalid",
                      "an assignment cannot be set; not loaded, the other assignments "
                      "are made all the same",
                      "[quarrow] could not set  for a capability\n"
                      "[quarrow] not loading /i.so: its environment is incomplete\n"},
                 });
    const auto environment = [&](std::size_t line) {
        return report["lines"][line - 1]["environment"];
    };
    EXPECT_EQ(environment(1), json::array());
    EXPECT_EQ(environment(7),
              json::parse(R"([{"name":"A","value":"1"},{"name":"C","value":"x=y"}])"));
    EXPECT_EQ(environment(8), json::parse(R"([{"name":"A","value":"1\r"}])"));
    EXPECT_EQ(environment(9), json::parse(R"([{"name":"A","value":"1"},{"name":"","value":"v"},)"
                                          R"({"name":"B","value":"2"}])"));
}

TEST(QuarrowCheck, DuplicatePathsAndStartupLines) {
    Scratch scratch;
    const fs::path link = scratch.path / "link.so";
    fs::create_symlink(fixture, link);
    const auto config = scratch.write("all\t/a.so\tA=1\t500\n"
                                      "user\t/a.so\n"
                                      "startup\tall\t" +
                                      link.string() +
                                      "\tS=1\n"
                                      "startup\tall\t" +
                                      link.string() +
                                      "\t\t200\n"
                                      "startup\tall\trelative.so\n"
                                      "startup\tall\t/gone.so\n"
                                      "startup\tall\t/gone.so\t=v\n"
                                      "all\t/a.so\tA=2\n"
                                      "all\t/b.so\n");
    const std::vector<Verdict> expected{
        {"fails", "dlopen fails after 500 ms: no such file", "", 500},
        {"skipped", "duplicate of line 1"},
        {"startup", "startup line, file exists"},
        {"skipped", "startup line with a delay, never matches", "", 200},
        {"invalid", "startup line: path is not absolute",
         "[quarrow] ignoring capability path that is not absolute: relative.so\n"},
        {"startup", "startup line, no such file"},
        {"invalid", "startup line whose environment cannot be set",
         "[quarrow] could not set  for a capability\n"},
        {"skipped", "duplicate of line 1"},
        {"fails", "dlopen fails at once: no such file"},
    };
    const json report = check(config, 1);
    expect_lines(report, expected);
    EXPECT_EQ(report["lines"][2]["resolvedPath"], fs::canonical(fixture).string());
    EXPECT_EQ(report["lines"][2]["path"], link.string());

    // Outside a bundle the user line applies to nothing, so it duplicates nothing either.
    std::vector<Verdict> elsewhere = expected;
    elsewhere[1] = {"skipped", "user scope, executable outside an app bundle"};
    expect_lines(check(config, 1, "/usr/bin/host"), elsewhere);
}

TEST(QuarrowCheck, SixtyFiveApplyingLines) {
    Scratch scratch;
    std::string content = "startup\tall\t/s.so\n# startup lines and comments take no entry\n";
    for (int i = 0; i < 65; ++i) {
        content += "all\t/lib" + std::to_string(i) + ".so\n";
    }
    // Not parsed: the loader says nothing about it.
    content += "all\trelative.so\n";
    const json report = check(scratch.write(content), 1);
    std::vector<Verdict> expected{{"startup", "startup line, no such file"},
                                  {"skipped", "comment"}};
    for (int i = 0; i < 64; ++i) {
        expected.push_back({"fails", "dlopen fails at once: no such file"});
    }
    expected.push_back({"skipped", "beyond the 64-entry limit",
                        "[quarrow] more than 64 capabilities apply; ignoring the rest.\n"});
    expected.push_back({"skipped", "beyond the 64-entry limit"});
    expect_lines(report, expected);
}

TEST(QuarrowCheck, FileLevelProblems) {
    Scratch scratch;
    const auto target = scratch.write("all\t" + fixture + "\n");
    fs::create_symlink(target, scratch.path / "link.tsv");
    fs::create_directory(scratch.path / "directory.tsv");
    ASSERT_EQ(::mkfifo((scratch.path / "fifo.tsv").c_str(), 0644), 0);
    scratch.write(std::string(65534, '#'), "largest.tsv");
    scratch.write(std::string(65535, '#'), "too-large.tsv");
    scratch.write(std::string("all\t/x.so\n#\0all\t/y.so\n", 22), "nul.tsv");
    struct Case {
        std::string name;
        std::string problem; // empty when the file is usable
        std::size_t lines;
    };
    const std::vector<Case> cases{
        {"caps.tsv", "", 1},
        {"largest.tsv", "", 1},
        {"link.tsv", "not-regular", 0},
        {"directory.tsv", "not-regular", 0},
        {"fifo.tsv", "not-regular", 0},
        {"missing.tsv", "missing", 0},
        {"/proc/self/mem", "unreadable", 0}, // a regular file whose read fails
        {"too-large.tsv", "too-large", 0},
        {"nul.tsv", "nul-byte", 2},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        const json report = check(scratch.path / test.name, test.problem.empty() ? 0 : 1);
        if (test.problem == "unreadable") {
            EXPECT_EQ(report["file"]["problems"][0]["message"],
                      "cannot be read: Input/output error");
        }
        EXPECT_EQ(report["file"]["usable"], test.problem.empty());
        EXPECT_EQ(report["lines"].size(), test.lines);
        if (test.problem.empty()) {
            EXPECT_EQ(report["file"]["problems"], json::array());
        } else {
            ASSERT_EQ(report["file"]["problems"].size(), 1u);
            EXPECT_EQ(report["file"]["problems"][0]["code"], test.problem);
        }
    }
}

TEST(QuarrowCheck, Activation) {
    Scratch scratch;
    const auto config = scratch.write("all\t" + fixture + "\n");
    const std::string long_config = "/" + std::string(1019, 'd') + "/c.tsv";
    struct Case {
        std::vector<std::string> arguments;
        std::vector<std::string> environment;
        bool active;
        std::string reason;
    };
    const std::vector<Case> cases{
        {{"--tmpdir", app_tmpdir, config.string()}, {}, true, "active"},
        {{"--tmpdir=" + app_tmpdir, config.string()}, {}, true, "active"},
        {{config.string()}, {"TMPDIR=" + app_tmpdir}, true, "active"},
        {{config.string()}, {"TMPDIR"}, false, "TMPDIR is not set"},
        {{"--tmpdir", "/tmp", config.string()},
         {},
         false,
         "TMPDIR is not in an app data container (no /Containers/Data/Application/)"},
        {{"--tmpdir", app_tmpdir, "/caps.tsv"},
         {},
         false,
         "the configuration file lies directly in /"},
        {{"--tmpdir", app_tmpdir, (scratch.path / "gone" / "caps.tsv").string()},
         {},
         false,
         "the configuration directory is missing, or not readable and searchable"},
        {{"--tmpdir", app_tmpdir, long_config},
         {},
         false,
         "the configuration path has 1024 characters or more"},
        {{"--tmpdir", app_tmpdir, "--executable", "/" + std::string(1023, 'e'), config.string()},
         {},
         false,
         "the executable path has 1024 characters or more"},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.reason);
        std::vector<std::string> arguments{"--json"};
        arguments.insert(arguments.end(), test.arguments.begin(), test.arguments.end());
        const Outcome result = run(arguments, test.environment);
        const json report = json::parse(result.output);
        EXPECT_EQ(report["active"], test.active);
        EXPECT_EQ(report["activation"], test.reason);
    }

    // A relative configuration path names the file in the working directory.
    ChildProcess child({"/bin/sh", "-c",
                        "cd " + scratch.path.string() + " && exec " + QUARROW_CHECK +
                            " --json --tmpdir " + app_tmpdir + " caps.tsv"});
    const json report = json::parse(child.readAll());
    EXPECT_EQ(child.wait(), 0);
    EXPECT_EQ(report["active"], true);
    EXPECT_EQ(report["file"]["path"], config.string());
    EXPECT_EQ(report["lines"].size(), 1u);
}

TEST(QuarrowCheck, UsageErrorsSayWhatWasWrong) {
    Scratch scratch;
    const std::string config = scratch.write("").string();
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases{
        {{}, "no configuration file given"},
        {{""}, "the configuration path is empty"},
        {{config, "/b.tsv"},
         "one configuration file at a time: '" + config + "' and '/b.tsv' given"},
        {{"--verbose", config}, "unknown option '--verbose'"},
        {{config, "--executable"}, "--executable needs a value"},
        {{"--tmpdir"}, "--tmpdir needs a value"},
    };
    for (const auto& [arguments, message] : cases) {
        SCOPED_TRACE(::testing::PrintToString(arguments));
        // Standard error alone on the pipe: the message goes there, nothing to standard output.
        std::string command = std::string("exec ") + QUARROW_CHECK;
        for (const auto& argument : arguments) {
            command += " '" + argument + "'";
        }
        ChildProcess child({"/bin/sh", "-c", command + " 2>&1 >/dev/null"});
        const std::string errors = child.readAll();
        EXPECT_EQ(child.wait(), 2);
        EXPECT_EQ(errors.rfind("quarrow-check: " + message + "\nusage: quarrow-check", 0), 0u)
            << errors;
        EXPECT_EQ(run(arguments).output, "");
    }
    EXPECT_EQ(run({"--help"}).status, 0);
    // "--" ends the options: a file may begin with a dash.
    const Outcome dashed = run({"--json", "--", "-caps.tsv"});
    EXPECT_EQ(dashed.status, 1);
    EXPECT_NE(dashed.output.find("-caps.tsv"), std::string::npos);
}

// What dlopen makes of the path: the tokens it expands, the files it refuses, one library under
// two names; and startup lines as the hook reads them, limit or no limit.
TEST(QuarrowCheck, LibrariesAsDlopenSeesThemAndStartupLinesAsTheHookDoes) {
    Scratch scratch;
    const fs::path fixture_path = fs::canonical(fixture);
    fs::create_symlink(fixture_path, scratch.path / "link.so");
    std::ofstream(scratch.path / "text.so") << "text";
    std::ofstream(scratch.path / "other-class.so", std::ios::binary)
        << std::string("\x7f"
                       "ELF\x01\x01\x01",
                       7)
        << std::string(57, '\0');
    const std::string origin = fixture_path.parent_path().string();
    std::string content =
        "all\t" + (scratch.path / "text.so").string() + "\n" + "all\t" +
        (scratch.path / "other-class.so").string() + "\n" + "all\t" + scratch.path.string() + "\n" +
        "all\t/$ORIGIN/" + fixture_path.filename().string() + "\n" + "all\t/" +
        fixture_path.string() + "\tA=1\n" + "all\t" + (scratch.path / "link.so").string() + "\n" +
        "all\t/${LIB}/$PLATFORM/missing.so\n";
    for (int i = 0; i < 58; ++i) {
        content += "all\t" + fixture_path.string() + "/../" + std::to_string(i) + ".so\n";
    }
    content += "startup\tall\t" + (scratch.path / "link.so").string() + "\n" + "startup\tall\t" +
               fixture_path.string() + "\n";
    const Outcome result = run({"--json", "--executable", app_executable, "--tmpdir", app_tmpdir,
                                "--origin", origin, scratch.write(content).string()});
    EXPECT_EQ(result.status, 1);
    const json report = json::parse(result.output);
    const json& lines = report["lines"];
    ASSERT_EQ(lines.size(), 67u);
    const std::vector<std::pair<std::string, std::string>> expected{
        {"fails", "dlopen fails at once: not an ELF file"},
        {"fails", "dlopen fails at once: an ELF file of the other class (32/64-bit)"},
        {"fails", "not loaded at once: not a regular file (a directory)"},
        {"loads", "loads at once"},
        {"skipped", "the library of line 4 under another name: not loaded again, its assignments "
                    "are made"},
        {"skipped", "the library of line 4 under another name: not loaded again, its assignments "
                    "are made"},
        {"fails", "dlopen fails at once: no such file"},
    };
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(i + 1);
        EXPECT_EQ(lines[i]["verdict"], expected[i].first);
        EXPECT_EQ(lines[i]["reason"], expected[i].second);
    }
    EXPECT_EQ(lines[64]["verdict"], "skipped"); // the 65th applying line
    EXPECT_EQ(lines[65]["verdict"], "startup") << lines[65].dump();
    EXPECT_EQ(lines[65]["startupMatch"], true);
    EXPECT_EQ(lines[66]["verdict"], "skipped");
    EXPECT_EQ(lines[66]["reason"], "startup line for the library of line 66, which matches first");
}

// What the loader refuses that no header check of the first bytes shows: a file that is not
// regular, one cut short while it is copied, an executable, a link that fails; and one library
// under two names whose first line waits.
TEST(QuarrowCheck, LibrariesTheLoaderRefusesAndOneLibraryUnderTwoNames) {
    Scratch scratch;
    const fs::path fixture_path = fs::canonical(fixture);
    ASSERT_EQ(::mkfifo((scratch.path / "pipe.so").c_str(), 0644), 0);
    std::ifstream whole(fixture_path, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(whole)), {});
    // Cut inside the loadable segments, as a copy still in progress is; debugging sections past
    // them would not matter to dlopen.
    scratch.write(bytes.substr(0, 2048), "half.so");
    fs::create_symlink(fixture_path, scratch.path / "link.so");
    const std::string executable = fs::canonical(QUARROW_CHECK).string();
    const auto config = scratch.write(
        "all\t" + (scratch.path / "pipe.so").string() + "\n" + "all\t" +
        (scratch.path / "half.so").string() + "\n" + "all\t" + executable + "\n" + "all\t" +
        QUARROW_FIXTURE_NEEDS_ABSENT + "\n" + "all\t" + QUARROW_FIXTURE_UNDEFINED + "\n" + "all\t" +
        (scratch.path / "link.so").string() + "\tA=1;B\t300\n" + "all\t" + fixture_path.string() +
        "\tC=1\n");
    const json report = check(config, 1);
    const json& lines = report["lines"];
    ASSERT_EQ(lines.size(), 7u) << report.dump(2);
    const std::vector<std::pair<std::string, std::string>> expected{
        {"fails", "not loaded at once: not a regular file (a named pipe)"},
        {"fails", "dlopen fails at once: truncated: "},
        {"fails", "dlopen fails at once: a position-independent executable, which dlopen refuses"},
        {"fails", "dlopen fails at once: needs libquarrow_fixture_absent.so, which is not in the "
                  "library path"},
        {"fails", "dlopen fails at once: undefined symbol quarrow_fixture_defined_nowhere"},
        // Line 7 loads at once; when line 6's time comes, dlopen only returns that library.
        {"skipped",
         "the library of line 7 under another name: not loaded again, its assignments are made"},
        {"loads", "loads at once"},
    };
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(i + 1);
        EXPECT_EQ(lines[i]["verdict"], expected[i].first);
        EXPECT_EQ(lines[i]["reason"].get<std::string>().rfind(expected[i].second, 0), 0u)
            << lines[i]["reason"];
    }

    // An assignment without "=" in a line that loads: the capability misses it, so the check
    // fails (status 1) though the verdict stays what the loader does.
    const json slip = check(scratch.write("all\t" + fixture_path.string() + "\tA=1;B;C\n"), 1);
    EXPECT_EQ(slip["lines"][0]["verdict"], "loads");
    EXPECT_EQ(slip["lines"][0]["invalidAssignments"], json::parse(R"(["B","C"])"));
    EXPECT_EQ(slip["lines"][0]["reason"],
              "loads at once; the loader skips the assignment 'B', 'C', which has no '='");
}

// Control bytes shown escaped, and path bytes that are not UTF-8 kept in --json.
TEST(QuarrowCheck, ControlBytesAndPathsThatAreNotUtf8) {
    Scratch scratch;
    const auto config = scratch.write("all\t/a.so\r\nall\t/b\xff.so\tA=1\r\n");
    const Outcome plain =
        run({"--executable", app_executable, "--tmpdir", app_tmpdir, config.string()});
    EXPECT_NE(plain.output.find("  /a.so\\r\n"), std::string::npos) << plain.output;
    EXPECT_NE(plain.output.find("A=1\\r\n"), std::string::npos) << plain.output;
    const json report = check(config, 1);
    EXPECT_FALSE(report["lines"][0].contains("pathHex"));
    EXPECT_EQ(report["lines"][1]["pathHex"], "2f62ff2e736f");
}

TEST(QuarrowCheck, PlainOutputIsAligned) {
    Scratch scratch;
    const auto config = scratch.write("# caps\n"
                                      "all\t/a.so\tA=1;B=2\n"
                                      "all\t/b.so\t\t500\n"
                                      "all\tlib/x.so\n");
    const Outcome result =
        run({"--executable", "/usr/bin/host", "--tmpdir", "/tmp", config.string()});
    EXPECT_EQ(result.status, 1);
    const std::string header = "configuration  " + config.string() +
                               " (53 bytes)\n"
                               "executable     /usr/bin/host\n"
                               "TMPDIR         /tmp\n"
                               "activation     TMPDIR is not in an app data container "
                               "(no /Containers/Data/Application/)\n";
    EXPECT_EQ(result.output,
              header + "1  skipped  comment\n"
                       "2  fails    dlopen fails at once: no such file       /a.so\n"
                       "            A=1 B=2\n"
                       "3  fails    dlopen fails after 500 ms: no such file  /b.so\n"
                       "4  invalid  path is not absolute                     lib/x.so\n"
                       "            [quarrow] ignoring capability path that is not absolute: "
                       "lib/x.so\n");
}

} // namespace
