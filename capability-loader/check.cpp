// quarrow-check: tells what the loader would do with a configuration file in a given process,
// line by line. Inside an app the loader's diagnostics go to a standard error nobody reads; this
// runs the loader's own rules (its objects are linked in, nothing is reimplemented) and says for
// each line whether it loads, waits, is a startup line, is skipped and why, or is invalid with
// the exact text the loader prints. Nothing is opened with dlopen: no code of a library runs.
#include "activation.h"
#include "config.h"
#include "library_check.h"
#include "table.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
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
    "usage: quarrow-check [--executable PATH] [--tmpdir DIR] [--origin DIR] [--json] CONFIG\n"
    "       quarrow-check --help | --version\n";

// Stands for an app that the user installed into a simulator, so "user" lines apply.
constexpr const char* default_executable =
    "/CoreSimulator/Devices/DEVICE/data/Containers/Bundle/Application/APP/App.app/App";

struct options {
    std::string executable = default_executable;
    std::optional<std::string> tmpdir;
    // Where the loader library lies: what $ORIGIN means in its dlopen. By default the directory
    // of this program, beside which the build puts the library.
    std::optional<std::string> origin;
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

// Where the loader library lies: given, or beside this program.
std::string origin_of(const options& given) {
    return given.origin ? *given.origin : quarrow::check::program_directory();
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
    // Pieces of the environment field that the loader skips, having no "=".
    std::vector<std::string> invalid_assignments;
    std::string diagnostic;
    // Entry lines that load: the file dlopen opens, to tell one library under two names.
    std::optional<std::pair<dev_t, ino_t>> library;
    // Startup lines that the hook takes as the match for their library (whether or not their
    // environment can then be set): later lines for it are never looked at.
    bool startup_match = false;
};

// Control bytes made visible: a path or field that ends in a carriage return shows "\r".
std::string escaped(const std::string& text) {
    std::string out;
    for (const unsigned char c : text) {
        if (c == '\r') {
            out += "\\r";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x20 || c == 0x7f) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

bool valid_utf8(const std::string& text) {
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        std::size_t length = c < 0x80           ? 1
                             : (c >> 5) == 0x6  ? 2
                             : (c >> 4) == 0xe  ? 3
                             : (c >> 3) == 0x1e ? 4
                                                : 0;
        if (length == 0 || i + length > text.size() || (length == 2 && c < 0xc2)) {
            return false;
        }
        std::uint32_t code = length == 1 ? c : c & (0x7f >> length);
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xc0) != 0x80) {
                return false;
            }
            code = (code << 6) | (next & 0x3f);
        }
        if ((length == 3 && (code < 0x800 || (code >= 0xd800 && code <= 0xdfff))) ||
            (length == 4 && (code < 0x10000 || code > 0x10ffff))) {
            return false;
        }
        i += length;
    }
    return true;
}

std::string hex_bytes(const std::string& text) {
    std::string out;
    for (const unsigned char c : text) {
        char hex[4];
        std::snprintf(hex, sizeof hex, "%02x", c);
        out += hex;
    }
    return out;
}

// What the file `path` names is to the loader, or "" when dlopen may load it: a missing file,
// anything but a regular file (the loader does not open a named pipe, whose open would block
// it, nor a directory), a file the platform's dlopen refuses by its headers, a file cut short,
// and a link that would fail (a dependency or a symbol missing).
std::string library_failure(const std::string& path, const options& given,
                            std::optional<std::pair<dev_t, ino_t>>* identity) {
    struct stat status;
    if (::stat(path.c_str(), &status) != 0) {
        return errno == ENOENT || errno == ENOTDIR ? "no such file" : std::strerror(errno);
    }
    *identity = std::make_pair(status.st_dev, status.st_ino);
    if (!S_ISREG(status.st_mode)) {
        const char* kind = S_ISDIR(status.st_mode)    ? "a directory"
                           : S_ISFIFO(status.st_mode) ? "a named pipe"
                           : S_ISSOCK(status.st_mode) ? "a socket"
                           : S_ISCHR(status.st_mode) || S_ISBLK(status.st_mode)
                               ? "a device"
                               : "not a plain file";
        return std::string("not a regular file (") + kind + ")";
    }
    // O_NONBLOCK: should the file turn into a named pipe between the two looks, the open does
    // not wait for a writer.
    const int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (descriptor < 0) {
        return std::string("cannot be read: ") + std::strerror(errno);
    }
    std::string problem = quarrow::check::library_file_problem(
        descriptor, static_cast<std::uint64_t>(status.st_size));
    ::close(descriptor);
    if (problem.empty()) {
        problem = quarrow::check::library_link_problem(path, origin_of(given));
    }
    return problem;
}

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

