// quarrow-check: tells what the loader would do with a configuration file in a given process,
// line by line. Inside an app the loader's diagnostics go to a standard error nobody reads; this
// runs the loader's own rules (its objects are linked in, nothing is reimplemented) and says for
// each line whether it loads, waits, is a startup line, is skipped and why, or is invalid with
// the exact text the loader prints. Nothing is opened with dlopen.
#include "activation.h"
#include "config.h"
#include "table.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using nlohmann::json;
using quarrow::line_fate;
using quarrow::pass_fate;

constexpr const char* usage_text =
    "usage: quarrow-check [--executable PATH] [--tmpdir DIR] [--json] CONFIG\n"
    "       quarrow-check --help | --version\n";

// Stands for an app that the user installed into a simulator, so "user" lines apply.
constexpr const char* default_executable =
    "/CoreSimulator/Devices/DEVICE/data/Containers/Bundle/Application/APP/App.app/App";

struct options {
    std::string executable = default_executable;
    std::optional<std::string> tmpdir;
    std::string config;
    bool json = false;
};

// Collects what the loader's code writes to standard error while it runs, so that each line's
// diagnostics are the loader's own bytes. Without a temporary file they go to standard error.
class error_capture {
public:
    error_capture() {
        std::fflush(stderr);
        file_ = std::tmpfile();
        saved_ = ::dup(STDERR_FILENO);
        if (file_ == nullptr || saved_ < 0 || ::dup2(::fileno(file_), STDERR_FILENO) < 0) {
            release();
        }
    }
    ~error_capture() {
        std::fflush(stderr);
        if (saved_ >= 0) {
            ::dup2(saved_, STDERR_FILENO);
        }
        release();
    }
    error_capture(const error_capture&) = delete;
    error_capture& operator=(const error_capture&) = delete;

    // What was written since the last call.
    std::string take() {
        std::fflush(stderr);
        std::string text;
        if (file_ == nullptr) {
            return text;
        }
        std::fseek(file_, offset_, SEEK_SET);
        char chunk[4096];
        std::size_t count;
        while ((count = std::fread(chunk, 1, sizeof chunk, file_)) > 0) {
            text.append(chunk, count);
        }
        offset_ += static_cast<long>(text.size());
        return text;
    }

private:
    void release() {
        if (saved_ >= 0) {
            ::close(saved_);
            saved_ = -1;
        }
        if (file_ != nullptr) {
            std::fclose(file_);
            file_ = nullptr;
        }
    }
    std::FILE* file_ = nullptr;
    int saved_ = -1;
    long offset_ = 0;
};

std::string activation_reason(quarrow::activation verdict) {
    using quarrow::activation;
    switch (verdict) {
    case activation::active:
        return "active";
    case activation::tmpdir_unset:
        return "TMPDIR is not set";
    case activation::tmpdir_outside_container:
        return "TMPDIR is not in an app data container (no /Containers/Data/Application/)";
    case activation::config_unset:
        return "no configuration path";
    case activation::config_relative:
        return "the configuration path is not absolute";
    case activation::config_too_long:
        return "the configuration path has 1024 characters or more";
    case activation::config_in_root:
        return "the configuration file lies directly in /";
    case activation::directory_inaccessible:
        return "the configuration directory is missing, or not readable and searchable";
    }
    return "unknown";
}

struct line_report {
    std::size_t number = 0;
    std::string verdict;
    std::string reason;
    std::optional<std::string> path;
    std::optional<std::string> resolved; // startup lines: the path with links resolved
    bool exists = false;
    bool regular = false;
    std::uint32_t delay_ms = 0;
    std::vector<std::pair<std::string, std::string>> environment;
    std::string diagnostic;
};

void describe_path(line_report& report, const char* path, bool resolve) {
    if (path == nullptr) {
        return;
    }
    report.path = path;
    if (path[0] != '/') {
        return;
    }
    // dlopen and realpath follow symbolic links, so stat does too.
    struct stat status;
    report.exists = ::stat(path, &status) == 0;
    report.regular = report.exists && S_ISREG(status.st_mode);
    if (resolve) {
        if (char* resolved = ::realpath(path, nullptr)) {
            report.resolved = resolved;
            std::free(resolved);
        }
    }
}

bool record_assignment(void* context, const char* name, const char* value) {
    static_cast<line_report*>(context)->environment.emplace_back(name, value);
    return true;
}

