#pragma once
// A model's chat template: an interpreter for the Jinja subset that model chat templates use,
// rendering them as Hugging Face transformers does (trim_blocks and lstrip_blocks on, a single
// trailing newline of the source dropped, Python's semantics for values).
//
// Statements: if/elif/else, for (tuple targets, an `if` filter, else, loop.index/index0/
// revindex/first/last/length/previtem/nextitem/cycle), set (names, tuples, namespace
// attributes, blocks), macro, filter blocks, raw, break/continue, generation. Expressions:
// literals, lists, dicts, subscripts and slices, attributes, calls with keyword arguments,
// filters, `is` tests, the Python operators and conditional expressions. Globals: range,
// namespace, dict, raise_exception and strftime_now (English month and day names).
//
// Rendering is bounded: nesting depth, loop iterations, output size and the text built along
// the way have limits, so a hostile template ends with a TemplateError instead of hanging or
// exhausting memory.
//
// Thread contract: a ChatTemplate is immutable after parsing; render() may run on any number
// of threads at once.
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orisona {

namespace jinja {
struct Value;
}

// A syntax error (with its line and column, both 1-based), an error while rendering (a type
// error, a limit reached, or the template's own raise_exception), or an unreadable
// tokenizer_config.json.
class TemplateError : public std::runtime_error {
public:
    TemplateError(const std::string& message, int line = 0, int column = 0)
        : std::runtime_error(message)
        , m_line(line)
        , m_column(column)
    {
    }
    int line() const { return m_line; }
    int column() const { return m_column; }

private:
    int m_line;
    int m_column;
};

// One role-tagged message: role "system", "user" or "assistant" (or any role the template
// knows), content as UTF-8 text.
struct Message {
    std::string role;
    std::string content;
};

// A calendar day, for strftime_now.
struct CalendarDate {
    int year = 1970;
    int month = 1; // 1-12
    int day = 1; // 1-31
};

struct RenderOptions {
    bool addGenerationPrompt = true;
    // Default: the values in tokenizer_config.json (empty when absent).
    std::optional<std::string> bosToken;
    std::optional<std::string> eosToken;
    // The day strftime_now reports; default: today in the local time zone.
    std::optional<CalendarDate> date;
};

// The budget of one render. A chat template comes with a downloaded model: each limit ends
// the render with a TemplateError that names it. Real templates stay far inside them (Llama
// 3's renders a long conversation with tools in under a hundredth of each).
struct TemplateLimits {
    std::size_t maxOutputBytes = 4u << 20; // also bounds any one string value
    std::size_t maxLoopIterations = 250'000; // items visited or copied, over the whole render
    std::size_t maxSteps = 5'000'000; // statements and expressions evaluated, values compared
    std::size_t maxStringBytes = 256u << 20; // string bytes built, copied or scanned
    int maxDepth = 200; // nested calls, includes and expression depth
};

// Longest template source accepted, and longest tokenizer_config.json read.
inline constexpr std::size_t kMaxTemplateBytes = 256u << 10;
inline constexpr std::size_t kMaxTokenizerConfigBytes = 16u << 20;

class ChatTemplate {
public:
    // Reads "chat_template" (a string, or a list of named templates of which "default" is used),
    // "bos_token" and "eos_token" (strings or {"content": ...} objects). Throws TemplateError.
    static ChatTemplate fromTokenizerConfig(const std::filesystem::path& path);
    static ChatTemplate fromTokenizerConfigJson(
        std::string_view json, std::string_view source = "tokenizer_config.json");
    // Parses template source. Throws TemplateError with line and column on a syntax error.
    static ChatTemplate fromString(
        std::string_view source, std::string bosToken = {}, std::string eosToken = {});

    // Renders with the variables messages, add_generation_prompt, bos_token, eos_token and the
    // callables strftime_now(format) and raise_exception(message). Throws TemplateError.
    std::string render(std::span<const Message> messages, const RenderOptions& options = {}) const;
    // As render(), with the variables taken from a JSON object (messages, tools, or anything
    // else a template reads); bos_token, eos_token and add_generation_prompt in the object win
    // over `options`. Throws TemplateError for malformed JSON.
    std::string renderJson(std::string_view contextJson, const RenderOptions& options = {}) const;

    const std::string& source() const;
    const std::string& bosToken() const;
    const std::string& eosToken() const;

    void setLimits(const TemplateLimits& limits);
    const TemplateLimits& limits() const;

    struct Impl;

private:
    explicit ChatTemplate(std::shared_ptr<const Impl> impl);
    std::string renderContext(
        std::vector<std::pair<std::string, jinja::Value>> context, const RenderOptions& options) const;
    std::shared_ptr<const Impl> m_impl;
    TemplateLimits m_limits;
};

} // namespace orisona
