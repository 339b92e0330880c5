// Lexing of chat templates: text, {{ expressions }}, {% statements %} and {# comments #}, with
// Jinja's whitespace control ("-" and "+" markers) and the trim_blocks / lstrip_blocks
// behaviour transformers enables.
#include "template/jinja_internal.h"

#include "tokenizer/utf8.h"

#include <algorithm>
#include <cstring>

namespace orisona::jinja {
namespace {

// Splits a chat template into an ordered list of text, expression and statement items, in two
// passes. The first pass searches for tag openers, keeps what lies between tags as text and turns
// each tag's body into tokens, decoding string literals on the way. The second trims each text by
// the markers and kinds of the tags on either side, so it can run only once the following tag is
// known. Comments take part in that trimming and are dropped at the end. Positions are byte
// offsets into the source, handed from helper to helper, and errors convert them to a line and
// column.
bool isIdentStart(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}
// ASCII only: a byte of a multi-byte character ends a name, and outside a string literal lexTag
// then rejects it as unexpected.
bool isIdent(char c)
{
    return isIdentStart(c) || (c >= '0' && c <= '9');
}
bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

// Python's str.isspace, which Jinja's "-" markers and the trim filter follow.
bool isPySpace(char32_t c)
{
    // Needs a decoded code point, not a byte: 0x85 and 0xA0 also occur as continuation bytes, as
    // in "à" (C3 A0), and testing bytes would cut such letters apart.
    return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 || c == 0x1680
        || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F
        || c == 0x3000;
}

} // namespace

// Length in bytes, not characters, of the leading whitespace, so callers can erase that many bytes
// without splitting a character. It is 0 for empty text and the full size when everything is
// whitespace.
std::size_t pySpacePrefix(std::string_view s)
{
    std::size_t pos = 0;
    while (pos < s.size()) {
        std::size_t next = pos;
        if (!isPySpace(utf8::next(s, next)))
            break;
        // Moves on only after the character proved to be whitespace; decoding works on a copy of
        // the position so that a rejected character is not counted.
        pos = next;
    }
    return pos;
}

// Byte length of the trailing whitespace, found by walking backwards one character at a time.
// Callers subtract it from the size, which cannot underflow because the result never exceeds the
// size.
std::size_t pySpaceSuffix(std::string_view s)
{
    std::size_t end = s.size();
    while (end > 0) {
        std::size_t start = end - 1;
        // Steps back over continuation bytes (10xxxxxx) to the lead byte, since decoding has to
        // begin there. For U+3000, stored as E3 80 80, start goes from 2 to 0 and the three bytes
        // are judged as one character.
        while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80)
            --start;
        std::size_t next = start;
        if (!isPySpace(utf8::next(s, next)))
            break;
        end = start;
    }
    return s.size() - end;
}

std::pair<int, int> lineColumn(std::string_view source, std::size_t offset)
{
    int line = 1, column = 1;
    offset = std::min(offset, source.size());
    for (std::size_t i = 0; i < offset; ++i) {
        if (source[i] == '\n') {
            ++line;
            // Continuation bytes are skipped below, so a column counts code points and an accented
            // letter takes one column rather than two.
            column = 1;
        } else if ((static_cast<unsigned char>(source[i]) & 0xC0) != 0x80) {
            ++column;
        }
    }
    return { line, column };
}

// Never returns, so callers need no fallback path after it. The position goes into the exception
// both as text and as separate numbers.
[[noreturn]] void syntaxError(std::string_view source, std::size_t offset, const std::string& message)
{
    const auto [line, column] = lineColumn(source, offset);
    throw TemplateError("chat template syntax error at line " + std::to_string(line) + ", column "
            + std::to_string(column) + ": " + message,
        line, column);
}

