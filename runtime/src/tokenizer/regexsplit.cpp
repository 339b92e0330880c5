/*
 * Compiles a splitting pattern with PCRE2 and cuts ranges of UTF-8 text into pieces at its
 * matches. Regular expressions go through translate() before the constructor compiles them, and
 * split() then runs the compiled code, with JIT where that could be set up. One object owns the
 * compiled code and hands it on when moved. The match data that split() writes to comes from the
 * caller, so matching changes nothing in the splitter itself.
 */
#include "tokenizer/regexsplit.h"

#include "orisona/tokenizer.h"

// Has to come before the include: it makes the unsuffixed PCRE2 names mean the 8-bit ones, which
// the header's forward declarations (pcre2_real_code_8) rely on.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

namespace orisona::tok {
namespace {

// Unicode White_Space, the set Oniguruma's \s matches in UTF-8 mode.
constexpr std::string_view kWhiteSpace
    = "\\t\\n\\x{0B}\\f\\r\\x{20}\\x{85}\\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}\\x{202F}"
      "\\x{205F}\\x{3000}";

} // namespace

// Tracks whether it is inside a character class, because the white-space set needs its own
// brackets only outside one: \s+ becomes [...]+, while [^\s\p{L}] receives the bare members.
std::string RegexSplit::translate(std::string_view p)
{
    std::string out;
    out.reserve(p.size() + 64);
    bool inClass = false;
    for (std::size_t i = 0; i < p.size(); ++i) {
        const char c = p[i];
        if (c == '\\' && i + 1 < p.size()) {
            const char e = p[++i];
            if (e == 's') {
                if (inClass)
                    out.append(kWhiteSpace);
                else
                    out.append("[").append(kWhiteSpace).append("]");
            } else if (e == 'S') {
                // A negated set cannot be written as a list of members inside another class, so
                // this is refused.
                if (inClass)
                    throw TokenizerError(
                        "pre-tokenizer pattern uses \\S inside a character class, which is not supported");
                out.append("[^").append(kWhiteSpace).append("]");
            } else {
                // Both characters of any other escape are copied here, so an escaped \[ or \]
                // never reaches the class tracking below.
                out.push_back('\\');
                out.push_back(e);
            }
            continue;
        }
        if (!inClass && c == '[') {
            inClass = true;
            out.push_back(c);
            // A ']' right after '[' or '[^' is a literal member.
            if (i + 1 < p.size() && p[i + 1] == '^') {
                out.push_back('^');
                ++i;
            }
            if (i + 1 < p.size() && p[i + 1] == ']') {
                out.push_back(']');
                ++i;
            }
            continue;
        }
        if (inClass && c == '[' && i + 1 < p.size() && p[i + 1] == ':')
            throw TokenizerError("pre-tokenizer pattern uses a POSIX class, which is not supported");
        if (inClass && c == ']')
            inClass = false;
        out.push_back(c);
    }
    return out;
}

RegexSplit::RegexSplit(std::string_view pattern, bool literal, Behavior behavior)
    : m_behavior(behavior)
{
    const std::string translated = literal ? std::string(pattern) : translate(pattern);
    int error = 0;
    PCRE2_SIZE offset = 0;
    const std::uint32_t options = PCRE2_UTF | PCRE2_UCP | PCRE2_NO_UTF_CHECK | (literal ? PCRE2_LITERAL : 0);
    m_code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(translated.data()), translated.size(), options,
        &error, &offset, nullptr);
    if (!m_code) {
        PCRE2_UCHAR message[256];
        pcre2_get_error_message(error, message, sizeof message);
        throw TokenizerError("pre-tokenizer pattern \"" + std::string(pattern)
            + "\" does not compile at offset " + std::to_string(offset) + ": "
            + reinterpret_cast<const char*>(message));
    }
    // A failed JIT compile is not an error; split() then uses the interpreter.
    m_jit = pcre2_jit_compile(m_code, PCRE2_JIT_COMPLETE) == 0;
}

RegexSplit::~RegexSplit()
{
    if (m_code)
        pcre2_code_free(m_code);
}

RegexSplit::RegexSplit(RegexSplit&& o) noexcept
    : m_code(o.m_code)
    , m_behavior(o.m_behavior)
    , m_jit(o.m_jit)
{
    // Without this, both destructors would free the same code.
    o.m_code = nullptr;
}

RegexSplit& RegexSplit::operator=(RegexSplit&& o) noexcept
{
    // The old code passes to `o`, whose destructor frees it.
    std::swap(m_code, o.m_code);
    m_behavior = o.m_behavior;
    m_jit = o.m_jit;
    return *this;
}

// Sized for this pattern's capture groups; the caller releases it with freeMatchData().
pcre2_match_data* RegexSplit::newMatchData() const
{
    return pcre2_match_data_create_from_pattern(m_code, nullptr);
}

void RegexSplit::freeMatchData(pcre2_match_data* data)
{
    if (data)
        pcre2_match_data_free(data);
}

// `pos` is where the next search starts, `gapStart` the end of the last non-empty match. For "a b"
// split at " ", Isolated gives [0,1), [1,2), [2,3) and Removed drops the middle one.
void RegexSplit::split(
    std::string_view text, Piece range, std::vector<Piece>& out, pcre2_match_data* md) const
{
    // The subject is the range alone, so lookarounds see its ends as the reference does.
    const auto* subject = reinterpret_cast<PCRE2_SPTR>(text.data() + range.begin);
    const std::size_t length = range.end - range.begin;
    std::size_t pos = 0;
    std::size_t gapStart = 0;
    // Points into `md`, so each match call refreshes the values read through it.
    const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
    while (pos < length) {
        const int rc = m_jit ? pcre2_jit_match(m_code, subject, length, pos, PCRE2_NO_UTF_CHECK, md, nullptr)
                             : pcre2_match(m_code, subject, length, pos, PCRE2_NO_UTF_CHECK, md, nullptr);
        if (rc == PCRE2_ERROR_NOMATCH)
            break;
        if (rc < 0) {
            PCRE2_UCHAR message[256];
            pcre2_get_error_message(rc, message, sizeof message);
            throw TokenizerError(std::string("pre-tokenizer pattern failed to match: ")
                + reinterpret_cast<const char*>(message));
        }
        const std::size_t mBegin = ov[0];
        const std::size_t mEnd = ov[1];
        if (mEnd == mBegin) {
            // Empty matches split nothing; step over one character.
            pos = mBegin + 1;
            // PCRE2 needs a start offset on a character boundary, hence the skip over continuation
            // bytes. `gapStart` stays put, so the stepped-over character remains in the current
            // gap.
            while (pos < length && (static_cast<unsigned char>(subject[pos]) & 0xC0) == 0x80)
                ++pos;
            continue;
        }
        if (mBegin > gapStart)
            out.push_back({ std::uint32_t(range.begin + gapStart), std::uint32_t(range.begin + mBegin) });
        if (m_behavior == Behavior::Isolated)
            out.push_back({ std::uint32_t(range.begin + mBegin), std::uint32_t(range.begin + mEnd) });
        gapStart = pos = mEnd;
    }
    // Also yields the whole range when nothing matched, and nothing for an empty range.
    if (gapStart < length)
        out.push_back({ std::uint32_t(range.begin + gapStart), std::uint32_t(range.begin + length) });
}

} // namespace orisona::tok
