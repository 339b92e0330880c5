#pragma once
// The byte-level alphabet: each of the 256 byte values stands for one printable code point,
// so that vocabularies can be written as text. Printable Latin-1 bytes ('!'..'~', '¡'..'¬',
// '®'..'ÿ') stand for themselves; the other 68 take U+0100, U+0101, ... in byte order
// (so ' ' is 'Ġ' U+0120 and '\n' is 'Ċ' U+010A).
#include <array>
#include <cstdint>

namespace orisona::tok {

struct ByteLevelAlphabet {
    std::array<char32_t, 256> byteToChar {};
    // Index: code point (below 0x144); -1 where the code point is not in the alphabet.
    std::array<std::int16_t, 0x144> charToByte {};

    constexpr ByteLevelAlphabet()
    {
        charToByte.fill(-1);
        char32_t extra = 0x100;
        for (int b = 0; b < 256; ++b) {
            const bool printable
                = (b >= 0x21 && b <= 0x7E) || (b >= 0xA1 && b <= 0xAC) || (b >= 0xAE && b <= 0xFF);
            byteToChar[b] = printable ? char32_t(b) : extra++;
            charToByte[byteToChar[b]] = std::int16_t(b);
        }
    }

    int byteOf(char32_t c) const { return c < charToByte.size() ? charToByte[c] : -1; }
};

inline constexpr ByteLevelAlphabet kByteLevel {};

} // namespace orisona::tok
