// Unit tests on small hand-written tokenizer.json files: BPE merge order, added tokens,
// refusal of unsupported kinds, malformed files, and the UTF-8 handling of decoding.
#include "orisona/tokenizer.h"
#include "tokenizer/regexsplit.h"
#include "tokenizer/utf8.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

using orisona::TokenId;
using orisona::Tokenizer;
using orisona::TokenizerError;

// The 256 byte-level single-byte tokens get ids 0..255 in byte order; `extra` adds more.
std::string vocabJson(const std::vector<std::pair<std::string, int>>& extra)
{
    std::string out;
    // Appends one "key":id pair, with a comma before all but the first. Escaping quotes and
    // backslashes is enough for the byte tokens, since control bytes are spelled with code points
    // from U+0100 up.
    auto add = [&](const std::string& key, int id) {
        out += (out.empty() ? "" : ",") + std::string("\"");
        for (char c : key) {
            if (c == '"' || c == '\\')
                out.push_back('\\');
            out.push_back(c);
        }
        out += "\":" + std::to_string(id);
    };
    for (int b = 0; b < 256; ++b) {
        // These 188 bytes stand for themselves as code points. The other 68 take U+0100 to U+0143
        // in byte order, so byte 0x00 becomes U+0100 and the space, 0x20, becomes U+0120.
        const bool printable
            = (b >= 0x21 && b <= 0x7E) || (b >= 0xA1 && b <= 0xAC) || (b >= 0xAE && b <= 0xFF);
        // The counter outlives the call, so it is reset at byte 0. Without the reset a second
        // vocabulary would start at U+0144 and its keys would no longer match the byte-level
        // alphabet.
        static int next = 0;
        if (b == 0)
            next = 0x100;
        const char32_t cp = printable ? char32_t(b) : char32_t(next++);
        std::string s;
        orisona::utf8::append(s, cp);
        add(s, b);
    }
    for (const auto& [k, id] : extra)
        add(k, id);
    return "{" + out + "}";
}

// The parts of a tokenizer.json as raw JSON text, so a "null" string here is the JSON literal. The
// defaults make a file that loads, and a test changes just what it is about.
struct Spec {
    std::string vocabExtra = "";
    std::vector<std::pair<std::string, int>> extra;
    std::string merges = "[]";
    std::string normalizer = "null";
    // With use_regex off there is no splitting into words, so a text without added tokens reaches
    // the merges as one piece.
    std::string preTokenizer
        = R"({"type":"ByteLevel","add_prefix_space":false,"trim_offsets":true,"use_regex":false})";
    std::string postProcessor = "null";
    std::string decoder = R"({"type":"ByteLevel"})";
    std::string added = "[]";
    // Spliced in right after the model's type, so a value that is not empty must begin with a
    // comma.
    std::string modelExtra = "";
};

// Joins the fragments unchecked, which lets a test put unsupported or broken settings into an
// otherwise complete file.
std::string tokenizerJson(const Spec& s)
{
    return R"({"version":"1.0","added_tokens":)" + s.added + R"(,"normalizer":)" + s.normalizer
        + R"(,"pre_tokenizer":)" + s.preTokenizer + R"(,"post_processor":)" + s.postProcessor
        + R"(,"decoder":)" + s.decoder + R"(,"model":{"type":"BPE")" + s.modelExtra + R"(,"vocab":)"
        + vocabJson(s.extra) + R"(,"merges":)" + s.merges + "}}";
}

// Lets a list of ids be written inside EXPECT_EQ: the call's parentheses shield the commas from
// the macro. A character such as 'd' can stand for its own token, because single-byte ids equal
// the byte value.
std::vector<TokenId> ids(std::initializer_list<TokenId> l)
{
    return l;
}

