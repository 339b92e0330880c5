// Unit tests of the chat-template interpreter: Python/Jinja semantics the reference renderer
// does not share, syntax errors with positions, the render limits, and tokenizer_config.json.
#include "orisona/chattemplate.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>

namespace {

using orisona::ChatTemplate;
using orisona::Message;
using orisona::RenderOptions;
using orisona::TemplateError;

// Parses and renders in one go, so a TemplateError from either step reaches the caller.
std::string render(const std::string& source, const std::string& contextJson = "{}")
{
    RenderOptions options;
    // A fixed day makes the strftime rows exact: March 5, 2026 is a Thursday and day 31 + 28 + 5 =
    // 64 of the year.
    options.date = orisona::CalendarDate { 2026, 3, 5 };
    return ChatTemplate::fromString(source, "<s>", "</s>").renderJson(contextJson, options);
}

// The name becomes the test's name, so it must be unique within the table and hold only letters,
// digits and underscores.
struct RenderCase {
    const char* name;
    std::string source;
    std::string expected;
};

class TemplateRenders : public ::testing::TestWithParam<RenderCase> { };

TEST_P(TemplateRenders, AsJinjaDoes)
{
    // All rows share this context. "n" is null, which is defined and prints None, unlike an
    // unknown name, which prints nothing.
    EXPECT_EQ(
        render(GetParam().source, R"({"items": ["a", "b"], "n": null, "flag": true})"), GetParam().expected);
}

// Some results are easy to get wrong. Division and remainder round down, so -7 // 2 is -4 and -7 %
// 3 is 2. Powers group from the left, so 2 ** 3 ** 2 is 8 ** 2 = 64, where Python itself gives
// 512. A loop's filter applies before its counters: [1, 2, 3, 4] with "is even" leaves two items,
// so loop.length is 2 and the row prints "22 42". A set inside a loop does not reach the outer x,
// while one on a namespace does, hence "12".
INSTANTIATE_TEST_SUITE_P(Semantics, TemplateRenders,
    ::testing::Values(
        // Python's str() of values
        RenderCase { "pyStr", "{{ none }}|{{ true }}|{{ n }}|{{ flag }}|{{ 1.0 }}|{{ 1e20 }}|{{ 0.1 + 0.2 }}",
            "None|True|None|True|1.0|1e+20|0.30000000000000004" },
        RenderCase { "pyRepr", "{{ items }}|{{ {'k': [1, 'it\\'s']} }}|{{ undefined_name }}",
            "['a', 'b']|{'k': [1, \"it's\"]}|" },
        RenderCase { "concat", "{{ 'a' ~ none ~ 1 }}|{{ 'ab' * 3 }}|{{ [1] * 2 if false else 'x' }}",
            "aNone1|ababab|x" },
        RenderCase { "strip",
            "{{ 'xxhixx'.strip('x') }}|{{ '\\u3000 wide\\u00a0'.strip() }}|{{ ' a b '.split() }}",
            "hi|wide|['a', 'b']" },
        RenderCase { "caseFilters",
            "{{ 'hELLO wORLD' | capitalize }}|{{ 'hello world' | title }}|{{ 'MiXed' | lower }}",
            "Hello world|Hello World|mixed" },
        RenderCase { "tests",
            "{{ 42 is divisibleby 7 }}|{{ 9 is divisibleby(2) }}|{{ n is none }}|{{ n is not none }}",
            "True|False|True|False" },
        RenderCase { "unicodeSlices",
            "{{ 'añb🙏c'[1:4] }}|{{ 'añb🙏c'[-2] }}|{{ 'añb🙏c' | length }}|{{ 'abc'[::-1] }}", "ñb🙏|🙏|5|cba" },
        RenderCase { "listSlices",
            "{{ items[1:] }}|{{ items[-1] }}|{{ items[5] is defined }}|{{ (items + ['c'])[::2] }}",
            "['b']|b|False|['a', 'c']" },
        RenderCase { "arith", "{{ -7 // 2 }} {{ -7 % 3 }} {{ 2 ** 3 ** 2 }} {{ 10 / 4 }} {{ 3 - 2 - 1 }}",
            "-4 2 64 2.5 0" },
        RenderCase { "filterBindsTight", "{{ ' a ' | trim + 'b' }}|{{ items | length - 1 }}|{{ -1 | abs }}",
            "ab|1|1" },
        RenderCase { "condExpr",
            "{{ 'y' if flag else 'n' }}{{ 'y' if n }}|{{ 'a' if n else 'b' if flag else 'c' }}", "y|b" },
        RenderCase { "loopVars",
            "{% for x in items %}{{ loop.index }}{{ loop.revindex0 }}{{ loop.cycle('o', 'e') }}"
            "{{ loop.previtem | default('-') }}{{ loop.nextitem | default('-') }};{% endfor %}",
            "11o-b;20ea-;" },
        RenderCase { "loopFilterAndElse",
            "{% for x in [1, 2, 3, 4] if x is even %}{{ x }}{{ loop.length }} {% else %}none{% endfor %}"
            "{% for x in [] %}{% else %}empty{% endfor %}",
            "22 42 empty" },
        RenderCase { "scoping",
            "{% set x = 1 %}{% for i in [1] %}{% set x = 2 %}{% endfor %}{{ x }}"
            "{% set ns = namespace(x=1) %}{% for i in [1] %}{% set ns.x = 2 %}{% endfor %}{{ ns.x }}",
            "12" },
        RenderCase { "macros",
            "{% macro greet(name, punct='!') %}Hi {{ name }}{{ punct }}{% endmacro %}"
            "{{ greet('Ann') }} {{ greet('Bo', punct='?') }} {{ greet(name='Cy') }}",
            "Hi Ann! Hi Bo? Hi Cy!" },
        RenderCase { "setBlockAndFilterBlock",
            "{% set b | upper %}x{{ 1 }}{% endset %}{{ b }}"
            "{% filter trim %}  pad  {% endfilter %}|",
            "X1pad|" },
        RenderCase { "dictMethods",
            "{% for k, v in {'a': 1, 'b': 2}.items() %}{{ k }}{{ v }}{% endfor %}|{{ {'a': 1}.get('z', 'd') "
            "}}"
            "|{{ {'b': 1, 'a': 2} | dictsort | first | first }}",
            "a1b2|d|a" },
        RenderCase { "tojson", "{{ {'s': 'é\"\\n', 'l': [1, 2.5, none, true]} | tojson }}",
            "{\"s\": \"é\\\"\\n\", \"l\": [1, 2.5, null, true]}" },
        RenderCase { "tojsonIndent", "{{ {'a': [1], 'b': {}} | tojson(indent=2) }}",
            "{\n  \"a\": [\n    1\n  ],\n  \"b\": {}\n}" },
        RenderCase { "strftime",
            "{{ strftime_now('%d %b %Y') }}|{{ strftime_now('%A, %B %-d, %Y') }}|{{ strftime_now('%j %a %y "
            "%m [%e]') }}",
            "05 Mar 2026|Thursday, March 5, 2026|064 Thu 26 03 [ 5]" },
        RenderCase {
            "specialVars", "{{ bos_token }}{{ eos_token }}{{ add_generation_prompt }}", "<s></s>True" },
        // Whitespace control: "-" markers, trim_blocks, lstrip_blocks, "+" to keep.
        RenderCase { "trimBlocks", "{% if true %}\nyes\n{% endif %}\nend", "yes\nend" },
        RenderCase { "lstripBlocks", "a\n    {% if true %}\n    b\n    {% endif %}\nc", "a\n    b\nc" },
        RenderCase { "lstripNotForExpressions", "  {{ 'x' }}  \n", "  x  " },
        RenderCase { "dashMarkers", "a  {{- 'b' -}}  \n c {#- comment -#} d", "abcd" },
        RenderCase { "plusMarkers", "a\n  {%+ if true %}b{% endif +%}\nc", "a\n  b\nc" },
        RenderCase { "comments", "a{# {{ not rendered }} #}b\n{# line #}\nc", "ab\nc" },
        RenderCase { "raw", "{% raw %}{{ kept }}{% endraw %}", "{{ kept }}" },
        RenderCase { "trailingNewline", "x\n", "x" },
        // Python's int() and float() on text and numbers: inf and 0.0 past a double's range,
        // Jinja's fallback through float for "42.9"|int, the default for what is no number.
        RenderCase { "numberConversions",
            "{{ '1e99999'|float }}|{{ '-1E99999'|float }}|{{ '1e-99999'|float }}|{{ ' 42.9 '|int }}"
            "|{{ '-0.5e1'|int }}|{{ '1_000'|int }}|{{ 'x'|int(7) }}|{{ 'nan'|int }}|{{ '3abc'|float }}"
            "|{{ ' Infinity'|float }}|{{ -9.9|int }}|{{ 9223372036854775807 }}|{{ 1e99999 }}|{{ 1_000 }}",
            "inf|-inf|0.0|42|-5|1000|7|0|0.0|inf|-9|9223372036854775807|inf|1000" },
        RenderCase { "stringEscapes", R"({{ 'tab\there' }}|{{ "q\"q" }}|{{ '\u00e9\x41' }}|{{ 'a' 'b' }})",
            "tab\there|q\"q|éA|ab" }),
    [](const auto& info) { return std::string(info.param.name); });

