// tokenizer.json, and text encoded with a loaded tokenizer. The first byte picks which: even,
// the rest is a tokenizer.json that is loaded and then encodes and decodes a fixed text; odd,
// the rest is text for a small fixed tokenizer, which must decode back to the same text.
#include "orisona/tokenizer.h"

#include <optional>
#include <stdexcept>
#include <string>

namespace {

const orisona::Tokenizer& fixedTokenizer()
{
    static const orisona::Tokenizer tokenizer = [] {
        std::string vocab;
        // Byte-level: the printable bytes as themselves, the others mapped above 255.
        int next = 256, id = 0;
        for (int b = 0; b < 256; ++b) {
            const bool printable = (b >= 0x21 && b <= 0x7E) || (b >= 0xA1 && b <= 0xAC) || (b >= 0xAE);
            const char32_t cp = printable ? char32_t(b) : char32_t(next++);
            std::string key;
            if (cp < 0x80) {
                if (cp == '"' || cp == '\\')
                    key += '\\';
                key += char(cp);
            } else {
                key += char(0xC0 | (cp >> 6));
                key += char(0x80 | (cp & 0x3F));
            }
            vocab += (vocab.empty() ? "" : ",") + std::string("\"") + key + "\":" + std::to_string(id++);
        }
        vocab += R"(,"ab":256,"abc":257,"Ġa":258,"<|eot|>":259)";
        const std::string json = R"({"version":"1.0","added_tokens":[{"id":259,"content":"<|eot|>","special":true}],)"
                                 R"("normalizer":null,"pre_tokenizer":{"type":"ByteLevel","add_prefix_space":false,)"
                                 R"("trim_offsets":true,"use_regex":true},"post_processor":null,)"
                                 R"("decoder":{"type":"ByteLevel"},"model":{"type":"BPE","vocab":{)"
            + vocab + R"(},"merges":["a b","ab c","Ġ a"]}})";
        return orisona::Tokenizer::fromJson(json);
    }();
    return tokenizer;
}

bool isUtf8(const std::string& s);

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    const std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    try {
        if (data[0] % 2 == 0) {
            const auto t = orisona::Tokenizer::fromJson(rest);
            const auto ids = t.encode("In the beginning God created the heaven and the earth.\n  <s> ünïcode ✝", true);
            (void)t.decode(ids, false);
        } else {
            const auto& t = fixedTokenizer();
            const auto ids = t.encode(rest, false);
            // Valid UTF-8 text comes back whole (the vocabulary covers every byte).
            if (t.decode(ids, false) != rest && isUtf8(rest))
                __builtin_trap();
        }
    } catch (const std::exception&) {
    }
    return 0;
}

namespace {

bool isUtf8(const std::string& s)
{
    for (std::size_t i = 0; i < s.size();) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        if (n == 0 || i + n > s.size())
            return false;
        std::uint32_t cp = n == 1 ? c : c & (0x7F >> n);
        for (std::size_t k = 1; k < n; ++k) {
            const unsigned char d = static_cast<unsigned char>(s[i + k]);
            if ((d & 0xC0) != 0x80)
                return false;
            cp = (cp << 6) | (d & 0x3F);
        }
        if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF))
            || (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += n;
    }
    return true;
}

} // namespace
