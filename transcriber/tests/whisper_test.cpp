// The Whisper engine's parts that can go wrong on their own: the weights reader on good and
// damaged files, half-precision widening, byte-level decoding, the timestamp rules, silence,
// and the locale to language mapping. The network itself is checked against the reference
// implementation (whisper/reference_check.py).
#include "../linux/whisper_engine.h"
#include "greedy.h"
#include "safetensors.h"
#include "silence.h"
#include "tokenizer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <unistd.h>

namespace {

using nlohmann::json;

// A temporary directory that lives as long as the object. The destructor removes it with
// everything in it, so files written there must be used before the Folder goes out of scope.
class Folder {
public:
    Folder() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "veltara-whisper-XXXXXX").string();
        path_ = ::mkdtemp(pattern.data()) ? pattern : std::string();
    }
    ~Folder() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    std::string write(const std::string& name, const std::string& bytes) const {
        // The temporary stream is flushed and closed at the end of the statement, so the bytes are
        // written before the path is returned. Writing the same name again replaces the old
        // content.
        std::ofstream(path_ + "/" + name, std::ios::binary) << bytes;
        return path_ + "/" + name;
    }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// A safetensors file: the header length, the header, the data.
std::string safetensors(const json& header, const std::string& data) {
    const std::string text = header.dump();
    std::string bytes(8, '\0');
    // The format begins with the header's length as a 64-bit little-endian number; memcpy stores
    // the host's byte order, so this builds a valid file on little-endian machines.
    std::uint64_t size = text.size();
    std::memcpy(bytes.data(), &size, 8);
    return bytes + text + data;
}

std::string raw(const void* data, std::size_t size) {
    return std::string(static_cast<const char*>(data), size);
}

TEST(Safetensors, ReadsFp32Fp16AndBf16AsFloats) {
    const float values[] = {1.5F, -2.0F, 0.0F, 65504.0F};
    // The same values in half precision and bfloat16, little-endian.
    const std::uint16_t halves[] = {0x3E00, 0xC000, 0x0000, 0x7BFF};
    // 0x477F has exponent 142 and mantissa 127, so it is 2^15 * (1 + 127/128) = 65280, the nearest
    // bfloat16 below 65504.
    const std::uint16_t brains[] = {0x3FC0, 0xC000, 0x0000, 0x477F};
    // The order must follow data_offsets: four floats fill bytes 0 to 16, the halves 16 to 24 and
    // the bfloat16 values 24 to 32.
    std::string data = raw(values, sizeof values);
    data += raw(halves, sizeof halves) + raw(brains, sizeof brains);
    const json header = {
        {"__metadata__", {{"format", "pt"}}},
        {"f32", {{"dtype", "F32"}, {"shape", {2, 2}}, {"data_offsets", {0, 16}}}},
        {"f16", {{"dtype", "F16"}, {"shape", {4}}, {"data_offsets", {16, 24}}}},
        {"bf16", {{"dtype", "BF16"}, {"shape", {4}}, {"data_offsets", {24, 32}}}},
    };
    Folder folder;
    std::string error;
    const auto file = whisper::SafetensorsFile::open(
        folder.write("w.safetensors", safetensors(header, data)), error);
    ASSERT_TRUE(file) << error;
    for (const char* name : {"f32", "f16"}) {
        whisper::Tensor tensor;
        ASSERT_TRUE(file->load(name, tensor, error)) << error;
        ASSERT_EQ(tensor.size(), 4u);
        EXPECT_EQ(std::vector<float>(tensor.data, tensor.data + 4),
                  std::vector<float>(values, values + 4))
            << name;
    }
    whisper::Tensor brain;
    ASSERT_TRUE(file->load("bf16", brain, error)) << error;
    EXPECT_EQ(brain.data[0], 1.5F);
    EXPECT_EQ(brain.data[3], 65280.0F); // bfloat16 keeps 8 bits of mantissa
    whisper::Tensor missing;
    EXPECT_FALSE(file->load("absent", missing, error));
}

