// Debian's LibriVox recordings with their reference transcripts, word error counting, and the
// fixture of the tests that recognize them with the built transcriber.
#pragma once

#include "transcriber_run.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <sched.h>
#include <sstream>

namespace transcriber_test {

inline const std::string librivox = "/usr/share/pocketsphinx/test/data/librivox";
inline const std::string continuous = "/usr/bin/pocketsphinx_continuous";
inline const std::string sox = "/usr/bin/sox";

// The words of a transcript or reference as the references spell them: lower case, without
// punctuation, hyphenated words apart, "Mr." as "mister". PocketSphinx's transcripts are in that
// form already; Whisper's have capitals and punctuation.
inline std::vector<std::string> words(const std::string& text) {
    std::string plain;
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (c == '-' || std::isspace(u)) {
            plain += ' ';
        } else if (std::isalnum(u) || c == '\'' || c == '<' || c == '>' || c == '/' || u >= 0x80) {
            plain += static_cast<char>(std::tolower(u));
        }
    }
    std::istringstream in(plain);
    std::vector<std::string> result;
    for (std::string word; in >> word;) {
        if (word == "mr") {
            word = "mister";
        }
        if (word != "<s>" && word != "</s>") {
            result.push_back(word);
        }
    }
    return result;
}

// Word-level edit distance of `hypothesis` from `reference`.
inline std::size_t wordErrors(const std::vector<std::string>& reference,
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
inline std::vector<Clip> clips() {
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
        SKIP_WITHOUT_WHISPER_MODEL();
        if (whisperModel().empty() &&
            !std::filesystem::exists("/usr/share/pocketsphinx/model/en-us/en-us.lm.bin")) {
            GTEST_SKIP() << "Debian's pocketsphinx-en-us model is not installed";
        }
        all = clips();
        ASSERT_EQ(all.size(), 5u);
    }

    bool haveSox() const { return std::filesystem::exists(sox); }

    // Our transcripts of `paths`, run side by side (on `cores` only, when given).
    std::vector<std::string> transcribeAll(const std::vector<std::string>& paths,
                                           const std::string& locale = "en-US",
                                           const std::string& cores = "") {
        std::vector<std::unique_ptr<ChildProcess>> children;
        for (const auto& path : paths) {
            children.push_back(start({path, locale}, {}, ".", cores));
        }
        std::vector<std::string> transcripts;
        for (auto& child : children) {
            const auto run = finish(*child, std::chrono::seconds(300));
            EXPECT_EQ(run.status, 0) << run.output;
            transcripts.push_back(run.object.is_object()
                                      ? run.object.value("text", std::string("(no text)"))
                                      : std::string("(no object)"));
        }
        return transcripts;
    }

    // The recordings numbered in `order`, in that order, `repeats` times over, with a second
    // of silence after each (a pause the engine ends an utterance at), as one file at `path`.
    void concatenate(const std::vector<std::size_t>& order, int repeats, const std::string& path) {
        const std::string pause = path + ".pause.wav";
        writeSilentWav(pause, 16000);
        std::vector<std::string> command = {sox};
        for (int r = 0; r < repeats; ++r) {
            for (const std::size_t i : order) {
                command.insert(command.end(), {all.at(i).path, pause});
            }
        }
        command.push_back(path);
        ASSERT_EQ(runTool(command), 0);
    }

    // The cores this process may use, in taskset's form: one, two, and all of them.
    static std::vector<std::string> coreChoices() {
        cpu_set_t cores;
        CPU_ZERO(&cores);
        std::vector<std::string> listed;
        if (::sched_getaffinity(0, sizeof cores, &cores) == 0) {
            for (int core = 0; core < CPU_SETSIZE; ++core) {
                if (CPU_ISSET(core, &cores)) {
                    listed.push_back(std::to_string(core));
                }
            }
        }
        if (listed.size() < 2) {
            return {};
        }
        std::string every = listed[0];
        for (std::size_t i = 1; i < listed.size(); ++i) {
            every += "," + listed[i];
        }
        return {listed[0], listed[0] + "," + listed[1], every};
    }

    std::vector<Clip> all;
};

} // namespace transcriber_test