// The pieces of an environment field that each_assignment skips for want of an "=": a typing
// slip the loader passes over without a word.
std::vector<std::string> pieces_without_equals(const char* environment) {
    std::vector<std::string> found;
    if (environment == nullptr) {
        return found;
    }
    const std::string field = environment;
    std::size_t start = 0;
    while (start <= field.size()) {
        std::size_t end = field.find(';', start);
        if (end == std::string::npos) {
            end = field.size();
        }
        const std::string piece = field.substr(start, end - start);
        if (!piece.empty() && piece.find('=') == std::string::npos) {
            found.push_back(piece);
        }
        start = end + 1;
    }
    return found;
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

std::string delay_note(const quarrow::line_fields& fields);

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
    report.startup_match = report.resolved.has_value();
    if (fields.environment != nullptr) {
        std::string copy = fields.environment;
        if (quarrow::apply_env(copy.data())) {
            report.verdict = "invalid";
            report.reason = "startup line whose environment cannot be set";
            return;
        }
    }
    report.verdict = "startup";
    report.reason = (report.resolved && report.regular ? "startup line, file exists"
                                                       : "startup line, no such file") +
                    delay_note(fields);
}

// The note on a delay field that counts as 0 although something was written there.
std::string delay_note(const quarrow::line_fields& fields) {
    if (quarrow::delay_usable(fields.delay)) {
        if (fields.delay != nullptr && *fields.delay != '\0' &&
            std::strtol(fields.delay, nullptr, 10) > static_cast<long>(quarrow::max_delay_ms)) {
            return " (the delay field '" + escaped(fields.delay) + "' is capped at " +
                   std::to_string(quarrow::max_delay_ms) + " ms)";
        }
        return "";
    }
    return " (the delay field '" + escaped(fields.delay) +
           "' is not a number of milliseconds and counts as 0)";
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
    // it only shows whether every assignment can be made. The loader makes the others all the
    // same and does not open the library.
    if (!quarrow::prepare_load(&entry)) {
        report.verdict = "invalid";
        report.reason = "an assignment cannot be set";
        if (report.environment.size() > 1) {
            report.reason += "; not loaded, the other assignments are made all the same";
        }
        return;
    }
    const std::string when = entry.delay_ms == 0
                                 ? std::string("at once")
                                 : "after " + std::to_string(entry.delay_ms) + " ms";
    const std::string note = delay_note(line.fields);
    const std::string failure =
        library_failure(quarrow::check::expand_dlopen_path(entry.path, origin_of(*run.given),
                                                           run.given->executable),
                        *run.given, &report.library);
    // Pieces without "=" are passed over without a word, whatever becomes of the library.
    std::string skipped;
    report.invalid_assignments = pieces_without_equals(line.fields.environment);
    for (const auto& piece : report.invalid_assignments) {
        skipped += (skipped.empty() ? "; the loader skips the assignment '" : ", '") +
                   escaped(piece) + "'";
    }
    if (!skipped.empty()) {
        skipped += ", which has no '='";
    }
    if (!failure.empty()) {
        // The loader looks before it opens: what is not a regular file never reaches dlopen.
        const bool refused = failure.rfind("not a regular file", 0) == 0;
        report.verdict = "fails";
        report.reason =
            (refused ? "not loaded " : "dlopen fails ") + when + ": " + failure + note + skipped;
        report.library.reset();
        return;
    }
    // Two spellings of one library are settled once every line is seen (settle_spellings). The
    // verdict stays what the loader does; an assignment lost makes the check fail all the same
    // (invalidAssignments), as the capability will miss it.
    report.verdict = entry.delay_ms == 0 ? "loads" : "delayed";
    report.reason = "loads " + when + note + skipped;
}