// Damage to the header or to a range stops open; a tensor whose type or size does not fit stops
// load, after the file itself has opened.
TEST(Safetensors, DamagedFilesAreRefusedWithAReason) {
    const std::string four(16, '\0');
    const json good = {{"t", {{"dtype", "F32"}, {"shape", {4}}, {"data_offsets", {0, 16}}}}};
    std::string hugeLength = safetensors(good, four);
    // The length is little-endian, so setting byte 6 adds 2^48 to it.
    hugeLength[6] = 1; // a header length past the end of the file
    struct Case {
        const char* name;
        std::string bytes;
        bool opens; // else open fails; when it opens, loading "t" fails
    };
    // The string that is not JSON is given its length, 12, because a plain literal would end at
    // its first zero byte. The data is 16 bytes: a range ending at 32 runs past it, and shape {3}
    // needs 12 bytes where its range has 16. The I32 tensor has the right size, so its type is
    // what fails.
    const Case cases[] = {
        {"shorter than its header length", hugeLength, false},
        {"header is not JSON", std::string("\x04\0\0\0\0\0\0\0{{{{", 12), false},
        {"fewer than 8 bytes", "abc", false},
        {"range past the data",
         safetensors({{"t", {{"dtype", "F32"}, {"shape", {4}}, {"data_offsets", {0, 32}}}}}, four),
         false},
        {"range backwards",
         safetensors({{"t", {{"dtype", "F32"}, {"shape", {0}}, {"data_offsets", {8, 4}}}}}, four),
         false},
        {"negative extent",
         safetensors({{"t", {{"dtype", "F32"}, {"shape", {-4}}, {"data_offsets", {0, 16}}}}}, four),
         false},
        {"size does not match the shape",
         safetensors({{"t", {{"dtype", "F32"}, {"shape", {3}}, {"data_offsets", {0, 16}}}}}, four),
         true},
        {"a type the engine does not read",
         safetensors({{"t", {{"dtype", "I32"}, {"shape", {4}}, {"data_offsets", {0, 16}}}}}, four),
         true},
    };
    Folder folder;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string error;
        const auto file = whisper::SafetensorsFile::open(folder.write("bad", c.bytes), error);
        if (!c.opens) {
            EXPECT_FALSE(file);
            EXPECT_NE(error.find("bad"), std::string::npos) << error;
            continue;
        }
        ASSERT_TRUE(file) << error;
        whisper::Tensor tensor;
        EXPECT_FALSE(file->load("t", tensor, error));
        EXPECT_NE(error.find("t "), std::string::npos) << error;
    }
}

// All 65536 bit patterns are tried, including subnormals, infinities, NaNs and both zeros; the
// compiler's own _Float16 conversion supplies the expected value.
TEST(Safetensors, EveryHalfPrecisionValueWidensExactly) {
    // The counter is 32 bits wide because a 16-bit one would wrap from 0xFFFF to 0 and the loop
    // would not end.
    for (std::uint32_t bits = 0; bits <= 0xFFFF; ++bits) {
        const auto half = static_cast<std::uint16_t>(bits);
        _Float16 reference;
        std::memcpy(&reference, &half, 2);
        const float expected = static_cast<float>(reference);
        const float widened = whisper::halfToFloat(half);
        if (std::isnan(expected)) {
            ASSERT_TRUE(std::isnan(widened)) << std::hex << bits;
        } else {
            ASSERT_EQ(widened, expected) << std::hex << bits;
            // 0.0 and -0.0 compare equal, so a lost sign on zero would pass the check above.
            ASSERT_EQ(std::signbit(widened), std::signbit(expected)) << std::hex << bits;
        }
    }
}

// Decoding has to join the bytes of neighbouring tokens before it reads them as UTF-8, since one
// character may be split: ids 2 and 3 give 0xC3 and 0xA9, together "é".
TEST(Tokenizer, UndoesTheByteToCharacterTableAndSkipsSpecialTokens) {
    // "Ġ" spells a space, "Ã" and "©" the two bytes of "é", "Ċ" a newline.
    const json vocabulary = {{"Hello", 0}, {"Ġworld", 1},        {"Ã", 2},     {"©", 3},
                             {"Ċ", 4},     {"<|endoftext|>", 5}, {"<|en|>", 6}};
    Folder folder;
    folder.write("vocab.json", vocabulary.dump());
    std::string error;
    const auto tokenizer = whisper::Tokenizer::load(folder.path(), error);
    ASSERT_TRUE(tokenizer) << error;
    struct Case {
        std::vector<int> ids;
        std::string text;
    };
    // In the fourth case 0xC3 needs a continuation byte but a space follows, so it becomes U+FFFD,
    // written EF BF BD, and the space survives.
    const Case cases[] = {
        {{0, 1}, "Hello world"},
        {{1, 2, 3, 4}, " world\xC3\xA9\n"},
        {{0, 5, 6, 1}, "Hello world"},  // special tokens say nothing
        {{2, 1}, "\xEF\xBF\xBD world"}, // half a character: the replacement character
        {{0, 99}, "Hello"},             // not in the vocabulary
    };
    for (const auto& c : cases) {
        EXPECT_EQ(tokenizer->decode(c.ids, 5), c.text);
    }
}

