// Real recognition on Linux: Debian's LibriVox recordings against their reference transcripts
// and against pocketsphinx_continuous with the same model, other formats of the same speech,
// and a recording of about ten minutes.
#include "transcriber_run.h"

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

namespace {

using namespace transcriber_test;

const std::string librivox = "/usr/share/pocketsphinx/test/data/librivox";
const std::string continuous = "/usr/bin/pocketsphinx_continuous";
const std::string sox = "/usr/bin/sox";

std::vector<std::string> words(const std::string& text) {
    std::istringstream in(text);
    std::vector<std::string> result;
    for (std::string word; in >> word;) {
        if (word != "<s>" && word != "</s>") {
            result.push_back(word);
        }
    }
    return result;
}

// Word-level edit distance of `hypothesis` from `reference`.
std::size_t wordErrors(const std::vector<std::string>& reference,
                       const std::vector<std::string>& hypothesis) {
    std::vector<std::size_t> row(hypothesis.size() + 1);
    for (std::size_t j = 0; j <= hypothesis.size(); ++j) {
        row[j] = j;
    }
    for (std::size_t i = 1; i <= reference.size(); ++i) {
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= hypothesis.size(); ++j) {
            const std::size_t above = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1,
                               diagonal + (reference[i - 1] == hypothesis[j - 1] ? 0 : 1)});
            diagonal = above;
        }
    }
    return row[hypothesis.size()];
}

struct Clip {
    std::string id, path;
    std::vector<std::string> reference;
};

// The recordings in the order of their file list, each with its reference transcript.
std::vector<Clip> clips() {
    std::map<std::string, std::vector<std::string>> references;
    std::ifstream transcription(librivox + "/transcription");
    for (std::string line; std::getline(transcription, line);) {
        const auto open = line.rfind('('), close = line.rfind(')');
        if (open != std::string::npos && close > open) {
            references[line.substr(open + 1, close - open - 1)] = words(line.substr(0, open));
        }
    }
    std::vector<Clip> result;
    std::ifstream ids(librivox + "/fileids");
    for (std::string id; ids >> id;) {
        result.push_back({id, librivox + "/" + id + ".wav", references[id]});
    }
    return result;
}

class Recognition : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::filesystem::exists(librivox + "/transcription")) {
            GTEST_SKIP() << "Debian's pocketsphinx-testdata is not installed";
        }
        if (!std::filesystem::exists("/usr/share/pocketsphinx/model/en-us/en-us.lm.bin")) {
            GTEST_SKIP() << "Debian's pocketsphinx-en-us model is not installed";
        }
        all = clips();
        ASSERT_EQ(all.size(), 5u);
    }

    bool haveSox() const { return std::filesystem::exists(sox); }

    // Our transcripts of `paths`, run side by side.
    std::vector<std::string> transcribeAll(const std::vector<std::string>& paths,
                                           const std::string& locale = "en-US") {
        std::vector<std::unique_ptr<ChildProcess>> children;
        for (const auto& path : paths) {
            children.push_back(start({path, locale}));
        }
        std::vector<std::string> transcripts;
        for (auto& child : children) {
            const auto run = finish(*child, std::chrono::seconds(300));
            EXPECT_EQ(run.status, 0) << run.output;
            transcripts.push_back(run.object.value("text", std::string("(no text)")));
        }
        return transcripts;
    }

    std::vector<Clip> all;
};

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
    for (const char* locale : {"en_US", "en-us", "EN-us"}) {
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
    // The end is there too: the tail reads like the last recording on its own (the engine's
    // adaptation to the speaker differs after ten minutes, so not word for word).
    const auto lastAlone = words(separate.back());
    ASSERT_GE(hypothesis.size(), lastAlone.size());
    const std::vector<std::string> tail(
        hypothesis.end() - static_cast<std::ptrdiff_t>(lastAlone.size()), hypothesis.end());
    EXPECT_LE(wordErrors(lastAlone, tail) * 2, lastAlone.size())
        << "ends with: " << longText.substr(longText.size() > 200 ? longText.size() - 200 : 0);
}

} // namespace