// One library under two names: dlopen opens it once, for the line whose time comes first (the
// first line among those of the same delay); every other line only gets the same library back,
// though its assignments are made at its own time.
void settle_spellings(std::vector<line_report>& lines) {
    for (auto& line : lines) {
        if (!line.library) {
            continue;
        }
        const line_report* opener = nullptr;
        for (const auto& other : lines) {
            if (other.library == line.library &&
                (opener == nullptr || other.delay_ms < opener->delay_ms)) {
                opener = &other;
            }
        }
        if (opener != &line) {
            line.verdict = "skipped";
            line.reason = "the library of line " + std::to_string(opener->number) +
                          " under another name: not loaded again, its assignments are made";
        }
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
        // The startup hook reads every line: the table's limit is not its.
        if (std::strncmp(line.text, quarrow::startup_prefix, quarrow::startup_prefix_length) == 0) {
            check_startup(report, line.text, run.given->executable);
            break;
        }
        describe_path(report, line.fields.path, false);
        report.verdict = "skipped";
        report.reason = "beyond the " + std::to_string(quarrow::slot_count) + "-entry limit";
        break;
    }
    if (report.startup_match) {
        // The hook takes the first matching line for a library; the later ones never count.
        for (const auto& earlier : run.lines) {
            if (earlier.startup_match && earlier.resolved == report.resolved) {
                report.startup_match = false;
                report.verdict = "skipped";
                report.reason = "startup line for the library of line " +
                                std::to_string(earlier.number) + ", which matches first";
                break;
            }
        }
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
        // The loader opens the configuration without following a last link (one that points
        // elsewhere would let another file stand in for it) and says nothing: it loads nothing.
        return {"not-regular", "is a symbolic link; the loader opens only a regular file itself, "
                               "never through a link, and loads nothing from it"};
    }
    if (!S_ISREG(status.st_mode)) {
        return {"not-regular", "is not a regular file; the loader loads nothing from it"};
    }
    // Open and read again for the reason: the loader keeps none.
    int error = 0;
    const int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (descriptor < 0) {
        error = errno;
    } else {
        char byte;
        if (::read(descriptor, &byte, 1) < 0) {
            error = errno;
        }
        ::close(descriptor);
    }
    return {"unreadable", std::string("cannot be read") +
                              (error != 0 ? ": " + std::string(std::strerror(error)) : "")};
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
    if (line.path && !valid_utf8(*line.path)) {
        // JSON strings are Unicode: bytes that are not UTF-8 would be replaced; these keep them.
        out["pathHex"] = hex_bytes(*line.path);
    }
    if (line.resolved) {
        out["resolvedPath"] = *line.resolved;
    }
    if (line.startup_match) {
        // The startup hook, asked by this line's library, stops here: it reads (and reports
        // faults in) no line after it.
        out["startupMatch"] = true;
    }
    if (!line.invalid_assignments.empty()) {
        out["invalidAssignments"] = line.invalid_assignments;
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
                        escaped(*line.path).c_str());
        } else {
            std::printf("%s", line.reason.c_str());
        }
        std::printf("\n");
        if (!line.environment.empty()) {
            const char* separator = "";
            std::printf("%*s", indent, "");
            for (const auto& [name, value] : line.environment) {
                std::printf("%s%s=%s", separator, escaped(name).c_str(), escaped(value).c_str());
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
            std::printf("%*s%s\n", indent, "",
                        escaped(line.diagnostic.substr(start, end - start)).c_str());
            start = end + 1;
        }
    }
}

// Returns the exit status: 0 when the file is usable and no line is invalid, fails to load or
// loses an assignment, 1 otherwise.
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
        settle_spellings(lines);
    }

    const bool usable = file.problems.empty();
    const bool valid = std::none_of(lines.begin(), lines.end(), [](const line_report& line) {
        return line.verdict == "invalid" || line.verdict == "fails" ||
               !line.invalid_assignments.empty();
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
    const auto usage_error = [](const std::string& what) {
        std::fprintf(stderr, "quarrow-check: %s\n", what.c_str());
        std::fputs(usage_text, stderr);
        return 2;
    };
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
        } else if (option && option_value(argc, argv, i, "--origin", value)) {
            given.origin = value;
        } else if (option) {
            for (const char* name : {"--executable", "--tmpdir", "--origin"}) {
                if (std::strcmp(argv[i], name) == 0) {
                    return usage_error(std::string(name) + " needs a value");
                }
            }
            return usage_error("unknown option '" + escaped(argv[i]) + "'");
        } else if (!have_config) {
            given.config = argv[i];
            have_config = true;
        } else {
            return usage_error("one configuration file at a time: '" + escaped(given.config) +
                               "' and '" + escaped(argv[i]) + "' given");
        }
    }
    if (!have_config) {
        return usage_error("no configuration file given");
    }
    if (given.config.empty()) {
        return usage_error("the configuration path is empty");
    }
    given.config = absolute(given.config);
    return check(given);
}