TEST(Tokenizer, AVocabularyThatIsNotByteLevelIsRefused) {
    Folder folder;
    std::string error;
    // This check must come before vocab.json is written, while the folder is still empty.
    EXPECT_FALSE(whisper::Tokenizer::load(folder.path(), error)) << "no files at all";
    folder.write("vocab.json", json({{"a b", 0}}).dump()); // a space is never spelled as itself
    EXPECT_FALSE(whisper::Tokenizer::load(folder.path(), error));
    EXPECT_NE(error.find("byte-level"), std::string::npos) << error;
}

// A small vocabulary: text 0-4, <|endoftext|> 5, <|notimestamps|> 8, timestamps from 9 to 19.
whisper::SpecialTokens smallTokens() {
    // The rule tests give logits to ids 0 to 19; the language token, 20, lies beyond them and
    // matters to the prompt tests. An initial index of 3 lets the first timestamp be 9 to 12.
    whisper::SpecialTokens tokens;
    tokens.startOfTranscript = 6;
    tokens.endOfText = 5;
    tokens.transcribe = 7;
    tokens.noTimestamps = 8;
    tokens.timestampBegin = 9;
    tokens.maxInitialTimestampIndex = 3;
    tokens.multilingual = true;
    tokens.languages = {{"en", 20}};
    return tokens;
}

// The tokens the rules leave allowed when every logit is `level` and `favoured` is higher.
std::vector<int> allowed(const std::vector<int>& generated, float level = 0, int favoured = -1) {
    std::vector<float> logits(20, level);
    // With -1 all logits stay equal. A favoured logit of 5 outweighs the timestamps at level 0,
    // since all eleven together reach log 11, about 2.4.
    if (favoured >= 0) {
        logits[static_cast<std::size_t>(favoured)] = 5;
    }
    whisper::applyTimestampRules(smallTokens(), generated, logits);
    std::vector<int> result;
    for (std::size_t i = 0; i < logits.size(); ++i) {
        if (!std::isinf(logits[i])) {
            result.push_back(static_cast<int>(i));
        }
    }
    return result;
}

