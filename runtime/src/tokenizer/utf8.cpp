#include "tokenizer/utf8.h"

namespace orisona::utf8 {
namespace {

// Number of bytes a lead byte announces, or 0 when it cannot start a sequence.
int sequenceLength(unsigned char b)
{
    if (b < 0x80)
        return 1;
    if (b >= 0xC2 && b <= 0xDF)
        return 2;
    if (b >= 0xE0 && b <= 0xEF)
        return 3;
    if (b >= 0xF0 && b <= 0xF4)
        return 4;
    return 0;
}

// Whether `b` may follow `lead` as the second byte (the first continuation has the narrower
// ranges that exclude overlong forms, surrogates and code points above U+10FFFF).
bool validSecond(unsigned char lead, unsigned char b)
{
    switch (lead) {
    case 0xE0:
        return b >= 0xA0 && b <= 0xBF;
    case 0xED:
        return b >= 0x80 && b <= 0x9F;
    case 0xF0:
        return b >= 0x90 && b <= 0xBF;
    case 0xF4:
        return b >= 0x80 && b <= 0x8F;
    default:
        return b >= 0x80 && b <= 0xBF;
    }
}

// Length of the well-formed prefix of the sequence starting at `i` (at least 1 when it is not a
// valid lead byte, the whole length when complete). `complete` tells whether it is a full char.
std::size_t scan(std::string_view s, std::size_t i, bool& complete)
{
    const auto lead = static_cast<unsigned char>(s[i]);
    const int len = sequenceLength(lead);
    complete = false;
    if (len == 0)
        return 1;
    if (len == 1) {
        complete = true;
        return 1;
    }
    std::size_t n = 1;
    while (n < std::size_t(len) && i + n < s.size()) {
        const auto b = static_cast<unsigned char>(s[i + n]);
        const bool ok = n == 1 ? validSecond(lead, b) : (b >= 0x80 && b <= 0xBF);
        if (!ok)
            return n;
        ++n;
    }
    complete = n == std::size_t(len);
    return n;
}

} // namespace

std::size_t firstInvalid(std::string_view s)
{
    std::size_t i = 0;
    while (i < s.size()) {
        // ASCII fast path, eight bytes at a time.
        while (i + 8 <= s.size()) {
            std::uint64_t w;
            __builtin_memcpy(&w, s.data() + i, 8);
            if (w & 0x8080808080808080ull)
                break;
            i += 8;
        }
        if (i >= s.size())
            break;
        bool complete;
        const std::size_t n = scan(s, i, complete);
        if (!complete)
            return i;
        i += n;
    }
    return std::string_view::npos;
}

void appendLossy(std::string& out, std::string_view s)
{
    std::size_t i = 0;
    std::size_t runStart = 0;
    while (i < s.size()) {
        if (static_cast<unsigned char>(s[i]) < 0x80) {
            ++i;
            continue;
        }
        bool complete;
        const std::size_t n = scan(s, i, complete);
        if (!complete) {
            out.append(s.data() + runStart, i - runStart);
            out.append("\xEF\xBF\xBD");
            runStart = i + n;
        }
        i += n;
    }
    out.append(s.data() + runStart, s.size() - runStart);
}

std::size_t incompleteTail(std::string_view s)
{
    // A sequence is at most 4 bytes long, so its start lies within the last 3 bytes.
    const std::size_t from = s.size() > 3 ? s.size() - 3 : 0;
    for (std::size_t i = from; i < s.size(); ++i) {
        const auto b = static_cast<unsigned char>(s[i]);
        if (sequenceLength(b) < 2)
            continue;
        bool complete;
        const std::size_t n = scan(s, i, complete);
        if (!complete && i + n == s.size())
            return n;
    }
    return 0;
}

void append(std::string& out, char32_t cp)
{
    if (cp < 0x80) {
        out.push_back(char(cp));
    } else if (cp < 0x800) {
        out.push_back(char(0xC0 | (cp >> 6)));
        out.push_back(char(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(char(0xE0 | (cp >> 12)));
        out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(char(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(char(0xF0 | (cp >> 18)));
        out.push_back(char(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(char(0x80 | (cp & 0x3F)));
    }
}

char32_t next(std::string_view s, std::size_t& pos)
{
    const auto b0 = static_cast<unsigned char>(s[pos]);
    if (b0 < 0x80) {
        ++pos;
        return b0;
    }
    const int len = sequenceLength(b0);
    char32_t cp = len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
    for (int k = 1; k < len && pos + k < s.size(); ++k)
        cp = (cp << 6) | (static_cast<unsigned char>(s[pos + k]) & 0x3F);
    pos += len > 0 ? len : 1;
    return cp;
}

} // namespace orisona::utf8