void list_environment(line_report& report, const char* environment) {
    if (environment == nullptr) {
        return;
    }
    std::string copy = environment;
    quarrow::each_assignment(copy.data(), record_assignment, &report);
}

// What the line's fate says when the line does not apply: a reason, and whether the loader
// complains about it.
void not_applying(line_report& report, line_fate fate) {
    switch (fate) {
    case line_fate::empty:
        report.verdict = "skipped", report.reason = "empty line";
        break;
    case line_fate::comment:
        report.verdict = "skipped", report.reason = "comment";
        break;
    case line_fate::no_path:
        report.verdict = "skipped", report.reason = "no path field";
        break;
    case line_fate::other_process:
        report.verdict = "skipped", report.reason = "user scope, executable outside an app bundle";
        break;
    case line_fate::relative_path:
        report.verdict = "invalid", report.reason = "path is not absolute";
        break;
    case line_fate::unknown_scope:
        report.verdict = "invalid", report.reason = "unknown scope";
        break;
    case line_fate::applies:
        break;
    }
}

struct checking {
    const options* given;
    quarrow::capability_slot* entries;
    std::vector<std::size_t> entry_lines; // the line number of each collected entry
    std::vector<line_report> lines;
    error_capture* capture;
};

// A startup line as the startup hook sees it: the rest of the line parsed like a capability
// line, no delay allowed, its environment applied before the callback runs.
void check_startup(line_report& report, char* text, const std::string& executable) {
    char* rest = text + quarrow::startup_prefix_length;
    quarrow::line_fields fields;
    const line_fate fate = quarrow::classify_line(rest, executable.c_str(), &fields);
    describe_path(report, fields.path, true);
    if (fate != line_fate::applies) {
        quarrow::report_line(fate, fields);
        not_applying(report, fate);
        report.reason = "startup line: " + report.reason;
        return;
    }
    report.delay_ms = fields.delay_ms;
    list_environment(report, fields.environment);
    if (fields.delay_ms != 0) {
        report.verdict = "skipped";
        report.reason = "startup line with a delay, never matches";
        return;
    }
    if (fields.environment != nullptr) {
        std::string copy = fields.environment;
        if (quarrow::apply_env(copy.data())) {
            report.verdict = "invalid";
            report.reason = "startup line whose environment cannot be set";
            return;
        }
    }
    report.verdict = "startup";
    report.reason = report.resolved && report.regular ? "startup line, file exists"
                                                      : "startup line, no such file";
}

void check_entry(checking& run, line_report& report, const quarrow::pass_line& line) {
    const quarrow::capability_slot& entry = run.entries[line.entry];
    run.entry_lines.push_back(line.number);
    describe_path(report, entry.path, false);
    list_environment(report, line.fields.environment);
    report.delay_ms = entry.delay_ms;
    const std::size_t first = quarrow::first_listing(run.entries, line.entry);
    if (first != line.entry) {
        report.verdict = "skipped";
        report.reason = "duplicate of line " + std::to_string(run.entry_lines[first]);
        return;
    }
    // The environment is applied here as the loader applies it before dlopen; in this process
    // it only shows whether every assignment can be made.
    if (!quarrow::prepare_load(&entry)) {
        report.verdict = "invalid";
        report.reason = "an assignment cannot be set";
        return;
    }
    report.verdict = entry.delay_ms == 0 ? "loads" : "delayed";
    report.reason = entry.delay_ms == 0 ? "loads at once"
                                        : "loads after " + std::to_string(entry.delay_ms) + " ms";
    if (!report.regular) {
        report.reason += report.exists ? ", not a regular file" : ", no such file";
    }
}

void observe_line(void* context, const quarrow::pass_line& line) {
    auto& run = *static_cast<checking*>(context);
    line_report report;
    report.number = line.number;
    switch (line.fate) {
    case pass_fate::startup:
        check_startup(report, line.text, run.given->executable);
        break;
    case pass_fate::not_applying:
        describe_path(report, line.fields.path, false);
        not_applying(report, line.parsed);
        break;
    case pass_fate::entry:
        check_entry(run, report, line);
        break;
    case pass_fate::beyond_limit:
        describe_path(report, line.fields.path, false);
        report.verdict = "skipped";
        report.reason = "beyond the " + std::to_string(quarrow::slot_count) + "-entry limit";
        break;
    }
    report.diagnostic = run.capture->take();
    run.lines.push_back(std::move(report));
}

struct file_problem {
    std::string code;
    std::string message;
};

