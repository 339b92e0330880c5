/*
 * Turns one raw OSIS verse entry into plain UTF-8 text and writes strings as JSON literals.
 * plainVerseText() reads the markup once from left to right, collecting the kept characters in a
 * buffer, and a second pass then collapses the white space. The helpers before it name tags and
 * decode entities, and hold no state between calls. Markup that cannot be read ends in false with
 * a reason, but a verse that comes out empty still counts as success, so the caller has to judge
 * emptiness. appendJsonString() works on its own and adds to what its output already holds.
 */
#include "osistext.h"

#include <cstdint>
#include <cstdio>

namespace bible {
namespace {

// Tests XML's four white space characters only, independent of the locale; a no-break space is
// therefore kept as text and never collapsed.
bool isXmlSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Name of a tag from the text between '<' and '>': "w lemma=…" → "w", "/note" → "note".
std::string_view tagName(std::string_view inner)
{
    if (!inner.empty() && inner.front() == '/')
        inner.remove_prefix(1);
    size_t end = 0;
    while (end < inner.size() && !isXmlSpace(inner[end]) && inner[end] != '/')
        ++end;
    // A view into the caller's buffer, not a copy, so it is valid only as long as that buffer.
    // Stopping at '/' makes "note/" give "note".
    return inner.substr(0, end);
}

// The content of these elements is dropped along with their tags; other elements lose only the
// tags and keep their text. Names must match exactly, including case.
bool isDroppedElement(std::string_view name)
{
    return name == "title" || name == "note";
}

// Expects a code point that decodeEntity() has already checked; nothing here rejects surrogates or
// values above 0x10FFFF. Example: 0x2019 takes the three-byte branch and gives E2 80 99.
void appendUtf8(std::string& out, uint32_t cp)
{
    if (cp < 0x80) {
        out += char(cp);
    } else if (cp < 0x800) {
        out += char(0xC0 | (cp >> 6));
        out += char(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += char(0xE0 | (cp >> 12));
        out += char(0x80 | ((cp >> 6) & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    } else {
        out += char(0xF0 | (cp >> 18));
        out += char(0x80 | ((cp >> 12) & 0x3F));
        out += char(0x80 | ((cp >> 6) & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    }
}

// Takes what stands between '&' and ';'. It appends only once the entity is fully accepted, so out
// is unchanged when it returns false. "#8217" and "#x2019" both give the same character.
bool decodeEntity(std::string_view entity, std::string& out)
{
    if (entity == "amp")
        out += '&';
    else if (entity == "lt")
        out += '<';
    else if (entity == "gt")
        out += '>';
    else if (entity == "quot")
        out += '"';
    else if (entity == "apos")
        out += '\'';
    else if (entity.size() > 1 && entity[0] == '#') {
        const bool hex = entity[1] == 'x' || entity[1] == 'X';
        std::string_view digits = entity.substr(hex ? 2 : 1);
        if (digits.empty())
            return false;
        uint32_t cp = 0;
        for (char c : digits) {
            int d;
            if (c >= '0' && c <= '9')
                d = c - '0';
            else if (hex && c >= 'a' && c <= 'f')
                d = c - 'a' + 10;
            else if (hex && c >= 'A' && c <= 'F')
                d = c - 'A' + 10;
            else
                return false;
            cp = cp * (hex ? 16 : 10) + uint32_t(d);
            // Checked after every digit, not once at the end, so a long run of digits cannot wrap
            // around 32 bits and pass as a small value.
            if (cp > 0x10FFFF)
                return false;
        }
        // Surrogates have no valid UTF-8 form, and zero is not a character XML allows.
        if (cp == 0 || (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        appendUtf8(out, cp);
    } else {
        return false;
    }
    return true;
}

} // namespace

// Sets text only on success and error only on failure; the other one keeps what the caller had in
// it.
bool plainVerseText(std::string_view osis, std::string& text, std::string& error)
{
    static constexpr std::string_view pilcrow = "\xC2\xB6";

    std::string raw; // characters kept, white space not yet collapsed
    raw.reserve(osis.size());
    // Inside a <title> or <note>, only tags of the same name are counted: the module's notes
    // hold stray unclosed tags ("<divineName>LORD\+nd*"), so other tags cannot be balanced.
    std::string_view droppedName;
    // Zero means text is being kept. "<note>a<note>b</note>c</note>d" takes it through 1, 2, 1, 0,
    // so only "d" remains.
    int droppedDepth = 0;
    size_t i = 0;
    while (i < osis.size()) {
        const char c = osis[i];
        if (c == '<') {
            const size_t close = osis.find('>', i + 1);
            if (close == std::string_view::npos) {
                error = "unterminated tag";
                return false;
            }
            const std::string_view inner = osis.substr(i + 1, close - i - 1);
            i = close + 1;
            // Must come before the front() and back() calls below, which are undefined on an empty
            // view.
            if (inner.empty()) {
                error = "empty tag";
                return false;
            }
            if (inner.front() == '!' || inner.front() == '?')
                continue; // comment or processing instruction
            const bool closing = inner.front() == '/';
            const bool selfClosing = inner.back() == '/';
            const std::string_view name = tagName(inner);
            if (droppedDepth > 0) {
                // A self-closing "<note/>" has no end tag to come; counting it would leave the
                // depth above zero to the end of the verse.
                if (name == droppedName && !selfClosing)
                    droppedDepth += closing ? -1 : 1;
            } else if (!closing && !selfClosing && isDroppedElement(name)) {
                droppedName = name;
                droppedDepth = 1;
            }
            // Tags separate words only where the markup put white space; a tag itself adds none.
            continue;
        }
        // Comes before the entity and backslash checks, so a malformed one inside a dropped
        // element is skipped and does not fail the verse.
        if (droppedDepth > 0) {
            ++i;
            continue;
        }
        if (c == '&') {
            const size_t semi = osis.find(';', i + 1);
            // Decoded characters go straight to raw and are not scanned again, so "&lt;" becomes a
            // literal '<' and cannot start a tag.
            if (semi == std::string_view::npos || !decodeEntity(osis.substr(i + 1, semi - i - 1), raw)) {
                error = "unknown character entity";
                return false;
            }
            i = semi + 1;
            continue;
        }
        if (c == '\\') {
            // A USFM character marker left over from the module's conversion ("\nd ",
            // "\+nd*"): a backslash, an optional "+", letters, an optional "*".
            size_t end = i + 1;
            if (end < osis.size() && osis[end] == '+')
                ++end;
            const size_t letters = end;
            while (end < osis.size() && osis[end] >= 'a' && osis[end] <= 'z')
                ++end;
            // No letters were passed, so this is not a marker. For "\+nd*" the scan skips '+',
            // then "nd", then '*'; the space after "\nd " stays and is left to the second pass.
            if (end == letters) {
                error = "stray backslash";
                return false;
            }
            if (end < osis.size() && osis[end] == '*')
                ++end;
            i = end;
            continue;
        }
        if (osis.substr(i, pilcrow.size()) == pilcrow) {
            i += pilcrow.size();
            continue;
        }
        raw += c;
        ++i;
    }
    if (droppedDepth != 0) {
        error = "unclosed <title> or <note>";
        return false;
    }

    text.clear();
    text.reserve(raw.size());
    bool pendingSpace = false;
    for (char c : raw) {
        if (isXmlSpace(c)) {
            // A space is only noted here and written when another character follows, which drops
            // white space at both ends: "  In  the " becomes "In the". This waits until the markup
            // is gone because a removed note can leave a space on each side.
            pendingSpace = !text.empty();
            continue;
        }
        if (pendingSpace)
            text += ' ';
        pendingSpace = false;
        text += c;
    }
    return true;
}

void appendJsonString(std::string& out, std::string_view text)
{
    out += '"';
    for (char c : text) {
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\r':
            out += "\\r";
            break;
        default:
            // Where char is signed, UTF-8 bytes are negative and would pass as control characters
            // without the cast: 0xC3 would read as -61.
            if (static_cast<unsigned char>(c) < 0x20) {
                char buf[8];
                std::snprintf(buf, sizeof buf, "\\u%04x", unsigned(static_cast<unsigned char>(c)));
                out += buf;
            } else {
                out += c;
            }
        }
    }
    out += '"';
}

} // namespace bible
