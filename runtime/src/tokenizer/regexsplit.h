#pragma once
// The Split pre-tokenizer: a regular expression (PCRE2 with UTF, Unicode properties and JIT)
// cutting text into pieces, with the reference's "Isolated" and "Removed" behaviours.
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

struct pcre2_real_code_8;
struct pcre2_real_match_data_8;

namespace orisona::tok {

struct Piece {
    std::uint32_t begin;
    std::uint32_t end;
};

class RegexSplit {
public:
    enum class Behavior { Isolated, Removed };

    // `pattern` is in the reference's (Oniguruma) syntax; \s and \S are rewritten to its Unicode
    // White_Space set, which PCRE2's differs from (U+0085). `literal` treats it as plain text.
    // Throws TokenizerError naming the pattern when it does not compile.
    RegexSplit(std::string_view pattern, bool literal, Behavior behavior);
    ~RegexSplit();
    RegexSplit(RegexSplit&&) noexcept;
    RegexSplit& operator=(RegexSplit&&) noexcept;

    // Appends the pieces of text[begin, end) to `out` (offsets into `text`). `text` must be
    // valid UTF-8. `scratch` is match data from newMatchData(), reused across calls.
    void split(
        std::string_view text, Piece range, std::vector<Piece>& out, pcre2_real_match_data_8* scratch) const;

    pcre2_real_match_data_8* newMatchData() const;
    static void freeMatchData(pcre2_real_match_data_8* data);

    // The rewritten pattern PCRE2 compiles, for tests and messages.
    static std::string translate(std::string_view onigPattern);

private:
    pcre2_real_code_8* m_code = nullptr;
    Behavior m_behavior;
    bool m_jit = false;
};

} // namespace orisona::tok