// Line and column count from 1: in "strayEnd" the word endfor starts at the sixth character of the
// second line.
struct SyntaxCase {
    const char* name;
    std::string source;
    // A column of 0 or less is not checked.
    int line, column;
    const char* mentions;
};

class TemplateSyntaxError : public ::testing::TestWithParam<SyntaxCase> { };

TEST_P(TemplateSyntaxError, ReportsLineAndColumn)
{
    try {
        (void)ChatTemplate::fromString(GetParam().source);
        // Reached only if the template parses; FAIL() does not throw, so the catch below does not
        // see it.
        FAIL() << "parsed";
    } catch (const TemplateError& e) {
        EXPECT_EQ(e.line(), GetParam().line) << e.what();
        if (GetParam().column > 0) {
            EXPECT_EQ(e.column(), GetParam().column) << e.what();
        }
        EXPECT_NE(std::string(e.what()).find(GetParam().mentions), std::string::npos) << e.what();
        // The position must also be in the message itself, for callers that show only the text.
        EXPECT_NE(std::string(e.what()).find("line " + std::to_string(GetParam().line)), std::string::npos);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, TemplateSyntaxError,
    ::testing::Values(SyntaxCase { "unclosedIf", "ab\n{% if x %}\nc", 2, 4, "{% endif %}" },
        SyntaxCase { "unclosedExpression", "x\n  {{ name ", 2, 11, "missing '}}'" },
        SyntaxCase { "missingOperand", "{{ 1 + }}", 1, 7, "expected an expression" },
        SyntaxCase { "strayEnd", "a\nb {% endfor %}", 2, 6, "unknown statement 'endfor'" },
        SyntaxCase { "unknownStatement", "{% frobnicate %}", 1, 4, "unknown statement" },
        SyntaxCase { "badCharacter", "{{ a ? b }}", 1, 6, "unexpected character '?'" },
        SyntaxCase { "unterminatedString", "{{ 'abc }}", 1, 4, "unterminated string" },
        SyntaxCase { "breakOutsideLoop", "{% break %}", 1, 4, "outside a loop" },
        SyntaxCase { "unterminatedComment", "x {# never closed", 1, 3, "unterminated comment" },
        SyntaxCase { "hugeIntLiteral", "{{ 99999999999999999999 }}", 1, 4, "larger than 64 bits" },
        SyntaxCase { "hugeAttributeIndex", "{{ messages.99999999999999999999999 }}", 1, 13,
            "larger than 64 bits" },
        SyntaxCase { "tooDeep", "{{ " + std::string(5000, '(') + "1" + std::string(5000, ')') + " }}", 1, -1,
            "nested too deeply" }),
    [](const auto& info) { return std::string(info.param.name); });

// A template that must be stopped, and the part of the message that tells which limit did it.
struct LimitCase {
    const char* name;
    std::string source;
    const char* mentions;
};

class TemplateLimit : public ::testing::TestWithParam<LimitCase> { };

// A hostile template ends with an error naming the limit instead of hanging or exhausting
// memory (a hang shows as the test's timeout).
TEST_P(TemplateLimit, StopsWithAnError)
{
    try {
        // Under the default limits. render() also parses, so a template refused for its size
        // before rendering counts as stopped too.
        render(GetParam().source);
        FAIL() << "rendered";
    } catch (const TemplateError& e) {
        // Checking the fragment matters: without it a row would pass even when stopped by some
        // unrelated error.
        EXPECT_NE(std::string(e.what()).find(GetParam().mentions), std::string::npos) << e.what();
    }
}

// The limits count work over the whole render, not per construct. "nestedLoops" uses ranges of
// just 1000, but together they make 10^9 passes. "macroOutput" prints nothing, yet 1000 results of
// 3 MB count as strings. "quadraticListGrowth" copies a list one item longer on each pass, about 5
// * 10^9 items in all, and these count as loop iterations. "splitIntoMillions" has no loop either:
// 4,000,000 separators give 4,000,001 pieces. "replaceEmptyGrows" would insert 1000 characters at
// each of some 4,000,000 places, about 4 GB from one call.
INSTANTIATE_TEST_SUITE_P(Cases, TemplateLimit,
    ::testing::Values(
        LimitCase { "hugeRange", "{% for i in range(1000000000) %}{% endfor %}", "loop iterations" },
        LimitCase { "nestedLoops",
            "{% for a in range(1000) %}{% for b in range(1000) %}{% for c in range(1000) %}{% endfor %}"
            "{% endfor %}{% endfor %}",
            "loop iterations" },
        LimitCase { "recursion", "{% macro f(n) %}{{ f(n + 1) }}{% endmacro %}{{ f(0) }}", "nesting deeper" },
        LimitCase { "output", "{% for i in range(100000) %}{{ 'x' * 100 }}{% endfor %}", "output larger" },
        LimitCase { "doubling",
            "{% set ns = namespace(s='x') %}{% for i in range(64) %}{% set ns.s = ns.s + ns.s %}{% endfor %}",
            "larger than" },
        LimitCase { "repetition", "{{ 'x' * 100000000000 }}", "larger than" },
        LimitCase { "listOfBigStrings",
            "{% set ns = namespace(l=[]) %}{% for i in range(100000) %}{% set ns.l = ns.l + ['x' * 4000000] "
            "%}"
            "{% endfor %}",
            "(string limit)" },
        LimitCase { "quadraticListGrowth",
            "{% set ns = namespace(l=[]) %}{% for i in range(100000) %}{% set ns.l = ns.l + [i] %}{% endfor "
            "%}",
            "loop iterations" },
        LimitCase { "selfNestingList",
            "{% set ns = namespace(l=[]) %}{% for i in range(100000) %}{% set ns.l = [ns.l] %}{% endfor %}",
            "nested deeper" },
        LimitCase { "macroOutput",
            "{% macro big() %}{{ 'y' * 3000000 }}{% endmacro %}"
            "{% for i in range(1000) %}{% set x = big() %}{% endfor %}",
            "(string limit)" },
        // No loop at all: a macro calling itself twice per level, 60 levels deep (2^60 calls).
        LimitCase { "macroTwoCallsPerLevel",
            "{% macro f(n) %}{% if n < 60 %}{{ f(n + 1) }}{{ f(n + 1) }}{% endif %}{% endmacro %}{{ f(0) }}",
            "(step limit)" },
        // Work inside an allowed loop on a value under the size limit: each pass upper-cases,
        // copies or scans 4 MB.
        LimitCase { "upperCaseInALoop",
            "{% set s = 'x' * 4000000 %}{% for i in range(100000) %}{% set t = s|upper %}{% endfor %}",
            "(string limit)" },
        LimitCase { "copyInALoop",
            "{% set s = 'x' * 4000000 %}{% for i in range(100000) %}{% set t = s %}{% endfor %}",
            "(string limit)" },
        LimitCase { "indexInALoop",
            "{% set s = 'x' * 4000000 %}{% for i in range(100000) %}{% set t = s[i] %}{% endfor %}",
            "(string limit)" },
        LimitCase { "searchInALoop",
            "{% set s = 'x' * 4000000 %}{% for i in range(100000) %}{% if 'y' in s %}{% endif %}{% endfor %}",
            "(string limit)" },
        LimitCase { "splitIntoMillions", "{% set s = ' ' * 4000000 %}{{ s.split(' ')|length }}",
            "(iteration limit)" },
        LimitCase { "uniqueIsQuadratic", "{{ range(100000)|unique|length }}", "(step limit)" },
        // A list holding the same list twice, 100 levels deep: 2^100 items as text or compared.
        LimitCase { "sharedListAsText",
            "{% set ns = namespace(l=[1]) %}{% for i in range(100) %}{% set ns.l = [ns.l, ns.l] %}{% endfor "
            "%}"
            "{{ ns.l }}",
            "(output limit)" },
        LimitCase { "sharedListAsJson",
            "{% set ns = namespace(l=[1]) %}{% for i in range(100) %}{% set ns.l = [ns.l, ns.l] %}{% endfor "
            "%}"
            "{{ ns.l|tojson }}",
            "(output limit)" },
        LimitCase { "sharedListsCompared",
            "{% set ns = namespace(a=[1], b=[1]) %}{% for i in range(100) %}{% set ns.a = [ns.a, ns.a] %}"
            "{% set ns.b = [ns.b, ns.b] %}{% endfor %}{{ ns.a == ns.b }}",
            "(step limit)" },
        // One call whose result would be far larger than its input.
        LimitCase { "replaceEmptyGrows", "{{ ('x' * 4000000)|replace('', 'y' * 1000) }}", "(output limit)" },
        LimitCase { "hugeIndentWidth", "{{ 'a\nb'|indent(10000000000) }}", "(output limit)" },
        LimitCase { "indentManyLines", "{{ ('a\n' * 2000000)|indent(1000) }}", "(output limit)" },
        LimitCase { "hugeJsonIndent", "{{ [[[[1]]]]|tojson(indent=2000000000) }}", "(output limit)" },
        // Values past 64 bits: Python would make a big integer (or raise for inf).
        LimitCase { "intFilterBeyond64Bits", "{{ '99999999999999999999999'|int }}", "larger than 64 bits" },
        LimitCase { "intFilterOfHugeFloatText", "{{ '1e400'|int }}", "larger than 64 bits" },
        LimitCase { "intFilterOfHugeFloat", "{{ 1e30|int }}", "larger than 64 bits" },
        LimitCase { "templateTooLarge", std::string(300000, 'x'), "(template size limit)" }),
    [](const auto& info) { return std::string(info.param.name); });

// Cheap whatever the numbers: an exponent of 10^18 on 1, 0 or -1 is not 10^18 multiplications.
TEST(Template, PowersOfSmallBasesAreImmediate)
{
    // The exponent of -1 is odd, so the result is -1, and 0 ** 0 is 1 as in Python.
    EXPECT_EQ(
        render(
            "{{ 1 ** 1000000000000000000 }} {{ (-1) ** 1000000000000000001 }} {{ 0 ** 1000000000000000000 }}"
            " {{ 0 ** 0 }} {{ 2 ** 10 }}"),
        "1 -1 0 1 1024");
    // 3 ** 40 is already past a signed 64-bit integer, so this must end in an error and not in a
    // wrapped number.
    EXPECT_THROW(render("{{ 3 ** 1000000000000000000 }}"), TemplateError);
}

// Each limit is its own: lowering one stops a render that the others allow, naming it.
TEST(Template, EachLimitNamesItself)
{
    // Fifty passes, each printing the counter and ten letters: enough to exceed each lowered limit
    // below, and little enough to pass the default ones.
    const std::string source = "{% for i in range(50) %}{{ i ~ 'abcdefghij' }}{% endfor %}";
    const auto tmpl = ChatTemplate::fromString(source);
    struct Row {
        const char* mentions;
        std::function<void(orisona::TemplateLimits&)> lower;
    };
    // Each row lowers a single field below what the template needs: 100 and 300 bytes against 590
    // of output, 40 passes against 50. The depth fragment has no closing parenthesis, so the
    // message may say more after the word.
    const Row rows[] = {
        { "(output limit)", [](auto& l) { l.maxOutputBytes = 100; } },
        { "(iteration limit)", [](auto& l) { l.maxLoopIterations = 40; } },
        { "(step limit)", [](auto& l) { l.maxSteps = 100; } },
        { "(string limit)", [](auto& l) { l.maxStringBytes = 300; } },
        { "(depth limit", [](auto& l) { l.maxDepth = 1; } },
    };
    RenderOptions options;
    options.date = orisona::CalendarDate { 2026, 3, 5 };
    // Rendered under the default limits first, which shows that a failure below comes from the
    // lowered limit and not from the template.
    const std::string full = tmpl.renderJson("{}", options);
    for (const Row& row : rows) {
        // Works on a copy, so the limits of one row do not carry over to the next.
        auto limited = tmpl;
        // Starts from the defaults, leaving the other four limits as they were.
        orisona::TemplateLimits limits;
        row.lower(limits);
        limited.setLimits(limits);
        try {
            limited.renderJson("{}", options);
            // Records the failure and goes on to the next row.
            ADD_FAILURE() << row.mentions << ": rendered";
        } catch (const TemplateError& e) {
            EXPECT_NE(std::string(e.what()).find(row.mentions), std::string::npos) << e.what();
        }
    }
    // Ten letters for each of 50 passes, plus the counters: 0 to 9 take 10 digits and 10 to 49
    // take 80, so 90 more and 590 in all.
    EXPECT_EQ(full.size(), 50 * 10 + 90);
}

TEST(Template, RaiseExceptionIsAClearError)
{
    try {
        render("{% if true %}\n  {{ raise_exception('Conversation roles must alternate') }}{% endif %}");
        FAIL();
    } catch (const TemplateError& e) {
        EXPECT_NE(std::string(e.what()).find("Conversation roles must alternate"), std::string::npos);
        EXPECT_EQ(e.line(), 2);
    }
}

TEST(Template, RuntimeErrorsNameTheirPlace)
{
    // Different kinds of failure, from mismatched types and division by zero to unknown filters
    // and tests. Printing an undefined name is allowed, but reading an attribute of it, as in x.y,
    // or calling it is an error. Unpacking needs as many values as names, and setting q.x fails
    // because q is a number and not a namespace.
    for (const std::string source : { "{{ 1 + 'a' }}", "{{ x.y }}", "{{ nothing() }}", "{{ 1 // 0 }}",
             "{% set a, b = [1] %}", "{{ 'x' | nosuchfilter }}", "{{ 1 is nosuchtest }}",
             "{% set q = 3 %}{% set q.x = 1 %}", "{% for x in 5 %}{% endfor %}" }) {
        // Inside the loop, so that one template that renders does not keep the others from being
        // tried.
        try {
            render(source);
            ADD_FAILURE() << source << " rendered";
        } catch (const TemplateError& e) {
            EXPECT_EQ(e.line(), 1) << source << ": " << e.what();
            // Only a real position is asked for, since the exact column depends on the kind of
            // error.
            EXPECT_GT(e.column(), 0) << source;
        }
    }
}

TEST(ChatTemplate, RendersMessagesWithOptions)
{
    const auto t = ChatTemplate::fromString(
        "{{ bos_token }}{% for m in messages %}<{{ m.role }}>{{ m.content | trim }}{% endfor %}"
        "{% if add_generation_prompt %}<assistant>{% endif %}",
        "<B>", "<E>");
    // Both contents carry whitespace at their ends, which the template's trim must remove.
    const std::vector<Message> messages { { "system", " S " }, { "user", "U\n" } };
    // Without options the beginning token is the one given to fromString(), and the generation
    // prompt is on.
    EXPECT_EQ(t.render(messages), "<B><system>S<user>U<assistant>");
    RenderOptions options;
    options.addGenerationPrompt = false;
    // A token set in the options takes the place of the template's own, so <B> is gone from the
    // result.
    options.bosToken = "";
    EXPECT_EQ(t.render(messages, options), "<system>S<user>U");
}

// With no date in the options the renderer takes the current one, so the test can check only that
// the month is one of the twelve English short names. A month name in another language would fail.
TEST(ChatTemplate, DefaultDateIsTodayInEnglish)
{
    const auto t = ChatTemplate::fromString("{{ strftime_now('%b') }}");
    const std::string month = t.render({});
    static const std::set<std::string> months { "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep",
        "Oct", "Nov", "Dec" };
    EXPECT_TRUE(months.count(month)) << month;
    RenderOptions bad;
    // February 2026 has 28 days. A date that does not exist must be refused, not carried over into
    // March.
    bad.date = orisona::CalendarDate { 2026, 2, 30 };
    EXPECT_THROW((void)t.render({}, bad), TemplateError);
}

TEST(ChatTemplate, ReadsTokenizerConfigForms)
{
    // Special tokens as objects, a list of named templates, and a number too large for a double-free
    // integer parser (real files carry model_max_length = 1e30 written out).
    const auto t = ChatTemplate::fromTokenizerConfigJson(
        R"({"model_max_length": 1000000000000000019884624838656,
            "bos_token": {"__type": "AddedToken", "content": "<B>"}, "eos_token": "<E>",
            "chat_template": [{"name": "tool_use", "template": "tools"},
                              {"name": "default", "template": "{{ bos_token }}{{ eos_token }}"}]})");
    // Of several named templates the one called "default" is used, though it comes second in the
    // list. The beginning token is read from the object's "content" and the end token from a plain
    // string.
    EXPECT_EQ(t.render({}), "<B><E>");
    EXPECT_EQ(t.bosToken(), "<B>");

    // In order: JSON that ends early, a root that is not an object, no template at all, a template
    // of the wrong type, a list without a "default", a template with a syntax error, and a string
    // that is never closed. All must surface as TemplateError, so a caller needs to handle just
    // one type for a bad configuration.
    for (const std::string& bad : { std::string("{"), std::string("[]"), std::string("{\"bos_token\": \"x\"}"),
             std::string(R"({"chat_template": 5})"),
             std::string(R"({"chat_template": [{"name": "other", "template": "x"}]})"),
             std::string(R"({"chat_template": "{% if %}"})"),
             std::string(R"({"chat_template": "x", "eos_token": "tru)") })
        EXPECT_THROW((void)ChatTemplate::fromTokenizerConfigJson(bad), TemplateError) << bad;
    // A file that cannot be read is reported with the same exception type as one with bad
    // contents.
    EXPECT_THROW(
        (void)ChatTemplate::fromTokenizerConfig("/nonexistent/tokenizer_config.json"), TemplateError);
}

} // namespace
