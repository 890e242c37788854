// Black-box runs of the built veltara-transcriber: usage, unreadable audio, locales, models.
#include "transcriber_run.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

using namespace transcriber_test;
using nlohmann::json;

const std::string modelRoot = "/usr/share/pocketsphinx/model";

// A model to transcribe with: Debian's English one, or the Whisper model of the Whisper run.
bool englishModelInstalled() {
    if (!whisperModel().empty()) {
        return std::filesystem::exists(whisperModel() + "/model.safetensors");
    }
    return std::filesystem::exists(modelRoot + "/en-us/en-us.lm.bin");
}

TEST(TranscriberProcess, NoArgumentsIsUsage) {
    const auto run = transcribe({});
    EXPECT_EQ(run.object,
              json({{"error", "usage"}, {"message", "veltara-transcriber <audio-file> [locale]"}}));
}

TEST(TranscriberProcess, WhatIsNotAudioIsUnreadable) {
    TemporaryDirectory directory;
    std::ofstream(directory.file("notes.txt")) << "This is not audio.\n";
    std::ofstream(directory.file("empty.wav"));
    std::ofstream(directory.file("truncated.wav")) << "RIFF\x24\x00\x00\x00WAVEfmt ";
    const std::pair<const char*, std::string> cases[] = {
        {"text file", directory.file("notes.txt")},
        {"empty file", directory.file("empty.wav")},
        {"missing path", directory.file("missing.wav")},
        {"truncated header", directory.file("truncated.wav")},
    };
    for (const auto& [name, path] : cases) {
        SCOPED_TRACE(name);
        // The locale has no recognizer: reaching the engine would give another error.
        const auto run = transcribe({path, "xx-XX"});
        EXPECT_EQ(run.object.value("error", ""), "unreadable-audio");
        EXPECT_FALSE(run.object.value("message", "").empty());
    }
}