struct file_report {
    std::optional<long long> bytes;
    std::vector<file_problem> problems;
};

// Why read_config refused the file, told from what the path is.
file_problem unreadable(const std::string& path) {
    struct stat status;
    if (::lstat(path.c_str(), &status) != 0) {
        return {"missing", std::string("cannot be opened: ") + std::strerror(errno)};
    }
    if (S_ISLNK(status.st_mode)) {
        return {"not-regular", "is a symbolic link; the loader opens only the file itself"};
    }
    if (!S_ISREG(status.st_mode)) {
        return {"not-regular", "is not a regular file"};
    }
    return {"unreadable", "cannot be read"};
}

std::string absolute(const std::string& path) {
    if (!path.empty() && path[0] == '/') {
        return path;
    }
    std::vector<char> directory(4096);
    while (::getcwd(directory.data(), directory.size()) == nullptr && errno == ERANGE) {
        directory.resize(directory.size() * 2);
    }
    return std::string(directory.data()) + "/" + path;
}

json to_json(const line_report& line) {
    json environment = json::array();
    for (const auto& [name, value] : line.environment) {
        environment.push_back({{"name", name}, {"value", value}});
    }
    json out = {{"line", line.number},      {"verdict", line.verdict},
                {"reason", line.reason},    {"path", line.path ? json(*line.path) : json(nullptr)},
                {"exists", line.exists},    {"regular", line.regular},
                {"delayMs", line.delay_ms}, {"environment", environment}};
    if (line.resolved) {
        out["resolvedPath"] = *line.resolved;
    }
    if (!line.diagnostic.empty()) {
        out["diagnostic"] = line.diagnostic;
    }
    return out;
}

void print_plain(const options& given, const std::optional<std::string>& tmpdir,
                 const std::string& activation, const file_report& file,
                 const std::vector<line_report>& lines) {
    std::printf("configuration  %s", given.config.c_str());
    if (file.bytes) {
        std::printf(" (%lld bytes)", *file.bytes);
    }
    std::printf("\nexecutable     %s\nTMPDIR         %s\nactivation     %s\n",
                given.executable.c_str(), tmpdir ? tmpdir->c_str() : "(not set)",
                activation.c_str());
    for (const auto& problem : file.problems) {
        std::printf("file           %s\n", problem.message.c_str());
    }
    std::size_t reason_width = 0;
    for (const auto& line : lines) {
        reason_width = std::max(reason_width, line.reason.size());
    }
    const int number_width = static_cast<int>(std::to_string(lines.size()).size());
    const int indent = number_width + 2 + 7 + 2;
    for (const auto& line : lines) {
        std::printf("%*zu  %-7s  ", number_width, line.number, line.verdict.c_str());
        if (line.path) {
            std::printf("%-*s  %s", static_cast<int>(reason_width), line.reason.c_str(),
                        line.path->c_str());
        } else {
            std::printf("%s", line.reason.c_str());
        }
        std::printf("\n");
        if (!line.environment.empty()) {
            const char* separator = "";
            std::printf("%*s", indent, "");
            for (const auto& [name, value] : line.environment) {
                std::printf("%s%s=%s", separator, name.c_str(), value.c_str());
                separator = " ";
            }
            std::printf("\n");
        }
        std::size_t start = 0;
        while (start < line.diagnostic.size()) {
            std::size_t end = line.diagnostic.find('\n', start);
            if (end == std::string::npos) {
                end = line.diagnostic.size();
            }
            std::printf("%*s%s\n", indent, "", line.diagnostic.substr(start, end - start).c_str());
            start = end + 1;
        }
    }
}