TEST(Tokenizer, MergesApplyLowestRankFirstInBothForms)
{
    Spec s;
    s.extra = { { "ab", 300 }, { "bc", 301 }, { "abc", 302 }, { "cd", 303 } };
    // "b c" outranks "a b", so "abcd" becomes a + bc -> abc, then d stays alone.
    for (const std::string merges :
        { R"(["b c","a b","a bc","c d"])", R"([["b","c"],["a","b"],["a","bc"],["c","d"]])" }) {
        // The same merges in both spellings, first as strings split at the space and then as
        // pairs. Rank is the position in the list.
        s.merges = merges;
        const auto t = Tokenizer::fromJson(tokenizerJson(s));
        EXPECT_EQ(t.encode("abcd"), ids({ 302, 'd' })) << merges;
        // No merge joins "b" and "a", so the two "ab" tokens stay separate.
        EXPECT_EQ(t.encode("abab"), ids({ 300, 300 })) << merges;
        EXPECT_EQ(t.decode(t.encode("abcd")), "abcd");
    }
}

TEST(Tokenizer, IgnoreMergesTakesWholeWordsFromTheVocabulary)
{
    Spec s;
    s.extra = { { "ab", 300 }, { "bc", 301 }, { "abc", 302 }, { "xyz", 303 } };
    s.merges = R"(["a b","b c","a bc"])"; // no merge reaches "xyz"
    EXPECT_EQ(Tokenizer::fromJson(tokenizerJson(s)).encode("xyz"), ids({ 'x', 'y', 'z' }));
    // Only this flag changes between the two encodings. With it, a word that is itself in the
    // vocabulary takes its id directly, although no merge leads there.
    s.modelExtra = R"(,"ignore_merges":true)";
    EXPECT_EQ(Tokenizer::fromJson(tokenizerJson(s)).encode("xyz"), ids({ 303 }));
}

TEST(Tokenizer, AddedTokensAreMatchedWholeAndLongestFirst)
{
    Spec s;
    // The content of 400 is a prefix of that of 401, so the longer one must win where both fit.
    // The strip flags of 402 make it take in the white space on its sides.
    s.added = R"([{"id":400,"content":"<|a|>","special":true},{"id":401,"content":"<|a|>x","special":false},
                  {"id":402,"content":"<s>","special":true,"lstrip":true,"rstrip":true}])";
    s.preTokenizer = R"({"type":"Sequence","pretokenizers":[{"type":"Split","pattern":{"Regex":"\\s+|\\S+"},
                        "behavior":"Isolated","invert":false},{"type":"ByteLevel","add_prefix_space":false,"use_regex":false}]})";
    const auto t = Tokenizer::fromJson(tokenizerJson(s));
    EXPECT_EQ(t.encode("<|a|>"), ids({ 400 }));
    EXPECT_EQ(t.encode("q<|a|>xq"), ids({ 'q', 401, 'q' }));
    // An unfinished added token is ordinary text and falls back to its bytes.
    EXPECT_EQ(t.encode("<|a"), ids({ '<', '|', 'a' }));
    // Two spaces on each side go into token 402; otherwise id 32 would show up around it.
    EXPECT_EQ(t.encode("a  <s>  b"), ids({ 'a', 402, 'b' }));
    EXPECT_EQ(t.decode(ids({ 'q', 400, 'q' }), true), "qq");
    EXPECT_EQ(t.decode(ids({ 'q', 401, 'q' }), true), "q<|a|>xq") << "only special tokens are skipped";
}

