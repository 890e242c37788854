// The one-object contract where real files and real machines push on it: damaged and unfinished
// files, process and memory limits, and standard descriptors the host left closed.
#include "librivox.h"

#include <csignal>
#include <cstring>
#include <map>
#include <pwd.h>
#include <random>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace transcriber_test;
using nlohmann::json;

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

void writeFile(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

// The leading `count` words of `text`.
std::vector<std::string> leadingWords(const std::string& text, std::size_t count) {
    auto all = words(text);
    all.resize(std::min(all.size(), count));
    return all;
}

TEST_F(Recognition, DamagedFilesGiveTheTextUpToTheDamage) {
    if (!haveSox()) {
        GTEST_SKIP() << "sox is not installed";
    }
    TemporaryDirectory directory;
    // The longest recording (7 s), whole and in the two compressed formats whose decoders
    // report damage as an error.
    const auto& clip = all[0];
    const std::string flac = directory.file("whole.flac"), mp3 = directory.file("whole.mp3");
    ASSERT_EQ(runTool({sox, clip.path, flac}), 0);
    // Variable bit rate: the stream carries a Xing header, whose size a truncation falsifies.
    ASSERT_EQ(runTool({sox, clip.path, "-C", "-4.2", mp3}), 0);

    std::mt19937 random(7);
    const auto noiseFrom = [&](std::string bytes, std::size_t from) {
        for (std::size_t i = from; i < bytes.size(); ++i) {
            bytes[i] = static_cast<char>(random() & 0xFF);
        }
        return bytes;
    };
    const std::string flacBytes = readFile(flac), mp3Bytes = readFile(mp3);
    struct Case {
        const char* name;
        std::string bytes;
    };
    const Case cases[] = {
        {"flac, second half overwritten", noiseFrom(flacBytes, flacBytes.size() / 2)},
        {"flac, cut in the middle", flacBytes.substr(0, flacBytes.size() / 2)},
        {"mp3, second half overwritten", noiseFrom(mp3Bytes, mp3Bytes.size() / 2)},
        {"mp3, cut in the middle", mp3Bytes.substr(0, mp3Bytes.size() / 2)},
    };
    std::vector<std::string> paths = {flac, mp3};
    for (const auto& c : cases) {
        paths.push_back(
            directory.file(std::string(c.name) + (c.name[0] == 'f' ? ".flac" : ".mp3")));
        writeFile(paths.back(), c.bytes);
    }
    // Every run is checked for one object and nothing on standard error: the decoders' notes
    // about the damage must not reach the host.
    const auto transcripts = transcribeAll(paths);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        const std::string& whole = transcripts[i < 2 ? 0 : 1];
        const auto damaged = words(transcripts[i + 2]);
        // About half of the speech is before the damage: some words, not all of them, and
        // the first ones as in the whole file.
        ASSERT_GE(damaged.size(), 4u) << transcripts[i + 2];
        EXPECT_LT(damaged.size(), words(whole).size()) << transcripts[i + 2];
        if (whisperModel().empty()) {
            EXPECT_EQ(leadingWords(transcripts[i + 2], 3), leadingWords(whole, 3))
                << transcripts[i + 2] << " against " << whole;
        } else {
            // Whisper reads a whole window at once, and a shorter recording may change how
            // the window opens ("And Mr. John" or "Mr. John"): the first words as in the
            // whole file, from its first or second word on.
            const auto first = leadingWords(transcripts[i + 2], 3),
                       opening = leadingWords(whole, 4);
            EXPECT_TRUE(std::equal(first.begin(), first.end(), opening.begin()) ||
                        std::equal(first.begin(), first.end(), opening.begin() + 1))
                << transcripts[i + 2] << " against " << whole;
        }
    }
}

// The byte offset of the size field of `wav`'s data chunk.
std::size_t dataSizeOffset(const std::string& wav) {
    for (std::size_t at = 12; at + 8 <= wav.size();) {
        std::uint32_t size;
        std::memcpy(&size, wav.data() + at + 4, 4);
        if (wav.compare(at, 4, "data") == 0) {
            return at + 4;
        }
        at += 8 + size + (size & 1);
    }
    return 0;
}

TEST_F(Recognition, AWavFileWithoutItsSizesIsReadToItsEnd) {
    // What a recorder leaves that stopped before it could write the sizes in: the header as it
    // was when the recording began.
    TemporaryDirectory directory;
    const auto& clip = all[0];
    const std::string wav = readFile(clip.path);
    const std::size_t dataSize = dataSizeOffset(wav);
    ASSERT_GT(dataSize, 0u);
    const auto withSizes = [&](std::uint32_t riff, std::uint32_t data) {
        std::string bytes = wav;
        std::memcpy(bytes.data() + 4, &riff, 4);
        std::memcpy(bytes.data() + dataSize, &data, 4);
        return bytes;
    };
    struct Case {
        const char* name;
        std::string bytes;
    };
    const Case cases[] = {
        {"data size 0", withSizes(static_cast<std::uint32_t>(wav.size() - 8), 0)},
        {"both sizes 0", withSizes(0, 0)},
        {"data size unknown (0xFFFFFFFF)", withSizes(0xFFFFFFFF, 0xFFFFFFFF)},
    };
    std::vector<std::string> paths = {clip.path};
    for (const auto& c : cases) {
        paths.push_back(directory.file(std::string(c.name) + ".wav"));
        writeFile(paths.back(), c.bytes);
    }
    const auto transcripts = transcribeAll(paths);
    ASSERT_FALSE(transcripts[0].empty());
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(transcripts[i + 1], transcripts[0]) << cases[i].name;
    }
}

