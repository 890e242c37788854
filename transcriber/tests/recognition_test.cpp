// Real recognition on Linux: Debian's LibriVox recordings against their reference transcripts
// and against pocketsphinx_continuous with the same model, other formats of the same speech,
// decoding on one core and on several, and the decoding workers' end.
#include "librivox.h"

#include <csignal>
#include <cstdint>
#include <fstream>
#include <random>
#include <thread>

namespace {

using namespace transcriber_test;

TEST_F(Recognition, WordErrorRateIsNoWorseThanPocketsphinxContinuous) {
    if (!std::filesystem::exists(continuous)) {
        GTEST_SKIP() << "Debian's pocketsphinx (pocketsphinx_continuous) is not installed";
    }
    std::vector<std::string> paths;
    std::vector<std::unique_ptr<ChildProcess>> theirs;
    for (const auto& clip : all) {
        paths.push_back(clip.path);
        theirs.push_back(std::make_unique<ChildProcess>(
            std::vector<std::string>{continuous, "-infile", clip.path, "-logfn", "/dev/null"}));
    }
    const auto ours = transcribeAll(paths);
    std::size_t referenceWords = 0, ourErrors = 0, theirErrors = 0;
    for (std::size_t i = 0; i < all.size(); ++i) {
        const std::string theirText = theirs[i]->readAll(std::chrono::seconds(300));
        EXPECT_EQ(theirs[i]->wait(std::chrono::seconds(10)), 0);
        referenceWords += all[i].reference.size();
        ourErrors += wordErrors(all[i].reference, words(ours[i]));
        theirErrors += wordErrors(all[i].reference, words(theirText));
        RecordProperty(all[i].id, ours[i]);
    }
    ASSERT_GT(referenceWords, 50u);
    RecordProperty("referenceWords", std::to_string(referenceWords));
    RecordProperty("ourErrors", std::to_string(ourErrors));
    RecordProperty("continuousErrors", std::to_string(theirErrors));
    EXPECT_LE(ourErrors, theirErrors);
    // Recognition that works at all: most words right.
    EXPECT_LT(ourErrors * 2, referenceWords);
}

TEST_F(Recognition, EveryEnglishSpellingUsesTheEnglishModel) {
    const auto& clip = all[1];
    const auto expected = transcribeAll({clip.path})[0];
    EXPECT_FALSE(expected.empty());
    // The last ones as LANG gives them.
    for (const char* locale : {"en_US", "en-us", "EN-us", "en_US.UTF-8", "en_US.utf8"}) {
        EXPECT_EQ(transcribeAll({clip.path}, locale)[0], expected) << locale;
    }
}

TEST_F(Recognition, OtherRatesChannelsAndFormatsGiveTheSameTranscript) {
    if (!haveSox()) {
        GTEST_SKIP() << "sox is not installed";
    }
    TemporaryDirectory directory;
    const auto& clip = all[0];
    struct Conversion {
        const char* name;
        std::vector<std::string> options;
    };
    const Conversion conversions[] = {
        {"stereo-44100.wav", {"-r", "44100", "-c", "2"}},
        {"mono-16000.flac", {}},
        {"stereo-44100.flac", {"-r", "44100", "-c", "2"}},
        {"float-48000.wav", {"-e", "floating-point", "-b", "32", "-r", "48000"}},
    };
    std::vector<std::string> paths = {clip.path};
    for (const auto& conversion : conversions) {
        // Both channels carry the same speech, as a stereo recording of one voice does.
        std::vector<std::string> command = {sox, "-D", clip.path};
        command.insert(command.end(), conversion.options.begin(), conversion.options.end());
        command.push_back(directory.file(conversion.name));
        ASSERT_EQ(runTool(command), 0) << conversion.name;
        paths.push_back(directory.file(conversion.name));
    }
    const auto transcripts = transcribeAll(paths);
    for (std::size_t i = 1; i < transcripts.size(); ++i) {
        EXPECT_EQ(transcripts[i], transcripts[0]) << conversions[i - 1].name;
    }
}

TEST_F(Recognition, SeveralCoresGiveTheOneCoreTranscript) {
    if (!haveSox()) {
        GTEST_SKIP() << "sox is not installed";
    }
    const auto cores = coreChoices();
    if (cores.empty()) {
        GTEST_SKIP() << "this test runs on one core only";
    }
    TemporaryDirectory directory;
    std::vector<std::string> paths;
    for (const auto& clip : all) {
        paths.push_back(clip.path);
    }
    // Several utterances, decoded side by side when there are cores for them.
    paths.push_back(directory.file("short-clips.wav"));
    concatenate({1, 4, 2}, 1, paths.back());
    const auto oneCore = transcribeAll(paths, "en-US", cores.front());
    const auto allCores = transcribeAll(paths, "en-US", cores.back());
    for (std::size_t i = 0; i < paths.size(); ++i) {
        EXPECT_FALSE(oneCore[i].empty()) << paths[i];
        EXPECT_EQ(allCores[i], oneCore[i]) << paths[i];
    }
}

// A worker process: alive until it has ended and been reaped (a zombie counts as ended).
bool running(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) {
        return false;
    }
    const auto close = line.rfind(')');
    return close != std::string::npos && line.size() > close + 2 && line[close + 2] != 'Z';
}