namespace {

// Reads a quoted string literal starting at `i` (at the quote) with Python's escapes.
std::string readString(std::string_view src, std::size_t& i)
{
    const char quote = src[i];
    // Remembers the opening quote, because an unterminated string is reported where it began and
    // not at the end of the template.
    const std::size_t start = i++;
    std::string out;
    while (true) {
        if (i >= src.size())
            syntaxError(src, start, "unterminated string");
        const char c = src[i];
        if (c == quote) {
            ++i;
            return out;
        }
        // Copying byte by byte keeps UTF-8 intact: the quote and the backslash are ASCII and
        // cannot appear inside a multi-byte character. Raw newlines are accepted as well.
        if (c != '\\') {
            out.push_back(c);
            ++i;
            continue;
        }
        if (i + 1 >= src.size())
            syntaxError(src, start, "unterminated string");
        const char e = src[i + 1];
        // Moves past the backslash and the escape letter together, which is why the errors below
        // use i - 2 to point back at the backslash.
        i += 2;
        switch (e) {
        case 'n':
            out.push_back('\n');
            break;
        case 't':
            out.push_back('\t');
            break;
        case 'r':
            out.push_back('\r');
            break;
        case 'b':
            out.push_back('\b');
            break;
        case 'f':
            out.push_back('\f');
            break;
        case 'v':
            out.push_back('\v');
            break;
        case 'a':
            out.push_back('\a');
            break;
        case '0':
            out.push_back('\0');
            break;
        case '\\':
            out.push_back('\\');
            break;
        case '\'':
            out.push_back('\'');
            break;
        case '"':
            out.push_back('"');
            break;
        case '\n':
            break; // line continuation
        case 'x':
        case 'u':
        case 'U': {
            // The digit count is fixed by the letter, and the bounds check that follows must come
            // before the loop, which reads that many bytes unchecked.
            const int digits = e == 'x' ? 2 : e == 'u' ? 4 : 8;
            if (i + std::size_t(digits) > src.size())
                syntaxError(src, i - 2, "truncated \\" + std::string(1, e) + " escape");
            char32_t cp = 0;
            for (int k = 0; k < digits; ++k) {
                const char h = src[i + std::size_t(k)];
                int v = h >= '0' && h <= '9' ? h - '0'
                    : h >= 'a' && h <= 'f'   ? h - 'a' + 10
                    : h >= 'A' && h <= 'F'   ? h - 'A' + 10
                                             : -1;
                if (v < 0)
                    syntaxError(src, i - 2, "invalid \\" + std::string(1, e) + " escape");
                // Eight hex digits just fill 32 bits, so this cannot overflow. "\x41" gives 4 * 16
                // + 1 = 65, the letter A.
                cp = cp * 16 + char32_t(v);
            }
            // Surrogates and values above 0x10FFFF have no valid UTF-8 form, so they are refused
            // before being encoded.
            if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
                syntaxError(src, i - 2, "escape names no valid character");
            i += std::size_t(digits);
            // The value is a code point, not a raw byte: "\xE9" becomes the two-byte UTF-8 form of
            // "é".
            utf8::append(out, cp);
            break;
        }
        default:
            // Python keeps unknown escapes as written.
            out.push_back('\\');
            out.push_back(e);
        }
    }
}

// Tokens of one tag, up to its closing "}}" / "%}". Returns the offset just past the closer and
// whether a "-" (strip) or "+" came right before it.
std::size_t lexTag(std::string_view src, std::size_t i, std::string_view closer, std::vector<Tok>& out,
    bool& stripAfter, bool& plusAfter)
{
    // Cleared first because the caller may pass uninitialised flags, as the endraw handling does.
    stripAfter = plusAfter = false;
    int nesting = 0;
    while (true) {
        while (i < src.size() && (src[i] == ' ' || src[i] == '\t' || src[i] == '\n' || src[i] == '\r'))
            ++i;
        if (i >= src.size())
            syntaxError(src, i, "missing '" + std::string(closer) + "'");
        // The closer counts only outside brackets. In {{ {'a': {'b': 1}} }} the inner "}}" arrives
        // at nesting 2 and is read as two closing braces, bringing nesting to 0 before the real
        // closer.
        if (nesting == 0) {
            if (src.compare(i, closer.size(), closer) == 0)
                return i + closer.size();
            // A sign is a whitespace marker only directly before the closer; anywhere else it
            // falls through and becomes an operator token.
            if ((src[i] == '-' || src[i] == '+') && src.compare(i + 1, closer.size(), closer) == 0) {
                (src[i] == '-' ? stripAfter : plusAfter) = true;
                return i + 1 + closer.size();
            }
        }
        const char c = src[i];
        Tok t;
        t.offset = i;
        if (isIdentStart(c)) {
            std::size_t j = i;
            while (j < src.size() && isIdent(src[j]))
                ++j;
            t.kind = Tok::Name;
            t.text = std::string(src.substr(i, j - i));
            i = j;
        } else if (isDigit(c)) {
            std::size_t j = i;
            while (j < src.size() && (isDigit(src[j]) || src[j] == '_'))
                ++j;
            bool isFloat = false;
            // A dot belongs to the number only when a digit follows, so "1.x" yields an integer, a
            // dot and a name.
            if (j + 1 < src.size() && src[j] == '.' && isDigit(src[j + 1])) {
                isFloat = true;
                ++j;
                while (j < src.size() && isDigit(src[j]))
                    ++j;
            }
            if (j < src.size() && (src[j] == 'e' || src[j] == 'E')) {
                std::size_t k = j + 1;
                if (k < src.size() && (src[k] == '+' || src[k] == '-'))
                    ++k;
                // The exponent is taken only if a digit follows the "e" and its optional sign. In
                // "1else" j stays at the "e", giving the integer 1 and then the name "else".
                if (k < src.size() && isDigit(src[k])) {
                    isFloat = true;
                    j = k;
                    while (j < src.size() && isDigit(src[j]))
                        ++j;
                }
            }
            t.kind = isFloat ? Tok::Float : Tok::Int;
            t.text = std::string(src.substr(i, j - i));
            // Digit separators are removed here, so "1_000" leaves as the token text "1000".
            t.text.erase(std::remove(t.text.begin(), t.text.end(), '_'), t.text.end());
            i = j;
        } else if (c == '\'' || c == '"') {
            t.kind = Tok::String;
            t.text = readString(src, i);
        } else {
            // The first match wins, so two-character operators must stay ahead of their
            // one-character prefixes; otherwise "**" would come out as two "*" tokens.
            static constexpr std::string_view ops[] = { "**", "//", "==", "!=", "<=", ">=", "+", "-", "*",
                "/", "%", "~", "<", ">", "=", "(", ")", "[", "]", "{", "}", ",", ".", ":", "|" };
            std::string_view found;
            for (std::string_view op : ops)
                if (src.compare(i, op.size(), op) == 0) {
                    found = op;
                    break;
                }
            if (found.empty())
                syntaxError(src, i, std::string("unexpected character '") + c + "'");
            // An unmatched closing bracket leaves nesting at 0 and is still emitted as a token, so
            // the lexer does not reject it and the tag's closer can still be recognised.
            if (found == "(" || found == "[" || found == "{")
                ++nesting;
            else if ((found == ")" || found == "]" || found == "}") && nesting > 0)
                --nesting;
            t.kind = Tok::Op;
            t.text = std::string(found);
            i += found.size();
        }
        out.push_back(std::move(t));
    }
}

} // namespace

