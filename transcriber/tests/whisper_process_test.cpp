// Black-box runs with a Whisper model (the Whisper run of the process tests): where the model is
// found, which locales it takes, damaged models, and half-precision weights.
#include "librivox.h"

#include <cstring>

namespace {

using namespace transcriber_test;
using nlohmann::json;

// An unreadable or missing path yields an empty string rather than an error. Callers that parse
// the result then get an exception from json::parse, which ends the test as a failure.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

// Fixture for tests that need the real Whisper model. It takes its clips in `all` from
// Recognition, and adds a way to build altered model folders and a way to tell from a transcript
// which engine wrote it.
class WhisperProcess : public Recognition {
protected:
    // GTEST_SKIP returns from here at once, so Recognition's set-up does not run without a model,
    // and gtest leaves out the test body too.
    void SetUp() override {
        if (whisperModel().empty()) {
            GTEST_SKIP() << "runs with a Whisper model only";
        }
        Recognition::SetUp();
    }

    // A model folder at `folder` made of links to the model's files, but for those in `own`.
    void copyModel(const std::string& folder, const std::map<std::string, std::string>& own) {
        std::filesystem::create_directories(folder);
        // Only these five names are looked up in `own`; an entry under another name is ignored
        // without notice. A name that `own` lacks becomes a link, "(none)" leaves the file out,
        // and an empty string writes an empty file.
        for (const char* name : {"config.json", "generation_config.json",
                                 "preprocessor_config.json", "vocab.json", "model.safetensors"}) {
            const auto found = own.find(name);
            if (found == own.end()) {
                // The link stores the path as given, so whisperModel() has to be absolute: a
                // relative one would be resolved from `folder`. It throws when the name already
                // exists, so each altered model needs a fresh folder.
                std::filesystem::create_symlink(whisperModel() + "/" + name, folder + "/" + name);
            } else if (found->second != "(none)") {
                std::ofstream(folder + "/" + name, std::ios::binary) << found->second;
            }
        }
    }