// `seconds` of faint white noise (about -60 dBFS, a quiet room's), the same for the same seed,
// as a 16 kHz mono 16-bit WAV file.
void writeFaintNoiseWav(const std::string& path, std::uint32_t seconds, unsigned seed) {
    const std::string silence = path + ".silence.wav";
    writeSilentWav(silence, seconds * 16000);
    std::fstream file(silence, std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(44);
    std::minstd_rand random(seed);
    std::uniform_int_distribution<int> sample(-32, 32);
    for (std::uint32_t i = 0; i < seconds * 16000; ++i) {
        const auto value = static_cast<std::int16_t>(sample(random));
        file.write(reinterpret_cast<const char*>(&value), 2);
    }
    file.close();
    std::filesystem::rename(silence, path);
}

TEST_F(Recognition, ASentenceLateInALongPauseIsNotCutShort) {
    // The longest utterance is counted from its first speech. Counted from the start of the
    // pause, a sentence that begins a second before the 60 s mark was cut a second in, and
    // read differently in every one of these recordings. Against a 50 s pause, not a short
    // one: the front end follows the noise for a while, so what it has heard for 5 s or for
    // 59 s before a sentence reads differently in pocketsphinx_continuous too. The same five
    // seconds of noise come right before the speech in both.
    if (!haveSox()) {
        GTEST_SKIP() << "sox is not installed";
    }
    TemporaryDirectory directory;
    const std::string last = directory.file("last-5s.wav");
    writeFaintNoiseWav(last, 5, 1);
    writeFaintNoiseWav(directory.file("45s.wav"), 45, 2);
    writeFaintNoiseWav(directory.file("54s.wav"), 54, 2);
    const std::string pause50 = directory.file("50s.wav"), pause59 = directory.file("59s.wav");
    ASSERT_EQ(runTool({sox, directory.file("45s.wav"), last, pause50}), 0);
    ASSERT_EQ(runTool({sox, directory.file("54s.wav"), last, pause59}), 0);
    std::vector<std::string> paths;
    for (std::size_t i = 0; i < all.size(); ++i) {
        for (const auto& pause : {pause50, pause59}) {
            paths.push_back(directory.file(std::to_string(i) + "-after-" +
                                           std::filesystem::path(pause).filename().string()));
            ASSERT_EQ(runTool({sox, pause, all[i].path, paths.back()}), 0);
        }
    }
    const auto transcripts = transcribeAll(paths);
    for (std::size_t i = 0; i < all.size(); ++i) {
        SCOPED_TRACE(all[i].id);
        EXPECT_FALSE(words(transcripts[2 * i]).empty());
        EXPECT_EQ(transcripts[2 * i + 1], transcripts[2 * i]);
    }
}

TEST_F(Recognition, NoDecodingWorkerOutlivesTheRun) {
    SKIP_WITH_WHISPER("its decoding workers are processes");
    if (!haveSox()) {
        GTEST_SKIP() << "sox is not installed";
    }
    TemporaryDirectory directory;
    const std::string path = directory.file("clips.wav");
    concatenate({0, 1, 2, 3, 4}, 2, path);
    struct Case {
        const char* name;
        bool killTheTranscriber; // else one of its workers
    };
    for (const Case c :
         {Case{"a worker dies", false}, Case{"the host kills the transcriber", true}}) {
        SCOPED_TRACE(c.name);
        auto child = start({path, "en-US"});
        std::vector<pid_t> workers;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (workers.empty() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            workers = childrenOf(child->pid());
        }
        ASSERT_FALSE(workers.empty()) << "no decoding worker started";
        if (c.killTheTranscriber) {
            ::kill(child->pid(), SIGKILL);
            EXPECT_EQ(child->wait(std::chrono::seconds(10)), -SIGKILL);
        } else {
            ::kill(workers.front(), SIGKILL);
            const auto run = finish(*child);
            EXPECT_EQ(run.object.value("error", ""), "failed") << run.output;
        }
        const auto gone = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        for (const pid_t worker : workers) {
            while (running(worker) && std::chrono::steady_clock::now() < gone) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            EXPECT_FALSE(running(worker)) << worker;
        }
    }
}

} // namespace