TEST(TranscriberProcess, OnlyRegularFilesAreReadAndAFileThatCannotBeOpenedIsNamed) {
    TemporaryDirectory directory;
    const std::string fifo = directory.file("fifo.wav"), socket = directory.file("socket.wav");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    socket.copy(address.sun_path, sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    writeSilentWav(directory.file("audio.wav"), 16000);
    std::ifstream wav(directory.file("audio.wav"), std::ios::binary);
    const std::string wavBytes((std::istreambuf_iterator<char>(wav)), {});

    struct Case {
        const char* name;
        std::string path;
        std::string feed; // written to the transcriber's standard input, a pipe
        std::string message;
    };
    const Case cases[] = {
        // No writer ever comes: the open must not wait for one.
        {"FIFO", fifo, "", "The audio path names a pipe or FIFO, not a regular file."},
        // The bytes of a good file, but through a pipe.
        {"standard input", "/dev/stdin", wavBytes,
         "The audio path names a pipe or FIFO, not a regular file."},
        {"device", "/dev/null", "", "The audio path names a device, not a regular file."},
        {"directory", directory.path(), "",
         "The audio path names a directory, not a regular file."},
        {"missing file", directory.file("missing.wav"), "",
         "Cannot open the audio file \"" + directory.file("missing.wav") +
             "\": No such file or directory."},
        // Not the working directory.
        {"empty path", "", "", "Cannot open the audio file \"\": No such file or directory."},
        // A socket cannot even be opened as a file.
        {"socket", socket, "",
         "Cannot open the audio file \"" + socket + "\": No such device or address."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto child = start({c.path, "en-US"});
        if (!c.feed.empty()) {
            child->write(c.feed);
        }
        child->closeInput();
        const auto run = finish(*child, std::chrono::seconds(30));
        EXPECT_EQ(run.object, json({{"error", "unreadable-audio"}, {"message", c.message}}));
    }
    ::close(listener);
}

TEST(TranscriberProcess, TranscribersSharingOneOutputNeverSplitALine) {
    // A host's pool: sixteen transcribers at once on one pipe, forty times over. A line is one
    // write; the object and its line feed written apart let another line in between (a tenth of
    // the lines came out as two objects and an empty line).
    TemporaryDirectory directory;
    const std::string missing = directory.file("missing.wav");
    ChildProcess pool({"/bin/sh", "-c",
                       "for round in $(seq 40); do"
                       "  for i in 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16; do \"$0\" \"$1\" & done;"
                       "  wait; "
                       "done",
                       VELTARA_TRANSCRIBER, missing});
    const std::string output = pool.readAll(std::chrono::seconds(120));
    EXPECT_EQ(pool.wait(), 0);
    std::istringstream lines(output);
    std::size_t count = 0, whole = 0;
    for (std::string line; std::getline(lines, line); ++count) {
        const json object = json::parse(line, nullptr, false);
        whole += object.is_object() && object.value("error", "") == "unreadable-audio" ? 1 : 0;
    }
    EXPECT_EQ(count, 640u);
    EXPECT_EQ(whole, count) << output.substr(0, 2000);
}

TEST(TranscriberProcess, LocalesWithoutAModelAreUnsupported) {
    SKIP_WITH_WHISPER("which locales have a model (whisper_process_test.cpp has Whisper's)");
    TemporaryDirectory directory;
    writeSilentWav(directory.file("silence.wav"), 8000);
    for (const char* locale :
         {"fr-FR", "", "en", "en-GB", "en-US-x", "../en-us", "en-us/../en-us"}) {
        SCOPED_TRACE(locale);
        const auto run = transcribe({directory.file("silence.wav"), locale, "ignored"});
        EXPECT_EQ(
            run.object,
            json({{"error", "unsupported-locale"},
                  {"message", std::string("On-device dictation does not support ") + locale}}));
    }
}

TEST(TranscriberProcess, RelativePathsAreTakenFromTheWorkingDirectory) {
    if (!englishModelInstalled()) {
        GTEST_SKIP() << "no model: Debian's pocketsphinx-en-us is not installed, or the Whisper "
                        "model was not downloaded";
    }
    TemporaryDirectory directory;
    writeSilentWav(directory.file("silence.wav"), 16000);
    const auto run = transcribe({"silence.wav", "en-US"}, {}, directory.path());
    EXPECT_EQ(run.object, json({{"text", ""}}));
}

TEST(TranscriberProcess, SilenceAndNoAudioAtAllGiveAnEmptyTranscript) {
    if (!englishModelInstalled()) {
        GTEST_SKIP() << "no model: Debian's pocketsphinx-en-us is not installed, or the Whisper "
                        "model was not downloaded";
    }
    TemporaryDirectory directory;
    writeSilentWav(directory.file("silence.wav"), 32000);
    writeSilentWav(directory.file("nothing.wav"), 0);
    for (const char* name : {"silence.wav", "nothing.wav"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(transcribe({directory.file(name), "en-US"}).object, json({{"text", ""}}));
    }
}

TEST(TranscriberProcess, ABrokenModelNeverEndsTheRunWithoutAnObject) {
    SKIP_WITH_WHISPER("its model (whisper_process_test.cpp breaks Whisper's)");
    if (!englishModelInstalled()) {
        GTEST_SKIP() << "no model: Debian's pocketsphinx-en-us is not installed, or the Whisper "
                        "model was not downloaded";
    }
    TemporaryDirectory directory;
    writeSilentWav(directory.file("silence.wav"), 16000);
    // A copy of the model made of links to Debian's files, with one part missing or damaged.
    const auto copyModel = [&](const std::string& root) {
        for (const auto& entry :
             std::filesystem::recursive_directory_iterator(modelRoot + "/en-us")) {
            const auto target =
                root + "/en-us/" +
                std::filesystem::relative(entry.path(), modelRoot + "/en-us").string();
            if (entry.is_directory()) {
                std::filesystem::create_directories(target);
            } else {
                std::filesystem::create_directories(std::filesystem::path(target).parent_path());
                std::filesystem::create_symlink(entry.path(), target);
            }
        }
    };
    const std::string missing = directory.file("missing"), damaged = directory.file("damaged");
    copyModel(missing);
    std::filesystem::remove(missing + "/en-us/en-us/means");
    copyModel(damaged);
    std::filesystem::remove(damaged + "/en-us/en-us/means");
    std::ofstream(damaged + "/en-us/en-us/means") << "not a model file";

    // A model that is not all there is no model: the locale is not supported.
    auto run = transcribe({directory.file("silence.wav"), "en-US"},
                          {"VELTARA_POCKETSPHINX_MODELS=" + missing});
    EXPECT_EQ(run.object.value("error", ""), "unsupported-locale");
    // One the engine refuses to load still ends in one object and status 1.
    run = transcribe({directory.file("silence.wav"), "en-US"},
                     {"VELTARA_POCKETSPHINX_MODELS=" + damaged});
    EXPECT_EQ(run.object.value("error", ""), "failed") << run.output;
}

} // namespace
