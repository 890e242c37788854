// Runs the built veltara-transcriber the way the host does and checks the contract every run
// must keep: exactly one line on standard output, nothing on standard error, an exit status
// that matches the object's shape.
#pragma once

#include "child_process.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace transcriber_test {

// The Whisper model folder the transcriber runs with in this test run (VELTARA_TRANSCRIBER_MODEL,
// which ctest sets for the Whisper run of the tests), or empty when PocketSphinx transcribes
// (ctest points the models folder at an empty place for that run).
inline std::string whisperModel() {
    const char* folder = std::getenv("VELTARA_TRANSCRIBER_MODEL");
    return folder != nullptr ? folder : "";
}

// In the PocketSphinx run no Whisper model may be found where the transcriber looks for one:
// the user's models folder is pointed at a place that does not exist, for every run of the
// transcriber that this test program starts.
inline const bool noWhisperModelsInThePocketsphinxRun = [] {
    if (whisperModel().empty()) {
        ::unsetenv("VELTARA_TRANSCRIBER_MODEL");
        ::setenv("XDG_DATA_HOME", "/nonexistent/veltara-transcriber-tests", 1);
    }
    return true;
}();

// Skips the test in the Whisper run: it is about PocketSphinx and its model.
#define SKIP_WITH_WHISPER(why)                                                                     \
    do {                                                                                           \
        if (!::transcriber_test::whisperModel().empty()) {                                         \
            GTEST_SKIP() << "PocketSphinx only: " << (why);                                        \
        }                                                                                          \
    } while (false)

// Skips the test in the Whisper run when the model is not there: the fixture that downloads it
// found the model hub unreachable.
#define SKIP_WITHOUT_WHISPER_MODEL()                                                               \
    do {                                                                                           \
        if (!::transcriber_test::whisperModel().empty() &&                                         \
            !std::filesystem::exists(::transcriber_test::whisperModel() + "/model.safetensors")) { \
            GTEST_SKIP() << "the Whisper model was not downloaded (is the model hub reachable?): " \
                         << ::transcriber_test::whisperModel();                                    \
        }                                                                                          \
    } while (false)

struct Run {
    std::string output; // standard output and standard error together
    std::optional<int> status;
    nlohmann::json object;
};

// Starts the transcriber with `arguments` (after the program path) in `directory`; on the
// cores listed in `cores` (taskset's form, "0" or "0,1") when it is not empty; through the
// command `wrapper` (prlimit and the like, which runs the rest) when it is not empty; the
// program at `program` when it is given.
inline std::unique_ptr<ChildProcess> start(const std::vector<std::string>& arguments,
                                           const std::vector<std::string>& environment = {},
                                           const std::string& directory = ".",
                                           const std::string& cores = "",
                                           const std::vector<std::string>& wrapper = {},
                                           const std::string& program = VELTARA_TRANSCRIBER) {
    // Standard error joins standard output, so a stray engine message breaks the one-line check.
    std::vector<std::string> command = {"/bin/sh", "-c", "cd \"$0\" && exec \"$@\" 2>&1",
                                        directory};
    if (!cores.empty()) {
        command.insert(command.end(), {"/usr/bin/taskset", "-c", cores});
    }
    command.insert(command.end(), wrapper.begin(), wrapper.end());
    command.push_back(program);
    command.insert(command.end(), arguments.begin(), arguments.end());
    return std::make_unique<ChildProcess>(command, environment);
}

inline Run finish(ChildProcess& child, std::chrono::seconds timeout = std::chrono::seconds(120)) {
    Run run;
    run.output = child.readAll(timeout);
    run.status = child.wait(std::chrono::seconds(10));
    EXPECT_EQ(run.output.find('\n'), run.output.size() - 1)
        << "not exactly one line: " << run.output;
    run.object = nlohmann::json::parse(run.output, nullptr, false);
    EXPECT_TRUE(run.object.is_object()) << run.output;
    if (run.object.is_object()) {
        EXPECT_EQ(run.status, run.object.contains("text") ? 0 : 1) << run.output;
    }
    return run;
}

inline Run transcribe(const std::vector<std::string>& arguments,
                      const std::vector<std::string>& environment = {},
                      const std::string& directory = ".") {
    return finish(*start(arguments, environment, directory));
}

// Runs a helper tool to its end; its exit status, or none when it did not end in time.
inline std::optional<int> runTool(const std::vector<std::string>& command,
                                  std::chrono::seconds timeout = std::chrono::seconds(120)) {
    ChildProcess child(command);
    child.readAll(timeout);
    // A tool that closed its output early (or never had one) may still be working.
    return child.wait(timeout);
}

// A temporary directory, removed with everything in it.
class TemporaryDirectory {
public:
    TemporaryDirectory() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "veltara-transcriber-XXXXXX").string();
        path_ = ::mkdtemp(pattern.data()) ? pattern : std::string();
    }
    ~TemporaryDirectory() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// The processes `pid` has started and not yet reaped.
inline std::vector<pid_t> childrenOf(pid_t pid) {
    std::vector<pid_t> children;
    std::error_code ignored;
    for (const auto& task :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ignored)) {
        std::ifstream list(task.path() / "children");
        for (pid_t child; list >> child;) {
            children.push_back(child);
        }
    }
    return children;
}

// How many threads `pid` runs now.
inline std::size_t threadsOf(pid_t pid) {
    std::size_t count = 0;
    std::error_code ignored;
    for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/task", ignored),
         end;
         it != end; it.increment(ignored)) {
        ++count;
    }
    return count;
}

// A 16 kHz mono 16-bit WAV file of `samples` zero samples.
inline void writeSilentWav(const std::string& path, std::uint32_t samples) {
    std::ofstream out(path, std::ios::binary);
    const auto u32 = [&](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
    const auto u16 = [&](std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
    out.write("RIFF", 4);
    u32(36 + samples * 2);
    out.write("WAVEfmt ", 8);
    u32(16);
    u16(1);
    u16(1);
    u32(16000);
    u32(32000);
    u16(2);
    u16(16);
    out.write("data", 4);
    u32(samples * 2);
    const std::vector<char> zeros(samples * 2, 0);
    out.write(zeros.data(), static_cast<std::streamsize>(zeros.size()));
}

} // namespace transcriber_test
