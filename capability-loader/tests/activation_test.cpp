// The load-time initialiser's tests, and the activation task on the fake queue: the watch on the
// configuration directory and the first pass.
#include "activation.h"
#include "fake_system.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Sets or unsets an environment variable for the life of the object.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
        if (const char* old = std::getenv(name)) {
            old_ = old;
        }
        value ? ::setenv(name, value->c_str(), 1) : ::unsetenv(name);
    }
    ~ScopedEnv() { old_ ? ::setenv(name_, old_->c_str(), 1) : ::unsetenv(name_); }

private:
    const char* name_;
    std::optional<std::string> old_;
};

class Activation : public ::testing::Test {
protected:
    void SetUp() override {
        fake_system::reset();
        std::string pattern = (fs::temp_directory_path() / "quarrow-init-XXXXXX").string();
        root = ::mkdtemp(pattern.data());
        config_dir = root / "config";
        fs::create_directories(config_dir);
        config = config_dir / "capabilities.tsv";
        std::ofstream(config) << "all\t" << (root / "probe.so").string() << "\n";
    }

    void TearDown() override {
        release();
        fake_system::reset();
        std::error_code ignored;
        fs::permissions(root / "closed", fs::perms::owner_all, ignored);
        fs::remove_all(root, ignored);
    }

    // Runs out the queue and frees what an activation kept.
    void release() {
        fs::remove(config);
        fake_system::advance(100000);
        if (quarrow::active_state != nullptr) {
            for (auto& slot : quarrow::active_state->slots) {
                std::free(slot.path);
                std::free(slot.environment);
            }
            std::free(quarrow::active_state);
            quarrow::active_state = nullptr;
        }
    }

    std::string pass_message() const {
        return "[quarrow] could not load " + (root / "probe.so").string();
    }

    fs::path root;
    fs::path config_dir;
    fs::path config;
};

const std::string app_tmp = "/sim/Containers/Data/Application/ID/tmp";

TEST_F(Activation, InitialiserTests) {
    struct Case {
        const char* name;
        std::optional<std::string> tmpdir;
        std::optional<std::string> config; // "@" stands for the test's configuration path
        bool active = false;
        bool queue_fails = false;
        // TMPDIRS and QUARROW_CAPABILITIES_CONFIGS set too, ahead of the two in environ: names
        // that begin with the ones the initialiser looks for, with values that would activate.
        bool lookalikes = false;
    };
    fs::path long_dir = root;
    while (long_dir.string().size() < 1023 - 20) {
        long_dir /=
            std::string(std::min<std::size_t>(200, 1023 - 20 - long_dir.string().size()), 'd');
    }
    fs::create_directories(long_dir);
    const std::string at_limit =
        (long_dir / std::string(1023 - long_dir.string().size() - 1, 'f')).string();
    const std::string over_limit = at_limit + "f";
    ASSERT_EQ(at_limit.size(), 1023u);
    std::ofstream(root / "plain-file") << "";

    fs::create_directories(root / "closed");
    fs::permissions(root / "closed", fs::perms::none);
    std::vector<Case> cases{
        {"all tests pass", app_tmp, "@", true},
        {"TMPDIR unset", std::nullopt, "@"},
        {"TMPDIR outside an app container", "/tmp", "@"},
        {"TMPDIR with a similar name", "/sim/Containers/Data/Applications/ID", "@"},
        {"configuration variable unset", app_tmp, std::nullopt},
        {"configuration variable empty", app_tmp, ""},
        {"relative configuration path", app_tmp, "config/capabilities.tsv"},
        {"1023 characters", app_tmp, at_limit, true},
        {"1024 characters", app_tmp, over_limit},
        {"file in the root directory", app_tmp, "/capabilities.tsv"},
        {"missing directory", app_tmp, (root / "missing/capabilities.tsv").string()},
        {"directory is a file", app_tmp, (root / "plain-file/capabilities.tsv").string()},
        {"queue refuses the activation task", app_tmp, "@", false, true},
        {"TMPDIR that ends with the marker", "/sim/Containers/Data/Application/", "@", true},
        {"only longer names set", std::nullopt, std::nullopt, false, false, true},
        {"TMPDIR outside, a longer name inside", "/tmp", "@", false, false, true},
        {"both set beside longer names", app_tmp, "@", true, false, true},
    };
    // access() grants root everything, so a closed directory only fails the test for others.
    if (::geteuid() != 0) {
        cases.push_back(
            {"directory not searchable", app_tmp, (root / "closed/capabilities.tsv").string()});
    }
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        fake_system::reset();
        fake_system::set_queue_fails(test.queue_fails);
        // Unset first, so that the lookalikes come before them in environ.
        ScopedEnv tmpdir_before("TMPDIR", std::nullopt);
        ScopedEnv config_before("QUARROW_CAPABILITIES_CONFIG", std::nullopt);
        const auto lookalike = [&](const std::string& value) {
            return test.lookalikes ? std::optional(value) : std::nullopt;
        };
        ScopedEnv tmpdir_lookalike("TMPDIRS", lookalike(app_tmp));
        ScopedEnv config_lookalike("QUARROW_CAPABILITIES_CONFIGS",
                                   lookalike((config_dir / "other.tsv").string()));
        ScopedEnv tmpdir("TMPDIR", test.tmpdir);
        ScopedEnv config_path("QUARROW_CAPABILITIES_CONFIG",
                              test.config == "@" ? std::optional(config.string()) : test.config);
        ::testing::internal::CaptureStderr();
        quarrow::quarrow_capability_loader_init();
        // The initialiser itself prints nothing and runs no pass.
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
        EXPECT_EQ(quarrow::active_state != nullptr, test.active);
        EXPECT_EQ(fake_system::queued(), test.active ? 1u : 0u);
        if (quarrow::active_state != nullptr) {
            const std::string expected = test.config == "@" ? config.string() : *test.config;
            EXPECT_EQ(quarrow::active_state->config_path, expected);
            EXPECT_EQ(quarrow::active_state->generation, 0u);
        }
        fake_system::set_queue_fails(false);
        release();
    }
}

