// The configuration file: reading it within its size limit, and deciding which lines apply.
#include "config.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using quarrow::capability_applies;
using quarrow::read_config;

class ScratchDirectory {
public:
    ScratchDirectory() {
        std::string pattern = (fs::temp_directory_path() / "quarrow-unit-XXXXXX").string();
        path = ::mkdtemp(pattern.data());
    }
    ~ScratchDirectory() {
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
    fs::path file(const std::string& name, const std::string& content) const {
        std::ofstream(path / name, std::ios::binary) << content;
        return path / name;
    }
    fs::path path;
};

TEST(ReadConfig, SizeLimit) {
    struct Case {
        std::size_t size;
        int result;
    };
    const std::vector<Case> cases{{0, 0}, {1, 0}, {65534, 0}, {65535, 1}, {200000, 1}};
    ScratchDirectory scratch;
    for (const auto& test : cases) {
        SCOPED_TRACE(test.size);
        std::string content(test.size, 'x');
        for (std::size_t i = 0; i < content.size(); i += 7) {
            content[i] = static_cast<char>('a' + i % 26);
        }
        const auto file = scratch.file("caps.tsv", content);
        std::vector<char> buffer(quarrow::config_buffer_size, '?');
        std::size_t length = 0;
        ASSERT_EQ(read_config(file.c_str(), buffer.data(), &length), test.result);
        const std::size_t kept = std::min<std::size_t>(test.size, 65535);
        EXPECT_EQ(length, kept);
        EXPECT_EQ(std::string(buffer.data(), kept), content.substr(0, kept));
        EXPECT_EQ(buffer[kept], '\0');
    }
}

TEST(ReadConfig, OnlyARegularFileAtThePathItself) {
    ScratchDirectory scratch;
    const auto target = scratch.file("target.tsv", "all\t/x.so\n");
    fs::create_symlink(target, scratch.path / "link.tsv");
    fs::create_directory(scratch.path / "directory.tsv");
    ASSERT_EQ(::mkfifo((scratch.path / "fifo.tsv").c_str(), 0644), 0);
    std::vector<char> buffer(quarrow::config_buffer_size);
    ASSERT_EQ(read_config(target.c_str(), buffer.data()), 0);
    // A named pipe with no writer must neither block the open nor count as a file.
    for (const char* name : {"link.tsv", "directory.tsv", "fifo.tsv", "missing.tsv"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(read_config((scratch.path / name).c_str(), buffer.data()), -1);
    }
}

struct AppliesCase {
    std::string line;
    bool applies;
    std::string path = "";
    std::optional<std::string> environment = std::nullopt;
    std::uint32_t delay = 0;
    std::string message = "";
    std::string executable = "/usr/bin/host";
};

void check(const AppliesCase& test) {
    SCOPED_TRACE(::testing::PrintToString(test.line));
    std::string line = test.line;
    char* path = nullptr;
    char* environment = nullptr;
    std::uint32_t delay = 12345;
    ::testing::internal::CaptureStderr();
    const bool applies =
        capability_applies(line.data(), test.executable.c_str(), &path, &environment, &delay);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), test.message);
    ASSERT_EQ(applies, test.applies);
    if (!applies) {
        return;
    }
    EXPECT_EQ(path, std::string(test.path));
    if (test.environment) {
        ASSERT_NE(environment, nullptr);
        EXPECT_EQ(environment, *test.environment);
    } else {
        EXPECT_EQ(environment, nullptr);
    }
    EXPECT_EQ(delay, test.delay);
}

TEST(CapabilityApplies, KindsOfLineScopesAndFields) {
    const std::string app = "/sim/Containers/Bundle/Application/ID/App.app/App";
    const std::vector<AppliesCase> cases{
        {"", false},
        {"# all\t/x.so", false},
        {"all", false},
        {"all\t", false},
        {"all\t/x.so", true, "/x.so"},
        {"all\t/x.so\t", true, "/x.so", ""},
        {"all\t/x.so\tA=1;B=2\t250", true, "/x.so", "A=1;B=2", 250},
        {"all\t/x.so\t\t250\textra\tmore", true, "/x.so", "", 250},
        {"all\t\t/x.so", false},
        {"all\tlib/x.dylib",
         false,
         "",
         {},
         0,
         "[quarrow] ignoring capability path that is not absolute: lib/x.dylib\n"},
        // The path is checked before the scope: only the path is reported.
        {"system\tlib/x.dylib",
         false,
         "",
         {},
         0,
         "[quarrow] ignoring capability path that is not absolute: lib/x.dylib\n"},
        {"system\t/x.dylib",
         false,
         "",
         {},
         0,
         "[quarrow] ignoring capability with unknown scope 'system': /x.dylib\n"},
        {"ALL\t/x.dylib",
         false,
         "",
         {},
         0,
         "[quarrow] ignoring capability with unknown scope 'ALL': /x.dylib\n"},
        {"user\t/x.so", false},
        {"user\t/x.so", true, "/x.so", {}, 0, "", app},
        // A carriage return stays in the last field.
        {"all\t/x.so\tA=1\r", true, "/x.so", "A=1\r"},
        {"all\t/x.so\t\t250\r", true, "/x.so", "", 0},
        // A startup line is not a capability line: its scope is "startup".
        {"startup\tall\t/x.so",
         false,
         "",
         {},
         0,
         "[quarrow] ignoring capability path that is not absolute: all\n"},
    };
    for (const auto& test : cases) {
        check(test);
    }
}

TEST(CapabilityApplies, Delays) {
    const std::vector<std::pair<std::string, std::uint32_t>> cases{
        {"", 0},
        {"abc", 0},
        {"5ms", 0},
        {"-3", 0},
        {"99999999999999999999", 0},
        {"250", 250},
        {"12000", 10000},
        {"10000", 10000},
        {"9999", 9999},
        {" 7", 7},
        {"7 ", 0},
        {"+7", 7},
        {"-0", 0},
        {"0x10", 0},
        {"\t", 0},
    };
    for (const auto& [field, delay] : cases) {
        check({"all\t/x.so\t\t" + field, true, "/x.so", "", delay});
    }
}

} // namespace
