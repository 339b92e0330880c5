// Chat templates: lexer, parser and evaluator, under a small render budget so that each input
// runs in milliseconds (hostile inputs must end with TemplateError, never hang or crash).
#include "orisona/chattemplate.h"

#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const orisona::Message messages[] = {
        { "system", "You are Orisona." },
        { "user", "What does Psalm 23 say?" },
        { "assistant", "The LORD is my shepherd; I shall not want." },
        { "user", "Thank you ✝" },
    };
    try {
        auto tmpl = orisona::ChatTemplate::fromString(
            std::string_view(reinterpret_cast<const char*>(data), size), "<s>", "</s>");
        orisona::TemplateLimits limits;
        limits.maxOutputBytes = 64u << 10;
        limits.maxLoopIterations = 20'000;
        limits.maxSteps = 200'000;
        limits.maxStringBytes = 4u << 20;
        tmpl.setLimits(limits);
        orisona::RenderOptions options;
        options.date = orisona::CalendarDate { 2026, 3, 5 };
        const std::string out = tmpl.render(messages, options);
        if (out.size() > limits.maxOutputBytes)
            __builtin_trap();
        options.addGenerationPrompt = false;
        (void)tmpl.renderJson(R"({"messages": [{"role": "user", "content": "hi"}], "tools": [{"name": "f"}]})",
            options);
    } catch (const orisona::TemplateError&) {
    }
    return 0;
}