TEST_F(Activation, ActivationTaskWatchesTheDirectoryAndRunsTheFirstPass) {
    ScopedEnv tmpdir("TMPDIR", app_tmp);
    ScopedEnv config_path("QUARROW_CAPABILITIES_CONFIG", config.string());
    quarrow::quarrow_capability_loader_init();
    ASSERT_NE(quarrow::active_state, nullptr);
    EXPECT_EQ(fake_system::watched_directory(), std::nullopt);
    ::testing::internal::CaptureStderr();
    fake_system::run_due();
    EXPECT_EQ(::testing::internal::GetCapturedStderr().rfind(pass_message(), 0), 0u);
    EXPECT_EQ(fake_system::watched_directory(), config_dir.string());
    // Each change of the directory runs one pass, which reads the file again.
    for (int i = 0; i < 2; ++i) {
        const std::string probe = (root / ("probe-" + std::to_string(i) + ".so")).string();
        std::ofstream(config) << "all\t" << probe << "\n";
        fake_system::change_directory();
        ::testing::internal::CaptureStderr();
        fake_system::run_due();
        EXPECT_EQ(
            ::testing::internal::GetCapturedStderr().rfind("[quarrow] could not load " + probe, 0),
            0u);
    }
}

// The executable's path is found by the activation task, on the queue: unknown or longer than the
// buffer, the task stops there and the loader is inactive after all.
TEST_F(Activation, ActivationTaskFindsTheExecutablePath) {
    ScopedEnv tmpdir("TMPDIR", app_tmp);
    ScopedEnv config_path("QUARROW_CAPABILITIES_CONFIG", config.string());
    const std::string executable = "/sim/Containers/Bundle/Application/ID/A.app/A";
    for (const auto& path : {std::optional(executable), std::optional(std::string(1024, 'x')),
                             std::optional<std::string>()}) {
        SCOPED_TRACE(path.value_or("unknown").substr(0, 60));
        fake_system::reset();
        fake_system::set_executable_path(path);
        quarrow::quarrow_capability_loader_init();
        ASSERT_NE(quarrow::active_state, nullptr);
        EXPECT_EQ(quarrow::active_state->executable_path[0], '\0'); // not yet
        ::testing::internal::CaptureStderr();
        fake_system::run_due();
        const std::string printed = ::testing::internal::GetCapturedStderr();
        if (path == executable) {
            ASSERT_NE(quarrow::active_state, nullptr);
            EXPECT_EQ(quarrow::active_state->executable_path, executable);
            EXPECT_EQ(fake_system::watched_directory(), config_dir.string());
            EXPECT_EQ(printed.rfind(pass_message(), 0), 0u);
        } else {
            // No watch, no pass, nothing printed, nothing kept.
            EXPECT_EQ(quarrow::active_state, nullptr);
            EXPECT_EQ(fake_system::watched_directory(), std::nullopt);
            EXPECT_EQ(printed, "");
            EXPECT_EQ(fake_system::queued(), 0u);
        }
        release();
    }
}

TEST_F(Activation, WithoutTheWatchTheFirstPassStillRuns) {
    ScopedEnv tmpdir("TMPDIR", app_tmp);
    ScopedEnv config_path("QUARROW_CAPABILITIES_CONFIG", config.string());
    fake_system::set_watch_fails(true);
    quarrow::quarrow_capability_loader_init();
    ::testing::internal::CaptureStderr();
    fake_system::run_due();
    EXPECT_EQ(::testing::internal::GetCapturedStderr().rfind(pass_message(), 0), 0u);
    EXPECT_EQ(fake_system::watched_directory(), std::nullopt);
}

TEST(ConfigDirectory, CutAtTheLastSlash) {
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases{
        {"/a/b/caps.tsv", "/a/b"},
        {"/a/caps.tsv", "/a"},
        {"/caps.tsv", std::nullopt},
        {"/a/b/", "/a/b"},
        {"caps.tsv", std::nullopt},
        {"/" + std::string(1022, 'x'), std::nullopt},
        {"/d/" + std::string(1020, 'x'), "/d"},
        {"/d/" + std::string(1021, 'x'), std::nullopt},
    };
    for (const auto& [path, directory] : cases) {
        SCOPED_TRACE(path);
        char result[quarrow::path_capacity];
        const bool cut = quarrow::config_directory(path.c_str(), result);
        ASSERT_EQ(cut, directory.has_value());
        if (cut) {
            EXPECT_EQ(result, *directory);
        }
    }
}

} // namespace