TEST_F(Recognition, AFatalSignalInTheMiddleOfTheWorkEndsInOneFailedObject) {
    if (!haveSox()) {
        GTEST_SKIP() << "sox is not installed";
    }
    TemporaryDirectory directory;
    const std::string path = directory.file("clips.wav");
    concatenate({0, 1, 2, 3, 4}, 2, path);
    const std::pair<int, const char*> signals[] = {
        {SIGSEGV, "SIGSEGV"}, {SIGBUS, "SIGBUS"},   {SIGFPE, "SIGFPE"},
        {SIGILL, "SIGILL"},   {SIGABRT, "SIGABRT"},
    };
    for (const auto& [number, name] : signals) {
        SCOPED_TRACE(name);
        const auto child = start({path, "en-US"});
        // Once it decodes in workers (PocketSphinx's processes, Whisper's threads), the engine is
        // at work in the transcriber and beside it.
        const pid_t pid = child->pid();
        const char* model = std::getenv("VELTARA_TRANSCRIBER_MODEL");
        const bool threads = model != nullptr && *model != '\0';
        const auto atWork = [&] { return threads ? threadsOf(pid) > 1 : !childrenOf(pid).empty(); };
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!atWork() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ASSERT_TRUE(atWork()) << "no decoding worker started";
        if (threads) {
            std::this_thread::sleep_for(std::chrono::milliseconds(300)); // into the decoding
        }
        const auto workers = childrenOf(pid);
        ASSERT_EQ(::kill(pid, number), 0);
        const auto run = finish(*child);
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.object.value("error", ""), "failed") << run.output;
        EXPECT_NE(run.object.value("message", "").find(name), std::string::npos) << run.output;
        // The workers end with it.
        for (const pid_t worker : workers) {
            for (int tries = 0; tries < 100 && ::kill(worker, 0) == 0; ++tries) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            EXPECT_NE(::kill(worker, 0), 0) << "worker " << worker << " outlived the run";
        }
    }
}

bool sanitized() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
    return true;
#else
    return false;
#endif
#else
    return false;
#endif
}

TEST_F(Recognition, LimitsNeverBreakTheContract) {
    if (!haveSox()) {
        GTEST_SKIP() << "sox is not installed";
    }
    TemporaryDirectory directory;
    ASSERT_EQ(::chmod(directory.path().c_str(), 0755), 0);
    // Several utterances, so that the transcriber wants decoding workers.
    const std::string path = directory.file("clips.wav");
    concatenate({1, 4, 2}, 1, path);
    ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
    const auto expected = transcribeAll({path})[0];
    ASSERT_GT(words(expected).size(), 10u);

    // A process limit counts every process of the user, threads included, and does not bind
    // root: as root the runs are made as nobody, with a copy of the program that nobody may
    // run wherever the build is.
    std::vector<std::string> asUser;
    std::string program = VELTARA_TRANSCRIBER;
    if (::geteuid() == 0) {
        if (::getpwnam("nobody") == nullptr || !std::filesystem::exists("/usr/bin/setpriv")) {
            GTEST_SKIP() << "no user nobody, or no setpriv, to run under a process limit";
        }
        asUser = {"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"};
        program = directory.file("veltara-transcriber");
        std::filesystem::copy_file(VELTARA_TRANSCRIBER, program);
        ASSERT_EQ(::chmod(program.c_str(), 0755), 0);
    }
    for (const char* processes : {"1", "2", "3"}) {
        SCOPED_TRACE(std::string("at most ") + processes + " processes");
        auto wrapper = asUser;
        wrapper.insert(wrapper.end(), {"/usr/bin/prlimit", std::string("--nproc=") + processes});
        const auto run = finish(*start({path, "en-US"}, {}, ".", "", wrapper, program),
                                std::chrono::seconds(300));
        // Decoded in the transcriber itself, which reads the same as decoded by workers.
        EXPECT_EQ(run.object, json({{"text", expected}})) << run.output;
    }

    // The host left its standard input and error closed, or all three: the descriptors the
    // transcriber opens must not become them.
    const auto closing = [](const char* redirections) {
        return std::vector<std::string>{"/bin/sh", "-c", std::string("exec \"$@\" ") + redirections,
                                        "sh"};
    };
    const auto run = finish(*start({path, "en-US"}, {}, ".", "", closing("<&- 2>&-")),
                            std::chrono::seconds(300));
    EXPECT_EQ(run.object, json({{"text", expected}})) << run.output;
    // With its standard output closed too, only the exit status tells.
    auto blind = closing("<&- >&- 2>&-");
    blind.insert(blind.end(), {VELTARA_TRANSCRIBER, path, "en-US"});
    EXPECT_EQ(runTool(blind, std::chrono::seconds(300)), 0) << "all three closed";

    if (sanitized()) {
        // The sanitizers reserve far more address space than these limits allow.
        return;
    }
    // Address space limits low enough to stop the model's load at various points, and one
    // that the decoding workers reach. Each run ends in one object: the transcript, or a
    // failure that says memory ran out.
    for (const char* kilobytes : {"60000", "120000", "200000", "210000", "220000", "240000"}) {
        SCOPED_TRACE(std::string("ulimit -v ") + kilobytes);
        const auto limited =
            finish(*start({path, "en-US"}, {}, ".", "",
                          {"/bin/sh", "-c",
                           std::string("ulimit -v ") + kilobytes + " && exec \"$@\"", "sh"}),
                   std::chrono::seconds(300));
        if (!limited.object.is_object()) {
            continue; // finish() has said what came instead
        }
        if (limited.object.contains("text")) {
            EXPECT_EQ(limited.object, json({{"text", expected}}));
        } else {
            EXPECT_EQ(limited.object.value("error", ""), "failed");
            EXPECT_NE(limited.object.value("message", "").find("memory"), std::string::npos)
                << limited.output;
        }
    }
}