std::vector<Item> lex(std::string_view src)
{
    // Jinja drops one newline at the very end of a template.
    if (src.ends_with("\r\n"))
        src.remove_suffix(2);
    else if (src.ends_with("\n"))
        src.remove_suffix(1);

    // Markers sit beside the item because they act on the neighbouring text, not on the tag
    // itself: the "before" flags come from the opener, the "after" flags from the closer.
    struct Raw {
        Item item;
        bool stripBefore = false, plusBefore = false, stripAfter = false, plusAfter = false;
    };
    std::vector<Raw> raws;
    std::size_t i = 0;
    while (i < src.size()) {
        std::size_t open = i;
        while (true) {
            open = src.find('{', open);
            if (open == std::string_view::npos || open + 1 >= src.size())
                break;
            const char n = src[open + 1];
            if (n == '{' || n == '%' || n == '#')
                break;
            // A lone "{" is ordinary text, so the search resumes one byte later. A "{" as the very
            // last byte cannot open a tag either and ends up in the final text.
            ++open;
        }
        if (open == std::string_view::npos || open + 1 >= src.size()) {
            Raw r;
            r.item.kind = Item::Text;
            r.item.offset = i;
            r.item.text = std::string(src.substr(i));
            raws.push_back(std::move(r));
            break;
        }
        if (open > i) {
            Raw r;
            r.item.kind = Item::Text;
            r.item.offset = i;
            r.item.text = std::string(src.substr(i, open - i));
            raws.push_back(std::move(r));
        }
        Raw r;
        r.item.offset = open;
        const char n = src[open + 1];
        std::size_t j = open + 2;
        if (j < src.size() && (src[j] == '-' || src[j] == '+')) {
            (src[j] == '-' ? r.stripBefore : r.plusBefore) = true;
            ++j;
        }
        if (n == '#') {
            r.item.kind = Item::Comment;
            // Comment bodies are not tokenised, so the first "#}" ends the comment even inside
            // quotes, and comments do not nest.
            const std::size_t close = src.find("#}", j);
            if (close == std::string_view::npos)
                syntaxError(src, open, "unterminated comment");
            // With close > j one sign is not used twice: in {#-#} the "-" was already taken as the
            // opener's marker, j equals close, and nothing is stripped after.
            r.stripAfter = close > j && src[close - 1] == '-';
            r.plusAfter = close > j && src[close - 1] == '+';
            i = close + 2;
        } else {
            r.item.kind = n == '{' ? Item::Expr : Item::Stmt;
            i = lexTag(src, j, n == '{' ? "}}" : "%}", r.item.toks, r.stripAfter, r.plusAfter);
            if (r.item.toks.empty())
                syntaxError(src, open, n == '{' ? "empty expression" : "empty statement");
            // {% raw %} ... {% endraw %}: everything in between is text.
            if (r.item.kind == Item::Stmt && r.item.toks.size() == 1 && r.item.toks[0].text == "raw") {
                std::size_t k = i;
                while (true) {
                    k = src.find("{%", k);
                    if (k == std::string_view::npos)
                        syntaxError(src, open, "missing {% endraw %}");
                    std::size_t m = k + 2;
                    if (m < src.size() && (src[m] == '-' || src[m] == '+'))
                        ++m;
                    while (m < src.size() && src[m] == ' ')
                        ++m;
                    if (src.compare(m, 6, "endraw") == 0)
                        break;
                    // Some other tag inside the raw body: skip its opener and keep looking,
                    // leaving it as literal text.
                    k += 2;
                }
                Raw text;
                text.item.kind = Item::Text;
                text.item.offset = i;
                text.item.text = std::string(src.substr(i, k - i));
                std::vector<Tok> endToks;
                bool sa, pa;
                std::size_t m = k + 2;
                bool endStripBefore = false;
                if (m < src.size() && (src[m] == '-' || src[m] == '+')) {
                    endStripBefore = src[m] == '-';
                    ++m;
                }
                const std::size_t after = lexTag(src, m, "%}", endToks, sa, pa);
                // Markers facing the raw body are applied here, since the raw tag gets no entry of
                // its own in raws and the entry for endraw records only its closing markers.
                if (endStripBefore)
                    text.item.text.resize(text.item.text.size() - pySpaceSuffix(text.item.text));
                if (r.stripAfter)
                    text.item.text.erase(0, pySpacePrefix(text.item.text));
                raws.push_back(std::move(text));
                Raw end;
                // Stands in the list as a comment so that the later pass treats endraw like a
                // block tag, trimming a newline after it or honouring its markers, while no
                // statement reaches the result.
                end.item.kind = Item::Comment;
                end.item.offset = k;
                end.stripAfter = sa;
                end.plusAfter = pa;
                raws.push_back(std::move(end));
                i = after;
                continue;
            }
        }
        raws.push_back(std::move(r));
    }

    // Whitespace control on the text around each tag.
    for (std::size_t k = 0; k < raws.size(); ++k) {
        Raw& r = raws[k];
        if (r.item.kind != Item::Text)
            continue;
        std::string& text = r.item.text;
        // These pointers stay valid because raws no longer grows in this loop. A neighbour can
        // itself be text, next to a raw body, hence the kind checks below.
        const Raw* prev = k > 0 ? &raws[k - 1] : nullptr;
        const Raw* next = k + 1 < raws.size() ? &raws[k + 1] : nullptr;
        // Whether the text begins a line: at the template's start, or after a trimmed newline.
        bool startsLine = k == 0;
        if (prev && prev->item.kind != Item::Text) {
            // A "-" takes all whitespace and overrides the single-newline trim. After a block tag,
            // "\n  hi" becomes "hi" with "-" and "  hi" without; a "+" keeps it whole, and so does
            // an expression tag without a marker.
            if (prev->stripAfter) {
                text.erase(0, pySpacePrefix(text));
            } else if (prev->item.kind != Item::Expr && !prev->plusAfter) {
                // trim_blocks: the first newline after a block or comment tag goes.
                if (text.starts_with("\r\n"))
                    text.erase(0, 2), startsLine = true;
                else if (text.starts_with("\n"))
                    text.erase(0, 1), startsLine = true;
            }
        }
        if (next && next->item.kind != Item::Text) {
            if (next->stripBefore) {
                text.resize(text.size() - pySpaceSuffix(text));
            } else if (next->item.kind != Item::Expr && !next->plusBefore) {
                // lstrip_blocks: spaces and tabs between a line's start and a block tag go.
                const std::size_t lineStart
                    = text.rfind('\n') == std::string::npos ? 0 : text.rfind('\n') + 1;
                // Without a newline in the text, the blanks count as indentation only if the text
                // itself begins a line. Between two block tags "\n  " was cut to "  " above with
                // startsLine set, so it becomes empty here; the "  " between {{ x }} and a block
                // tag stays.
                if (lineStart > 0 || startsLine) {
                    // Only blanks may follow lineStart: "a\n    " is cut to "a\n", while "a\n  b "
                    // is kept whole.
                    if (text.find_first_not_of(" \t", lineStart) == std::string::npos)
                        text.resize(lineStart);
                }
            }
        }
    }
    // Filtering has to wait until trimming is over, because comments steer the trimming of their
    // neighbours and a text may become empty only through it. Offsets still name where each item
    // began before trimming.
    std::vector<Item> items;
    items.reserve(raws.size());
    for (Raw& r : raws)
        if (r.item.kind != Item::Comment && !(r.item.kind == Item::Text && r.item.text.empty()))
            items.push_back(std::move(r.item));
    return items;
}

} // namespace orisona::jinja