TEST(TimestampRules, KeepTimestampsPairedRisingAndFirst) {
    struct Case {
        const char* name;
        std::vector<int> generated;
        int favoured; // a token below the timestamps made likelier than all of them together
        std::vector<int> expected;
    };
    // Token 8 is missing from each expected list because the rules bar it at every step. With {10,
    // 1} the last timestamp is 10, so 11 is the lowest allowed; with {10, 1, 13} the closing 13
    // may be repeated to open the next segment, and text 0 to 4 is barred.
    const Case cases[] = {
        {"the first token is a timestamp no later than the maximum", {}, 1, {9, 10, 11, 12}},
        {"after an opening timestamp, text", {10}, 1, {0, 1, 2, 3, 4, 5, 6, 7}},
        {"after text, more text, the end or a later timestamp",
         {10, 1},
         1,
         {0, 1, 2, 3, 4, 5, 6, 7, 11, 12, 13, 14, 15, 16, 17, 18, 19}},
        {"after a closing timestamp, its pair or (when likelier) the end, not earlier",
         {10, 1, 13},
         5,
         {5, 6, 7, 13, 14, 15, 16, 17, 18, 19}},
        {"after a pair, text", {10, 1, 13, 13}, 1, {0, 1, 2, 3, 4, 5, 6, 7}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(allowed(c.generated, 0, c.favoured), c.expected) << c.name;
    }
    // Timestamps that together outweigh the likeliest other token: a timestamp it must be.
    EXPECT_EQ(allowed({10, 1}), (std::vector<int>{11, 12, 13, 14, 15, 16, 17, 18, 19}));
    // Seven timestamps at logit 0 add up to log 7, about 1.95, above the 0 of token 5, so here the
    // end of the text is barred too.
    EXPECT_EQ(allowed({10, 1, 13}), (std::vector<int>{13, 14, 15, 16, 17, 18, 19}));
}

TEST(TranscriptionPrompt, NamesTheLanguageAndTaskOnlyWhereTheModelHasThem) {
    auto tokens = smallTokens();
    // 6 starts the transcript, 20 is "en", 7 asks for transcription and 8 turns timestamps off;
    // asking for timestamps just leaves out the 8.
    EXPECT_EQ(whisper::transcriptionPrompt(tokens, "en", false), (std::vector<int>{6, 20, 7, 8}));
    EXPECT_EQ(whisper::transcriptionPrompt(tokens, "en", true), (std::vector<int>{6, 20, 7}));
    EXPECT_FALSE(whisper::transcriptionPrompt(tokens, "fr", false));
    // An English-only model: no language or task tokens, and no other language.
    tokens.multilingual = false;
    tokens.languages.clear();
    EXPECT_EQ(whisper::transcriptionPrompt(tokens, "en", false), (std::vector<int>{6, 8}));
    EXPECT_FALSE(whisper::transcriptionPrompt(tokens, "de", false));
}

// `seconds` of a 440 Hz tone at -12 dBFS, or of silence.
void append(std::vector<float>& samples, double seconds, bool tone) {
    const auto count = static_cast<std::size_t>(seconds * 16000);
    for (std::size_t i = 0; i < count; ++i) {
        samples.push_back(tone ? 0.25F * static_cast<float>(std::sin(i * 2 * M_PI * 440 / 16000))
                               : 0.0F);
    }
}

// The sound runs from 1 s to 4.3 s and from 6.3 s to 7.3 s. The 0.3 s pause stays inside the first
// span, while the pause of 2 s separates the two.
TEST(Silence, SpeechIsCutOnlyAtPausesOfHalfASecond) {
    std::vector<float> samples;
    append(samples, 1, false);
    append(samples, 2, true);
    append(samples, 0.3, false); // too short to cut at
    append(samples, 1, true);
    append(samples, 2, false);
    append(samples, 1, true);
    const auto spans = whisper::speechSpans(samples.data(), samples.size());
    ASSERT_EQ(spans.size(), 2u);
    // Each with a margin of 0.2 s around the sound.
    EXPECT_EQ(spans[0].begin, 12800u);
    EXPECT_EQ(spans[0].end, 16000u * 43 / 10 + 3200);
    EXPECT_EQ(spans[1].begin, 16000u * 63 / 10 - 3200);
    // The tone lasts to the final sample, so there is no room for a margin and the span ends with
    // the data.
    EXPECT_EQ(spans[1].end, samples.size());
    // Three seconds of pure silence, then no samples at all: both give no spans, and a null
    // pointer is accepted with a count of 0.
    EXPECT_TRUE(whisper::speechSpans(std::vector<float>(48000).data(), 48000).empty());
    EXPECT_TRUE(whisper::speechSpans(nullptr, 0).empty());
}

TEST(Silence, WindowsHoldWholeSpansUpToTheLongest) {
    // With a limit of 30 the first two spans share the window 0 to 20, as adding the third would
    // reach 31. The span from 40 to 100 is 60 long, over the limit, and still stays whole in a
    // window of its own.
    const std::vector<whisper::Span> spans = {{0, 10}, {12, 20}, {25, 31}, {40, 100}, {101, 105}};
    const auto windows = whisper::packWindows(spans, 30);
    const std::vector<std::pair<std::size_t, std::size_t>> expected = {
        {0, 20}, {25, 31}, {40, 100}, {101, 105}};
    ASSERT_EQ(windows.size(), expected.size());
    for (std::size_t i = 0; i < windows.size(); ++i) {
        EXPECT_EQ(std::make_pair(windows[i].begin, windows[i].end), expected[i]) << i;
    }
}

TEST(WhisperLanguage, TakesTheLanguageOfEveryFormALocaleComesIn) {
    // The language is the first part of the locale, in lower case and here two or three letters
    // long; region, script, encoding and modifier are dropped. One letter or seven are refused, as
    // are an empty name, a leading path and a one-letter part after the region.
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {"en-US", "en"},
        {"en_GB.UTF-8", "en"},
        {"EN-us", "en"},
        {"en", "en"},
        {"de_DE@euro", "de"},
        {"zh-Hans-CN", "zh"},
        {"haw-US", "haw"},
        {"", std::nullopt},
        {"../en-us", std::nullopt},
        {"en-US-x", std::nullopt},
        {"e", std::nullopt},
        {"english", std::nullopt},
    };
    for (const auto& [locale, language] : cases) {
        EXPECT_EQ(speech::linux_backend::whisperLanguage(locale), language) << locale;
    }
}

} // namespace