TEST_F(Recognition, EveryLowAddressSpaceLimitGivesOneObject) {
    if (!haveSox()) {
        GTEST_SKIP() << "sox is not installed";
    }
    if (sanitized()) {
        GTEST_SKIP() << "the sanitizers reserve far more address space than these limits allow";
    }
    // From where the dynamic loader cannot map the libraries to past where the model's load
    // stops: the audio library, the engine, the C library's and a library's initialiser each
    // run out somewhere in between. Every 100 KB, in three files that take different decoders
    // and converters.
    TemporaryDirectory directory;
    const std::string mp3 = directory.file("clip.mp3"), high = directory.file("clip-44100.wav"),
                      longer = directory.file("longer.wav");
    ASSERT_EQ(runTool({sox, all[0].path, "-C", "128", mp3}), 0);
    ASSERT_EQ(runTool({sox, all[0].path, "-r", "44100", high}), 0);
    concatenate({0, 1, 2, 3, 4}, 3, longer); // about 90 s
    struct Row {
        std::string path;
        int kilobytes;
    };
    std::vector<Row> rows;
    for (const auto& path : {mp3, high, longer}) {
        for (int kilobytes = 21000; kilobytes <= 60000; kilobytes += 100) {
            rows.push_back({path, kilobytes});
        }
    }
    // Side by side, as many as there are cores: each run ends within a second.
    const std::size_t atOnce = std::max<std::size_t>(1, std::thread::hardware_concurrency()) + 1;
    std::map<std::string, int> objects;
    std::size_t beforeMain = 0;
    for (std::size_t first = 0; first < rows.size(); first += atOnce) {
        std::vector<std::unique_ptr<ChildProcess>> children;
        const std::size_t end = std::min(rows.size(), first + atOnce);
        for (std::size_t i = first; i < end; ++i) {
            children.push_back(start(
                {rows[i].path, "en-US"}, {}, ".", "",
                {"/bin/sh", "-c",
                 "ulimit -v " + std::to_string(rows[i].kilobytes) + " && exec \"$@\"", "sh"}));
        }
        for (std::size_t i = first; i < end; ++i) {
            auto& child = *children[i - first];
            SCOPED_TRACE(rows[i].path + ", ulimit -v " + std::to_string(rows[i].kilobytes));
            const std::string output = child.readAll(std::chrono::seconds(120));
            const auto status = child.wait(std::chrono::seconds(10));
            // What no code of the program can mend: the dynamic loader fails before main.
            if (status == 127 &&
                (output.find("error while loading shared libraries") != std::string::npos ||
                 output.find("cannot allocate TLS") != std::string::npos)) {
                ++beforeMain;
                continue;
            }
            EXPECT_EQ(output.find('\n'), output.size() - 1) << "not one line: " << output;
            const json object = json::parse(output, nullptr, false);
            ASSERT_TRUE(object.is_object()) << output;
            EXPECT_EQ(status, object.contains("text") ? 0 : 1) << output;
            if (object.contains("text")) {
                continue; // all of it fitted after all
            }
            ++objects[rows[i].path];
            EXPECT_EQ(object.value("error", ""), "failed") << output;
            EXPECT_NE(object.value("message", "").find("memory"), std::string::npos) << output;
        }
    }
    RecordProperty("endedBeforeMain", static_cast<int>(beforeMain));
    // The table reaches the program at all.
    for (const auto& path : {mp3, high, longer}) {
        EXPECT_GT(objects[path], 100) << path;
    }
}

} // namespace
