// Parity with @huggingface/jinja: every recorded (template, conversation, generation prompt)
// renders to the same text, and what the reference refuses (raise_exception) we refuse too.
#include "orisona/chattemplate.h"

#include <gtest/gtest.h>
#include <simdjson.h>

#include <filesystem>
#include <set>

namespace {

struct Case {
    std::string templateName, source, bos, eos, conversation, contextJson;
    bool addGenerationPrompt = true;
    // Set when the recorded result is not a text; expected then stays empty.
    bool refused = false;
    std::string expected;
};

// Gives back the cases and, through the parameter, the date they were recorded with. When the file
// does not exist the list is empty and the date is left as it was; malformed data throws from
// simdjson.
std::vector<Case> loadCases(orisona::CalendarDate& date)
{
    std::vector<Case> out;
    if (!std::filesystem::exists(ORISONA_TEMPLATE_GOLDEN))
        return out;
    simdjson::dom::parser parser;
    simdjson::dom::element root = parser.load(ORISONA_TEMPLATE_GOLDEN);
    simdjson::dom::array d = root["date"];
    date = { int(std::int64_t(d.at(0))), int(std::int64_t(d.at(1))), int(std::int64_t(d.at(2))) };
    for (auto c : root["cases"].get_array()) {
        Case k;
        // Each string is copied, because the views point into the parser's memory, which is gone
        // when this function returns.
        k.templateName = std::string(std::string_view(c["template"]));
        k.source = std::string(std::string_view(c["source"]));
        k.bos = std::string(std::string_view(c["bos"]));
        k.eos = std::string(std::string_view(c["eos"]));
        k.conversation = std::string(std::string_view(c["conversation"]));
        // Turned back into JSON text, the form renderJson() takes.
        k.contextJson = simdjson::minify(c["context"]);
        k.addGenerationPrompt = bool(c["addGenerationPrompt"]);
        std::string_view expected;
        // get() returns an error code, which is nonzero when "expected" is absent or not a string.
        if (c["expected"].get(expected)) {
            k.refused = true;
        } else {
            k.expected = std::string(expected);
        }
        out.push_back(std::move(k));
    }
    return out;
}

// For failure messages: a newline shows as a backslash and an n followed by a real line break, so
// differences in whitespace can be seen.
std::string visible(const std::string& s)
{
    std::string out;
    for (char c : s)
        out += c == '\n' ? std::string("\\n\n") : std::string(1, c);
    return out;
}

TEST(TemplateParity, RendersLikeTheReference)
{
    orisona::CalendarDate date;
    const auto cases = loadCases(date);
    // Stops here when there is no data, with a message that tells how to produce it.
    ASSERT_FALSE(cases.empty()) << "no reference data at " << ORISONA_TEMPLATE_GOLDEN
                                << ": the template_oracle_golden test writes it (it needs the npm oracles of "
                                   "tests/oracle, installed by scripts/deps.sh)";
    std::set<std::string> templates;
    for (const Case& c : cases) {
        templates.insert(c.templateName);
        SCOPED_TRACE(c.templateName + " / " + c.conversation
            + (c.addGenerationPrompt ? " / generation prompt" : " / no generation prompt"));
        orisona::RenderOptions options;
        options.addGenerationPrompt = c.addGenerationPrompt;
        // The recorded date, or templates that print today's date would differ from one day to the
        // next.
        options.date = date;
        // Parsing and rendering share one try block, so a refusal at either step counts as a
        // refusal.
        try {
            auto tmpl = orisona::ChatTemplate::fromString(c.source, c.bos, c.eos);
            const std::string rendered = tmpl.renderJson(c.contextJson, options);
            if (!c.refused) {
                // Real templates stay far inside the render budget: the same text within a
                // hundredth of every limit (a tenth of the depth).
                orisona::TemplateLimits tight;
                // Starts from the default limits and divides them, so the check follows the
                // defaults if they change.
                tight.maxOutputBytes /= 100;
                tight.maxLoopIterations /= 100;
                tight.maxSteps /= 100;
                tight.maxStringBytes /= 100;
                tight.maxDepth /= 10;
                // Set only after the first render, which ran under the default limits. A template
                // that exceeds the tight ones throws, and the handler below reports it as refused
                // by us.
                tmpl.setLimits(tight);
                EXPECT_EQ(tmpl.renderJson(c.contextJson, options), rendered)
                    << "within a hundredth of the limits";
            }
            // Recorded without leaving the loop, so one mismatch does not hide the cases after it.
            if (c.refused)
                ADD_FAILURE() << "the reference refused this conversation, we rendered:\n"
                              << visible(rendered);
            else
                EXPECT_EQ(rendered, c.expected) << "ours:\n"
                                                << visible(rendered) << "\ntheirs:\n"
                                                << visible(c.expected);
        } catch (const orisona::TemplateError& e) {
            // A refusal is right only where the reference refused too; its wording is not
            // compared, but it must not be empty.
            EXPECT_TRUE(c.refused) << "we refused what the reference renders: " << e.what();
            EXPECT_NE(std::string(e.what()), "");
        }
    }
    // Llama 3, Llama 3.1, Qwen3, Gemma 3, Gemini, DeepSeek V3 and the feature templates.
    EXPECT_GE(templates.size(), 8u);
}

} // namespace
