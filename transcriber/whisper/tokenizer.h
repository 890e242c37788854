// The model's byte-level BPE vocabulary, read backwards: token ids to the bytes they stand for.
// Each token's text in vocab.json spells bytes with printable characters (the byte-to-unicode
// table of byte-level BPE); decoding undoes that table. Special tokens (from <|endoftext|> on)
// decode to nothing.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace whisper {

class Tokenizer {
public:
    // Reads `folder`/vocab.json, else the vocabulary in `folder`/tokenizer.json; none with
    // `error` set when neither is there or one spells a byte that the table does not have.
    static std::unique_ptr<Tokenizer> load(const std::string& folder, std::string& error);

    // The UTF-8 text of the text tokens among `ids`, joined; ids at or past `firstSpecial` are
    // left out. Bytes that do not form valid UTF-8 (a character cut between windows) are
    // replaced by U+FFFD.
    std::string decode(const std::vector<int>& ids, int firstSpecial) const;

    // The bytes of one token; empty when the vocabulary has no such id.
    const std::string& bytes(int id) const;

private:
    std::vector<std::string> bytes_;
};

// `text` with every invalid UTF-8 sequence replaced by U+FFFD.
std::string validUtf8(const std::string& text);

} // namespace whisper
