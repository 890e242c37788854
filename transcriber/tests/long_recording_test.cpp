// Long recordings, decoded on several cores: about ten minutes of speech comes back whole, and a
// minute-long one reads the same on one core, two and all, and as well as pocketsphinx_continuous
// reads it.
#include "librivox.h"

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

} // namespace