// Returns the exit status: 0 when the file is usable and every line valid, 1 otherwise.
int check(const options& given) {
    const std::optional<std::string> tmpdir =
        given.tmpdir
            ? given.tmpdir
            : (std::getenv("TMPDIR") != nullptr ? std::optional<std::string>(std::getenv("TMPDIR"))
                                                : std::nullopt);
    quarrow::activation verdict =
        quarrow::check_activation(tmpdir ? tmpdir->c_str() : nullptr, given.config.c_str());
    std::string activation = activation_reason(verdict);
    // The loader stops where the executable path does not fit its buffer.
    if (verdict == quarrow::activation::active &&
        given.executable.size() >= quarrow::path_capacity) {
        activation = "the executable path has 1024 characters or more";
    }
    const bool active = activation == "active";

    file_report file;
    std::vector<line_report> lines;
    std::vector<char> buffer(quarrow::config_buffer_size);
    const int result = quarrow::read_config(given.config.c_str(), buffer.data());
    struct stat status;
    if (::stat(given.config.c_str(), &status) == 0 && S_ISREG(status.st_mode)) {
        file.bytes = static_cast<long long>(status.st_size);
    }
    if (result == -1) {
        file.problems.push_back(unreadable(given.config));
    } else if (result == 1) {
        file.problems.push_back(
            {"too-large", "holds " + std::to_string(quarrow::config_size_limit) +
                              " bytes or more; the loader loads nothing from it (at most " +
                              std::to_string(quarrow::config_size_limit - 1) + ")"});
    } else {
        const std::size_t length = std::strlen(buffer.data());
        if (file.bytes && static_cast<long long>(length) < *file.bytes) {
            file.problems.push_back({"nul-byte", "has a NUL byte at offset " +
                                                     std::to_string(length) +
                                                     "; the loader reads nothing after it"});
        }
        std::vector<quarrow::capability_slot> entries(quarrow::slot_count);
        error_capture capture;
        checking run{&given, entries.data(), {}, {}, &capture};
        quarrow::collect_entries(buffer.data(), given.executable.c_str(), entries.data(),
                                 observe_line, &run);
        lines = std::move(run.lines);
    }

    const bool usable = file.problems.empty();
    const bool valid = std::none_of(lines.begin(), lines.end(), [](const line_report& line) {
        return line.verdict == "invalid";
    });
    if (given.json) {
        json problems = json::array();
        for (const auto& problem : file.problems) {
            problems.push_back({{"code", problem.code}, {"message", problem.message}});
        }
        json out_lines = json::array();
        for (const auto& line : lines) {
            out_lines.push_back(to_json(line));
        }
        const json out = {{"active", active},
                          {"activation", activation},
                          {"executable", given.executable},
                          {"tmpdir", tmpdir ? json(*tmpdir) : json(nullptr)},
                          {"file",
                           {{"path", given.config},
                            {"bytes", file.bytes ? json(*file.bytes) : json(nullptr)},
                            {"usable", usable},
                            {"problems", problems}}},
                          {"lines", out_lines}};
        std::printf("%s\n", out.dump(-1, ' ', false, json::error_handler_t::replace).c_str());
    } else {
        print_plain(given, tmpdir, activation, file, lines);
    }
    return usable && valid ? 0 : 1;
}

// Accepts "--name VALUE" and "--name=VALUE".
bool option_value(int argc, char** argv, int& i, const char* name, std::string& value) {
    const std::size_t length = std::strlen(name);
    if (std::strncmp(argv[i], name, length) != 0) {
        return false;
    }
    if (argv[i][length] == '=') {
        value = argv[i] + length + 1;
        return true;
    }
    if (argv[i][length] == '\0' && i + 1 < argc) {
        value = argv[++i];
        return true;
    }
    return false;
}

} // namespace

// An exception that escapes (only std::bad_alloc can) ends the check abnormally, with a status
// that is not 0, as a failed check should end.
// NOLINTNEXTLINE(bugprone-exception-escape)
int main(int argc, char** argv) {
    options given;
    bool have_config = false;
    bool options_done = false;
    for (int i = 1; i < argc; ++i) {
        std::string value;
        const bool option = !options_done && argv[i][0] == '-' && argv[i][1] != '\0';
        if (option && std::strcmp(argv[i], "--") == 0) {
            options_done = true;
        } else if (option &&
                   (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0)) {
            std::fputs(usage_text, stdout);
            return 0;
        } else if (option && std::strcmp(argv[i], "--version") == 0) {
            std::fputs("quarrow-check " VELTARA_VERSION "\n", stdout);
            return 0;
        } else if (option && std::strcmp(argv[i], "--json") == 0) {
            given.json = true;
        } else if (option && option_value(argc, argv, i, "--executable", value)) {
            given.executable = value;
        } else if (option && option_value(argc, argv, i, "--tmpdir", value)) {
            given.tmpdir = value;
        } else if (!option && !have_config) {
            given.config = argv[i];
            have_config = true;
        } else {
            std::fputs(usage_text, stderr);
            return 2;
        }
    }
    if (!have_config || given.config.empty()) {
        std::fputs(usage_text, stderr);
        return 2;
    }
    given.config = absolute(given.config);
    return check(given);
}