TEST(Tokenizer, TemplatePostProcessorAddsItsTokens)
{
    Spec s;
    s.added = R"([{"id":500,"content":"<bos>","special":true},{"id":501,"content":"<eos>","special":true}])";
    // The template puts <bos> before the text and <eos> after it, and the ids come from its
    // special_tokens table. The flag passed to encode decides whether the template is applied.
    s.postProcessor = R"({"type":"Sequence","processors":[{"type":"ByteLevel"},{"type":"TemplateProcessing",
        "single":[{"SpecialToken":{"id":"<bos>","type_id":0}},{"Sequence":{"id":"A","type_id":0}},
                  {"SpecialToken":{"id":"<eos>","type_id":0}}],
        "special_tokens":{"<bos>":{"id":"<bos>","ids":[500],"tokens":["<bos>"]},
                          "<eos>":{"id":"<eos>","ids":[501],"tokens":["<eos>"]}}}]})";
    const auto t = Tokenizer::fromJson(tokenizerJson(s));
    EXPECT_EQ(t.encode("a", true), ids({ 500, 'a', 501 }));
    EXPECT_EQ(t.encode("a", false), ids({ 'a' }));
}

// Encoding from several threads at once, on one tokenizer and on copies sharing its data, gives
// what a fresh tokenizer gives alone; the word cache fills past its capacity (and is emptied)
// while the threads run.
TEST(Tokenizer, EncodesFromSeveralThreadsAtOnce)
{
    Spec s;
    s.extra = { { "ab", 300 }, { "bc", 301 }, { "abc", 302 }, { "cd", 303 }, { "Ġa", 304 } };
    s.merges = R"(["b c","a b","a bc","c d","Ġ a"])";
    // Here use_regex is on, so texts are split into words and the word cache sees many small
    // entries instead of whole texts.
    s.preTokenizer = R"({"type":"ByteLevel","add_prefix_space":false,"trim_offsets":true,"use_regex":true})";
    const std::string json = tokenizerJson(s);
    const auto shared = Tokenizer::fromJson(json);
    const auto copy = shared;

    // Texts of words over "abcd" (many merges) plus numbered words: together more distinct
    // words than the cache holds.
    constexpr int kThreads = 4;
    std::vector<std::vector<std::string>> texts(kThreads);
    // A linear congruential generator whose unsigned overflow wraps by definition, so each run
    // builds the same texts.
    std::uint32_t x = 12345;
    for (int t = 0; t < kThreads; ++t)
        for (int i = 0; i < 150; ++i) {
            std::string text;
            for (int w = 0; w < 400; ++w) {
                x = x * 1103515245u + 12345u;
                if (x % 3 == 0) {
                    // The number is different for every thread, text and word position, from 0 up
                    // to 239999, so no numbered word repeats within the texts.
                    text += " w" + std::to_string((t * 150 + i) * 400 + w);
                } else {
                    text += ' ';
                    // x >> 28 is 0 to 15, so the length is 1 to 6 letters. Each letter takes two
                    // bits of x, at shifts 8, 11 and so on up to 23.
                    for (int k = 0; k < 1 + int(x >> 28) % 6; ++k)
                        text.push_back("abcd"[(x >> (k * 3 + 8)) & 3]);
                }
            }
            texts[std::size_t(t)].push_back(text);
        }
    std::vector<std::vector<std::vector<TokenId>>> expected(kThreads);
    {
        // The expected ids come from a separate tokenizer used by one thread, so the cache of the
        // shared one is not filled before the threads start.
        const auto alone = Tokenizer::fromJson(json);
        for (int t = 0; t < kThreads; ++t)
            for (const auto& text : texts[std::size_t(t)])
                expected[std::size_t(t)].push_back(alone.encode(text));
    }
    // Sized before the threads start: each thread writes only its own element, so no lock is
    // needed.
    std::vector<std::vector<std::vector<TokenId>>> got(kThreads);
    std::vector<std::thread> threads;
    // `t` is captured by value because the loop changes it while threads run. The other captures
    // are references and stay alive until the joins below.
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            // Odd threads use the copy and even ones the original, so both reach the shared data
            // at the same time.
            const Tokenizer& tok = t % 2 ? copy : shared;
            for (int round = 0; round < 3; ++round) {
                // Cleared every round, so the comparison below sees the last round, when the words
                // have been through the cache before.
                got[std::size_t(t)].clear();
                for (const auto& text : texts[std::size_t(t)])
                    got[std::size_t(t)].push_back(tok.encode(text));
            }
        });
    // All threads must end before `got` is read, and destroying a thread that is still joinable
    // would terminate the program.
    for (auto& th : threads)
        th.join();
    for (int t = 0; t < kThreads; ++t)
        EXPECT_EQ(got[std::size_t(t)], expected[std::size_t(t)]) << "thread " << t;
    EXPECT_EQ(shared.decode(expected[0][0]), texts[0][0]);
}

