#pragma once
// Byte-level BPE tokenizer read from a Hugging Face tokenizer.json (the Llama 3 family and
// tokenizers built the same way), and an incremental detokenizer for streamed replies.
//
// Supported: model "BPE" over the ByteLevel alphabet (no byte fallback, dropout or word
// affixes), merges as "a b" strings or [a, b] pairs, "ignore_merges"; added tokens (lstrip,
// rstrip) matched as whole strings before pre-tokenization; no normalizer (or an empty
// Sequence); pre-tokenizers Split (regex or string, behaviour "Isolated" or "Removed") and
// ByteLevel (without a prefix space), alone or in a Sequence; post-processors ByteLevel,
// TemplateProcessing and Sequence; decoder ByteLevel. Anything else is refused at load with a
// TokenizerError that names it: a tokenizer we cannot reproduce exactly is never used.
//
// Thread contract: a Tokenizer is immutable after load apart from an internal, locked cache of
// encoded words (encode() calls on several threads take turns on it); copies share the loaded
// data and every const method may be called from any thread. A StreamDecoder belongs to one
// generation at a time.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace orisona {

using TokenId = std::int32_t;

// A tokenizer.json that cannot be read or is of a kind we do not support, text that is not
// UTF-8, or an id outside the vocabulary. The message says which and where.
class TokenizerError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class Tokenizer {
public:
    // Reads and checks a tokenizer.json. Throws TokenizerError.
    static Tokenizer fromFile(const std::filesystem::path& path);
    // `json` is the file's text; `source` names it in error messages.
    static Tokenizer fromJson(std::string_view json, std::string_view source = "tokenizer.json");

    // Ids for UTF-8 `text`. Added and special tokens written in the text are recognised as whole
    // strings. With `addSpecialTokens` the post-processor's tokens (the BOS of Llama 3) are added;
    // a rendered chat template already holds its BOS, so encode it with false.
    std::vector<TokenId> encode(std::string_view text, bool addSpecialTokens = false) const;

    // Text for `ids`; bytes that do not form valid UTF-8 become U+FFFD, as in the reference
    // library. Throws TokenizerError for an id outside the vocabulary.
    std::string decode(std::span<const TokenId> ids, bool skipSpecialTokens = false) const;

    // Id of a token by its tokenizer.json spelling ("<|eot_id|>", "Ġthe"), or none.
    std::optional<TokenId> tokenId(std::string_view token) const;
    // The tokenizer.json spelling of an id; throws TokenizerError for an unknown id.
    std::string tokenString(TokenId id) const;
    // The raw bytes an id stands for in decoded text (special tokens: their content).
    std::string tokenBytes(TokenId id) const;
    bool isSpecial(TokenId id) const;
    // One more than the largest id (vocabulary plus added tokens).
    std::size_t vocabSize() const;

    struct Impl;
    const Impl& impl() const { return *m_impl; }

private:
    explicit Tokenizer(std::shared_ptr<const Impl> impl);
    std::shared_ptr<const Impl> m_impl;
};

// Turns generated ids into text pieces as they arrive. The concatenation of every push() and
// the final flush() equals tokenizer.decode(all ids, skipSpecialTokens); a piece never ends
// inside a UTF-8 character (bytes are held back until the character is complete).
class StreamDecoder {
public:
    explicit StreamDecoder(Tokenizer tokenizer, bool skipSpecialTokens = false);

    // The text that `id` completes; may be empty. Throws TokenizerError for an unknown id
    // (the decoder's state is unchanged then).
    std::string push(TokenId id);
    // The rest: held bytes of an unfinished character become U+FFFD. Resets the decoder.
    std::string flush();
    void reset();

private:
    Tokenizer m_tokenizer;
    bool m_skipSpecial;
    std::string m_pending; // bytes of an unfinished UTF-8 character, at most 3
};

} // namespace orisona