    // Whisper writes sentences; PocketSphinx lower-case words without punctuation.
    static bool byWhisper(const std::string& text) {
        // The cast is needed because std::isupper is undefined for negative char values. "He
        // left." counts as Whisper's and "he left" does not; nor does an empty text, so a false
        // result alone does not prove that PocketSphinx answered.
        return !text.empty() && std::isupper(static_cast<unsigned char>(text[0])) &&
               text.find('.') != std::string::npos;
    }
};

TEST_F(WhisperProcess, LocalesTheModelHasNoLanguageForAreUnsupported) {
    TemporaryDirectory directory;
    const std::string clip = all[1].path;
    // The empty locale is passed as a real argument, not left out, and its expected message ends
    // in a space. "en-US-x" starts with a supported locale and must still be refused as a whole.
    for (const char* locale : {"", "xx-XX", "tlh-US", "../en-us", "en-us/../en-us", "en-US-x"}) {
        SCOPED_TRACE(locale);
        const auto run = transcribe({clip, locale});
        EXPECT_EQ(
            run.object,
            json({{"error", "unsupported-locale"},
                  {"message", std::string("On-device dictation does not support ") + locale}}));
    }
    // Other languages than English are the model's to transcribe.
    EXPECT_EQ(transcribe({clip, "fr-FR"}).status, 0);
    // An English-only model has no language tokens and takes no other language.
    auto generation = json::parse(readFile(whisperModel() + "/generation_config.json"));
    generation["is_multilingual"] = false;
    generation.erase("lang_to_id");
    const std::string english = directory.file("english-only");
    copyModel(english, {{"generation_config.json", generation.dump()}});
    const auto french = transcribe({"--model", english, clip, "fr-FR"});
    EXPECT_EQ(french.object.value("error", ""), "unsupported-locale") << french.output;
    // (What the multilingual weights make of a prompt without a language is beside the point.)
    EXPECT_EQ(transcribe({"--model", english, clip, "en-GB"}).status, 0);
}

TEST_F(WhisperProcess, TheModelIsTheOptionsThenTheEnvironmentsThenTheModelsFolders) {
    TemporaryDirectory directory;
    const std::string clip = all[1].path;
    const std::string broken = directory.file("broken"), models = directory.file("data");
    // A lone "{" is not valid JSON, so a run that picks this folder fails. That makes the choice
    // visible: success with this folder in the environment shows that --model won.
    copyModel(broken, {{"config.json", "{"}});
    std::filesystem::create_directories(models + "/veltara/models");
    std::filesystem::create_directories(directory.file("empty"));
    std::filesystem::create_directory_symlink(whisperModel(),
                                              models + "/veltara/models/whisper-tiny");
    // One run and the engine expected to answer it. The engine is judged by the style of the
    // transcript, since the output object is not checked for an engine name.
    struct Case {
        const char* name;
        std::vector<std::string> arguments, environment;
        const char* engine; // "whisper", "pocketsphinx" or "failed"
    };
    const Case cases[] = {
        {"--model over the environment",
         {"--model", whisperModel(), clip, "en-US"},
         {"VELTARA_TRANSCRIBER_MODEL=" + broken},
         "whisper"},
        {"a broken --model is an error, not a fallback",
         {"--model", broken, clip, "en-US"},
         {},
         "failed"},
        {"the models folder",
         {clip, "en-US"},
         {"VELTARA_TRANSCRIBER_MODEL", "XDG_DATA_HOME=" + models},
         "whisper"},
        {"the models folder under HOME",
         {clip, "en-US"},
         {"VELTARA_TRANSCRIBER_MODEL", "XDG_DATA_HOME", "HOME=" + models + "/.."},
         "pocketsphinx"},
        {"no model at all",
         {clip, "en-US"},
         {"VELTARA_TRANSCRIBER_MODEL=", "XDG_DATA_HOME=" + directory.file("empty")},
         "pocketsphinx"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto run = transcribe(c.arguments, c.environment);
        // An error object has no "text" and gives an empty string here, which fails both the
        // Whisper and the PocketSphinx expectations below.
        const std::string text = run.object.value("text", "");
        if (std::string(c.engine) == "failed") {
            EXPECT_EQ(run.object.value("error", ""), "failed") << run.output;
        } else if (std::string(c.engine) == "whisper") {
            EXPECT_TRUE(byWhisper(text)) << run.output;
        } else {
            // Needed beside the next check, which an empty text from a failed run would pass.
            EXPECT_FALSE(text.empty()) << run.output;
            EXPECT_FALSE(byWhisper(text)) << run.output;
        }
    }
}

TEST_F(WhisperProcess, ADamagedModelEndsInOneFailureThatSaysSo) {
    TemporaryDirectory directory;
    const std::string weights = readFile(whisperModel() + "/model.safetensors");
    auto preprocessor = json::parse(readFile(whisperModel() + "/preprocessor_config.json"));
    preprocessor.erase("mel_filters");
    std::string garbled = weights;
    // The first 8 bytes hold the header's length and stay intact, so the damage falls on the JSON
    // header itself, in bytes 8 to 71.
    std::memset(garbled.data() + 8, '#', 64);
    // Each case changes one file and links the other four, so a failure can be traced to that
    // file. Halving the weights keeps the stated header length but leaves later tensors pointing
    // past the end of the file.
    const std::pair<const char*, std::map<std::string, std::string>> cases[] = {
        {"no config.json", {{"config.json", "(none)"}}},
        {"generation_config.json is not JSON", {{"generation_config.json", "{\"a\":"}}},
        {"no filter bank", {{"preprocessor_config.json", preprocessor.dump()}}},
        {"no vocabulary", {{"vocab.json", "(none)"}}},
        {"weights cut in half", {{"model.safetensors", weights.substr(0, weights.size() / 2)}}},
        {"weights' header garbled", {{"model.safetensors", garbled}}},
        {"weights empty", {{"model.safetensors", ""}}},
    };
    for (const auto& [name, own] : cases) {
        SCOPED_TRACE(name);
        const std::string folder = directory.file(std::to_string(&name - &cases[0].first));
        copyModel(folder, own);
        const auto run = transcribe({"--model", folder, all[1].path, "en-US"});
        EXPECT_EQ(run.object.value("error", ""), "failed") << run.output;
        EXPECT_NE(run.object.value("message", "").find("model"), std::string::npos) << run.output;
    }
}

// `weights` (a safetensors file of F32 tensors) with every tensor in half precision.
std::string halfPrecision(const std::string& weights) {
    std::uint64_t headerSize;
    std::memcpy(&headerSize, weights.data(), 8);
    auto header = json::parse(weights.substr(8, headerSize));
    std::string data;
    json converted = json::object();
    for (auto& [name, entry] : header.items()) {
        // This entry holds free-form notes, not a tensor, and has no data_offsets to read.
        if (name == "__metadata__") {
            converted[name] = entry;
            continue;
        }
        // Offsets count from the end of the header, hence the 8 + headerSize added below. They
        // stay valid when the new header has another length.
        const std::size_t begin = entry["data_offsets"][0], end = entry["data_offsets"][1];
        // Tensors are packed again in the order the header is walked. If the first one spans 0 to
        // 12 (three floats), it becomes 0 to 6, and the next starts at 6 wherever it lay before.
        const std::size_t start = data.size();
        for (std::size_t at = 8 + headerSize + begin; at < 8 + headerSize + end; at += 4) {
            float value;
            std::memcpy(&value, weights.data() + at, 4);
            // Rounds to the nearest half-precision value. Magnitudes of 65520 and more become
            // infinite, and very small ones become zero.
            const auto half = static_cast<_Float16>(value);
            data.append(reinterpret_cast<const char*>(&half), 2);
        }
        // The shape is kept because the number of elements does not change. The inner braces
        // around the two offsets make a JSON array, as their first item is not a string.
        converted[name] = {
            {"dtype", "F16"}, {"shape", entry["shape"]}, {"data_offsets", {start, data.size()}}};
    }
    const std::string text = converted.dump();
    std::string file(8, '\0');
    const std::uint64_t size = text.size();
    std::memcpy(file.data(), &size, 8);
    return file + text + data;
}

TEST_F(WhisperProcess, HalfPrecisionWeightsReadAboutAsWellAsFullOnes) {
    TemporaryDirectory directory;
    const std::string folder = directory.file("fp16");
    // Only the weights differ from the full model; the configuration and vocabulary are links to
    // the same files.
    copyModel(folder, {{"model.safetensors",
                        halfPrecision(readFile(whisperModel() + "/model.safetensors"))}});
    std::size_t referenceWords = 0, fullErrors = 0, halfErrors = 0;
    for (const auto& clip : all) {
        const auto full = transcribe({clip.path, "en-US"});
        const auto half = transcribe({"--model", folder, clip.path, "en-US"});
        // A failed half-precision run stops the test here instead of being counted as a clip full
        // of word errors.
        ASSERT_EQ(half.status, 0) << half.output;
        referenceWords += clip.reference.size();
        // Errors are summed over all clips, so the allowance of two words below is for the whole
        // set, not for each clip: with 5 errors at full precision, 7 pass and 8 fail.
        fullErrors += wordErrors(clip.reference, words(full.object.value("text", "")));
        halfErrors += wordErrors(clip.reference, words(half.object.value("text", "")));
    }
    RecordProperty("fullErrors", std::to_string(fullErrors));
    RecordProperty("halfErrors", std::to_string(halfErrors));
    // Half precision moves the weights by a part in a thousand: a word or two at most.
    EXPECT_LE(halfErrors, fullErrors + 2) << "of " << referenceWords << " words";
}

} // namespace
