#pragma once
// UTF-8 helpers shared by the tokenizer and the chat template.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace orisona::utf8 {

// Offset of the first byte that is not part of a well-formed UTF-8 sequence, or npos.
std::size_t firstInvalid(std::string_view bytes);
inline bool isValid(std::string_view bytes)
{
    return firstInvalid(bytes) == std::string_view::npos;
}

// Appends `bytes` with every ill-formed part replaced by U+FFFD, one per maximal subpart (the
// rule of Unicode's "U+FFFD substitution of maximal subparts", which Rust's from_utf8_lossy and
// WHATWG decoders follow).
void appendLossy(std::string& out, std::string_view bytes);

// Length of a trailing, so far well-formed but unfinished sequence (0 to 3): bytes a later
// continuation could still complete.
std::size_t incompleteTail(std::string_view bytes);

// Appends the UTF-8 form of a code point (no checks beyond cp <= 0x10FFFF).
void append(std::string& out, char32_t cp);

// Decodes the code point at `pos` of valid UTF-8 and advances `pos`.
char32_t next(std::string_view s, std::size_t& pos);

} // namespace orisona::utf8
