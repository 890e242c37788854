// Long recordings, decoded on several cores: about ten minutes of speech comes back whole, and a
// minute-long one reads the same on one core, two and all, and as well as pocketsphinx_continuous
// reads it. And telephone audio: the recordings at 8 kHz read at least as well as
// pocketsphinx_continuous reads them raised to 16 kHz by sox.
#include "librivox.h"

#include <iostream>

namespace {

using namespace transcriber_test;

TEST_F(Recognition, ATenMinuteRecordingComesBackWhole) {
    if (!haveSox()) {
        GTEST_SKIP() << "sox is not installed";
    }
    TemporaryDirectory directory;
    // The five recordings (about 25 seconds) 25 times over: a little more than ten minutes.
    constexpr int repeats = 25;
    std::vector<std::string> command = {sox};
    std::vector<std::string> reference;
    std::vector<std::string> paths;
    for (int r = 0; r < repeats; ++r) {
        for (const auto& clip : all) {
            command.push_back(clip.path);
            reference.insert(reference.end(), clip.reference.begin(), clip.reference.end());
        }
    }
    for (const auto& clip : all) {
        paths.push_back(clip.path);
    }
    const std::string longPath = directory.file("ten-minutes.wav");
    command.push_back(longPath);
    ASSERT_EQ(runTool(command), 0);
    ASSERT_GT(std::filesystem::file_size(longPath), 600u * 16000 * 2);

    auto child = start({longPath, "en-US"});
    const auto separate = transcribeAll(paths);
    const auto run = finish(*child, std::chrono::seconds(850));
    ASSERT_EQ(run.status, 0) << run.output;
    const std::string longText = run.object.value("text", "");
    const auto hypothesis = words(longText);

    std::size_t separateErrors = 0, separateWords = 0;
    for (std::size_t i = 0; i < all.size(); ++i) {
        separateErrors += wordErrors(all[i].reference, words(separate[i]));
        separateWords += all[i].reference.size();
    }
    const double separateRate = double(separateErrors) / double(separateWords);
    const double longRate = double(wordErrors(reference, hypothesis)) / double(reference.size());
    RecordProperty("longWordErrorRate", std::to_string(longRate));
    RecordProperty("clipsWordErrorRate", std::to_string(separateRate));
    // Nothing lost at the end or along the way: about as many words as spoken, recognized
    // about as well as the recordings one by one.
    EXPECT_GT(hypothesis.size() * 10, reference.size() * 9);
    EXPECT_LT(hypothesis.size() * 10, reference.size() * 11);
    EXPECT_LT(longRate, separateRate + 0.05);
    // The end is there too: the tail reads like the last recording on its own (the utterances
    // of the long recording are cut elsewhere, so not word for word).
    const auto lastAlone = words(separate.back());
    ASSERT_GE(hypothesis.size(), lastAlone.size());
    const std::vector<std::string> tail(
        hypothesis.end() - static_cast<std::ptrdiff_t>(lastAlone.size()), hypothesis.end());
    EXPECT_LE(wordErrors(lastAlone, tail) * 2, lastAlone.size())
        << "ends with: " << longText.substr(longText.size() > 200 ? longText.size() - 200 : 0);
}

TEST_F(Recognition, AOneMinuteRecordingReadsTheSameOnOneCoreTwoAndAll) {
    if (!haveSox()) {
        GTEST_SKIP() << "sox is not installed";
    }
    const auto cores = coreChoices();
    if (cores.empty()) {
        GTEST_SKIP() << "this test runs on one core only";
    }
    TemporaryDirectory directory;
    const std::string path = directory.file("one-minute.wav");
    concatenate({0, 1, 2, 3, 4}, 3, path);
    std::vector<std::string> transcripts;
    for (const auto& choice : cores) {
        transcripts.push_back(transcribeAll({path}, "en-US", choice)[0]);
    }
    EXPECT_GT(words(transcripts[0]).size(), 150u);
    EXPECT_EQ(transcripts[1], transcripts[0]) << "on cores " << cores[1];
    EXPECT_EQ(transcripts[2], transcripts[0]) << "on cores " << cores[2];

    // Decoded apart, the utterances still read as well as one decoder going through the whole
    // recording reads them: what it learns of the speaker early on carries over.
    if (!std::filesystem::exists(continuous)) {
        return;
    }
    ChildProcess theirs({continuous, "-infile", path, "-logfn", "/dev/null"});
    const std::string theirText = theirs.readAll(std::chrono::seconds(600));
    ASSERT_EQ(theirs.wait(std::chrono::seconds(10)), 0);
    std::vector<std::string> reference;
    for (int r = 0; r < 3; ++r) {
        for (const auto& clip : all) {
            reference.insert(reference.end(), clip.reference.begin(), clip.reference.end());
        }
    }
    const auto ourErrors = wordErrors(reference, words(transcripts[0]));
    const auto theirErrors = wordErrors(reference, words(theirText));
    RecordProperty("referenceWords", std::to_string(reference.size()));
    RecordProperty("ourErrors", std::to_string(ourErrors));
    RecordProperty("continuousErrors", std::to_string(theirErrors));
    EXPECT_LE(ourErrors, theirErrors);
}

TEST_F(Recognition, TelephoneRateRecordingsReadAsWellAsRaisedOnesReadInPocketsphinxContinuous) {
    if (!haveSox()) {
        GTEST_SKIP() << "sox is not installed";
    }
    if (!std::filesystem::exists(continuous)) {
        GTEST_SKIP() << "Debian's pocketsphinx (pocketsphinx_continuous) is not installed";
    }
    TemporaryDirectory directory;
    struct Encoding {
        const char* name;
        std::vector<std::string> options;
    };
    const Encoding encodings[] = {{"pcm", {"-e", "signed", "-b", "16"}},
                                  {"u-law", {"-e", "u-law"}}};
    for (const auto& encoding : encodings) {
        SCOPED_TRACE(encoding.name);
        std::vector<std::string> narrow;
        std::vector<std::unique_ptr<ChildProcess>> theirs;
        for (std::size_t i = 0; i < all.size(); ++i) {
            const std::string base = directory.file(std::string(encoding.name) + std::to_string(i));
            // Repeatable: sox's dither is random otherwise, and so would the figures be.
            std::vector<std::string> command = {sox, "-R", all[i].path, "-r", "8000"};
            command.insert(command.end(), encoding.options.begin(), encoding.options.end());
            command.push_back(base + "-8k.wav");
            ASSERT_EQ(runTool(command), 0);
            narrow.push_back(base + "-8k.wav");
            // sox raises the rate with its default dither, which is how the engine's own tool
            // must be given such a file.
            ASSERT_EQ(runTool({sox, "-R", narrow.back(), "-r", "16000", "-e", "signed", "-b", "16",
                               base + "-16k.wav"}),
                      0);
            theirs.push_back(std::make_unique<ChildProcess>(std::vector<std::string>{
                continuous, "-infile", base + "-16k.wav", "-logfn", "/dev/null"}));
        }
        const auto ours = transcribeAll(narrow);
        std::size_t referenceWords = 0, ourErrors = 0, theirErrors = 0;
        for (std::size_t i = 0; i < all.size(); ++i) {
            const std::string theirText = theirs[i]->readAll(std::chrono::seconds(300));
            EXPECT_EQ(theirs[i]->wait(std::chrono::seconds(10)), 0);
            referenceWords += all[i].reference.size();
            ourErrors += wordErrors(all[i].reference, words(ours[i]));
            theirErrors += wordErrors(all[i].reference, words(theirText));
        }
        std::cout << "8 kHz " << encoding.name << ": " << ourErrors << " word errors in "
                  << referenceWords
                  << " words; pocketsphinx_continuous on the raised files: " << theirErrors << "\n";
        RecordProperty(std::string(encoding.name) + "OurErrors", std::to_string(ourErrors));
        RecordProperty(std::string(encoding.name) + "ContinuousErrors",
                       std::to_string(theirErrors));
        EXPECT_LE(ourErrors, theirErrors);
    }
}

} // namespace