// `name` becomes part of the test's name, so it must be unique and hold only letters, digits or
// underscores. `mentions` is a piece of text the error message must contain.
struct Refusal {
    const char* name;
    Spec spec;
    const char* mentions;
};

class TokenizerRefuses : public ::testing::TestWithParam<Refusal> { };

TEST_P(TokenizerRefuses, WithAMessageNamingTheReason)
{
    try {
        (void)Tokenizer::fromJson(tokenizerJson(GetParam().spec));
        FAIL() << "accepted";
    } catch (const TokenizerError& e) {
        // Only a substring is required, so the rest of the message can be reworded without
        // breaking the test.
        EXPECT_NE(std::string(e.what()).find(GetParam().mentions), std::string::npos) << e.what();
    }
}

// Sets one string field, chosen by member pointer, on an otherwise default Spec, so a refusal can
// only come from that one setting.
Spec with(std::string Spec::*field, std::string value)
{
    Spec s;
    s.*field = std::move(value);
    return s;
}

// Each entry breaks one thing. In the merge cases, "a zz" fails because "zz" has no vocabulary
// entry, and "abc" because it has no space to split at. The lambda at the end names the tests
// after the entries, so a failure shows which setting was accepted.
INSTANTIATE_TEST_SUITE_P(Unsupported, TokenizerRefuses,
    ::testing::Values(Refusal { "nfc", with(&Spec::normalizer, R"({"type":"NFC"})"), "normalizer \"NFC\"" },
        Refusal { "metaspace", with(&Spec::preTokenizer, R"({"type":"Metaspace"})"),
            "pre-tokenizer \"Metaspace\"" },
        Refusal { "noByteLevel", with(&Spec::preTokenizer, "null"), "without ByteLevel" },
        Refusal { "prefixSpace", with(&Spec::preTokenizer, R"({"type":"ByteLevel","add_prefix_space":true})"),
            "add_prefix_space" },
        Refusal { "invert",
            with(&Spec::preTokenizer,
                R"({"type":"Sequence","pretokenizers":[{"type":"Split","pattern":{"String":" "},"behavior":"Isolated","invert":true},{"type":"ByteLevel"}]})"),
            "invert" },
        Refusal { "mergedWithPrevious",
            with(&Spec::preTokenizer,
                R"({"type":"Sequence","pretokenizers":[{"type":"Split","pattern":{"String":" "},"behavior":"MergedWithPrevious"},{"type":"ByteLevel"}]})"),
            "MergedWithPrevious" },
        Refusal { "badRegex",
            with(&Spec::preTokenizer,
                R"({"type":"Sequence","pretokenizers":[{"type":"Split","pattern":{"Regex":"(unclosed"},"behavior":"Isolated"},{"type":"ByteLevel"}]})"),
            "does not compile" },
        Refusal { "decoder", with(&Spec::decoder, R"({"type":"WordPiece"})"), "decoder \"WordPiece\"" },
        Refusal { "noDecoder", with(&Spec::decoder, "null"), "without a decoder" },
        Refusal { "byteFallback", with(&Spec::modelExtra, R"(,"byte_fallback":true)"), "byte_fallback" },
        Refusal { "dropout", with(&Spec::modelExtra, R"(,"dropout":0.1)"), "dropout" },
        Refusal {
            "suffix", with(&Spec::modelExtra, R"(,"end_of_word_suffix":"</w>")"), "end_of_word_suffix" },
        Refusal { "singleWord", with(&Spec::added, R"([{"id":300,"content":"x","single_word":true}])"),
            "single_word" },
        Refusal { "unknownMerge", with(&Spec::merges, R"(["a zz"])"), "not in the vocabulary" },
        Refusal { "badMerge", with(&Spec::merges, R"(["abc"])"), "not two tokens" },
        Refusal { "badAdded", with(&Spec::added, R"([{"id":-4,"content":"x"}])"), "added_tokens" },
        Refusal {
            "postProcessor", with(&Spec::postProcessor, R"({"type":"BertProcessing"})"), "BertProcessing" }),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Tokenizer, WrongModelTypeIsRefused)
{
    std::string json = tokenizerJson(Spec {});
    // The searched text is exactly 12 characters long. If it were not found, replace would throw
    // std::out_of_range and the test would fail instead of passing for the wrong reason.
    json.replace(json.find(R"("type":"BPE")"), 12, R"("type":"Unigram")");
    EXPECT_THROW((void)Tokenizer::fromJson(json), TokenizerError);
}

TEST(Tokenizer, MalformedFilesAreRefused)
{
    const std::string good = tokenizerJson(Spec {});
    // Empty input, a root that is not an object, a model that is not an object, two truncations
    // (the second lacks only the last brace), and vocabulary ids that are negative or too large
    // for 32 bits.
    for (const std::string& bad : { std::string(), std::string("[]"), std::string("{\"model\": 3}"),
             good.substr(0, good.size() / 2), good.substr(0, good.size() - 1),
             std::string(R"({"model":{"type":"BPE","vocab":{"a":-1},"merges":[]}})"),
             std::string(R"({"model":{"type":"BPE","vocab":{"a":99999999999},"merges":[]}})") })
        EXPECT_THROW((void)Tokenizer::fromJson(bad), TokenizerError) << bad.substr(0, 60);
    EXPECT_THROW((void)Tokenizer::fromFile("/nonexistent/tokenizer.json"), TokenizerError);
}

TEST(Tokenizer, RejectsTextThatIsNotUtf8AndUnknownIds)
{
    const auto t = Tokenizer::fromJson(tokenizerJson(Spec {}));
    // 0xC3 opens a two-byte character, and the text ends before its second byte.
    EXPECT_THROW((void)t.encode("abc\xC3"), TokenizerError);
    EXPECT_THROW((void)t.encode("\xED\xA0\x80"), TokenizerError); // an encoded surrogate
    // The default vocabulary has ids 0 to 255, so 256 is the first unknown one.
    EXPECT_THROW((void)t.decode(ids({ 256 })), TokenizerError);
    EXPECT_THROW((void)t.tokenString(-1), TokenizerError);
    orisona::StreamDecoder decoder(t);
    EXPECT_THROW((void)decoder.push(1000), TokenizerError);
}

TEST(StreamDecoder, HoldsBytesUntilTheCharacterIsComplete)
{
    const auto t = Tokenizer::fromJson(tokenizerJson(Spec {}));
    // Token ids equal byte values in this vocabulary, so each push below feeds the decoder one raw
    // byte.
    orisona::StreamDecoder d(t);
    // "é🙏" byte by byte: C3 A9, F0 9F 99 8F.
    EXPECT_EQ(d.push(0xC3), "");
    EXPECT_EQ(d.push(0xA9), "é");
    EXPECT_EQ(d.push(0xF0), "");
    EXPECT_EQ(d.push(0x9F), "");
    EXPECT_EQ(d.push(0x99), "");
    EXPECT_EQ(d.push(0x8F), "🙏");
    EXPECT_EQ(d.flush(), "");
    // A broken sequence becomes U+FFFD once it cannot be completed, or at flush.
    EXPECT_EQ(d.push(0xE2), "");
    // 0xE2 needs a continuation byte and 'A' is not one, so a single push returns the replacement
    // and the letter. The literal is split because a hex escape would take in the A as another
    // digit.
    EXPECT_EQ(d.push('A'),
        "\xEF\xBF\xBD"
        "A");
    EXPECT_EQ(d.push(0xE2), "");
    EXPECT_EQ(d.push(0x82), "");
    // The two held bytes are a valid start of one character, so they give one replacement, not
    // two.
    EXPECT_EQ(d.flush(), "\xEF\xBF\xBD");
    // Nothing is left over after a flush, so the same decoder can go on with new text.
    EXPECT_EQ(d.push('x'), "x");
}

struct Lossy {
    std::string in, out;
};
class Utf8Lossy : public ::testing::TestWithParam<Lossy> { };

// One U+FFFD per maximal ill-formed subpart, as Rust's String::from_utf8_lossy.
TEST_P(Utf8Lossy, ReplacesMaximalSubparts)
{
    std::string out;
    orisona::utf8::appendLossy(out, GetParam().in);
    EXPECT_EQ(out, GetParam().out);
}

// U+FFFD in UTF-8. Being a literal of its own, it joins with its neighbours without its last hex
// escape running into the next letter.
#define R3 "\xEF\xBF\xBD"
// F0 9F 98 and E2 82 are cut-off starts of real characters and give one replacement each. In E0
// 80, ED A0 80 and F4 90 80 80 the second byte is already outside the range its lead byte allows,
// so every byte is replaced separately.
INSTANTIATE_TEST_SUITE_P(Cases, Utf8Lossy,
    ::testing::Values(Lossy { "plain", "plain" }, Lossy { "\xC3\xA9", "\xC3\xA9" },
        Lossy { "\xF0\x9F\x98"
                "A",
            R3 "A" },
        Lossy { "\xE0\x80", R3 R3 }, Lossy { "\xED\xA0\x80", R3 R3 R3 }, Lossy { "\xC0\xAF", R3 R3 },
        Lossy { "\xF4\x90\x80\x80", R3 R3 R3 R3 }, Lossy { "\x80\xBF", R3 R3 },
        Lossy { "a\xFF"
                "b",
            "a" R3 "b" },
        Lossy { "\xE2\x82", R3 }, Lossy { "\xF0\x9F\x99\x8F\xF0", "\xF0\x9F\x99\x8F" R3 }));

TEST(RegexSplit, WhiteSpaceClassFollowsUnicodeWhiteSpace)
{
    using orisona::tok::RegexSplit;
    // The pattern has \s inside a negated class, alone and next to a lookahead, and \S inside and
    // outside that lookahead. All of them must be written out as explicit classes.
    const std::string t = RegexSplit::translate(R"([^\s\p{L}]+|\s+(?!\S)|\S)");
    EXPECT_EQ(t.find("\\s"), std::string::npos);
    EXPECT_EQ(t.find("\\S"), std::string::npos);
    RegexSplit split(R"(\s+|\S+)", false, RegexSplit::Behavior::Isolated);
    // The match data is a raw pointer that must be given back through freeMatchData. That happens
    // before the assertions, since a failing ASSERT_EQ returns at once and would leak it.
    auto* md = split.newMatchData();
    std::vector<orisona::tok::Piece> pieces;
    // Split so that the b is not read as a further digit of the \x85 escape.
    const std::string text = "a\xC2\x85"
                             "b"; // U+0085 is white space to the reference
    split.split(text, { 0, std::uint32_t(text.size()) }, pieces, md);
    RegexSplit::freeMatchData(md);
    ASSERT_EQ(pieces.size(), 3u);
    // Offsets count bytes: U+0085 is one character but takes two bytes, C2 85, and forms the
    // middle piece between "a" and "b".
    EXPECT_EQ(pieces[1].end - pieces[1].begin, 2u);
}

} // namespace
