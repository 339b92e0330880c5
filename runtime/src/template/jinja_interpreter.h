#pragma once
// The evaluator's own parts: the interpreter that walks a parsed template and keeps its
// budget, the arguments of a call, and the value helpers its operators, methods and filters
// share. Only the template/ sources include it.
#include "template/jinja_internal.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orisona::jinja {

struct CallArgs {
    std::vector<Value> args;
    std::vector<std::pair<std::string, Value>> kwargs;
    std::size_t offset = 0;

    const Value* keyword(std::string_view name) const
    {
        for (const auto& [k, v] : kwargs)
            if (k == name)
                return &v;
        return nullptr;
    }
    // Positional argument `index`, else keyword `name`, else `fallback`.
    Value get(std::size_t index, std::string_view name, Value fallback = {}) const
    {
        if (index < args.size())
            return args[index];
        if (const Value* v = keyword(name))
            return *v;
        return fallback;
    }
};

using Type = Template::Node::Type;
using Node = Template::Node;

enum class Flow { Normal, Break, Continue };

// ---- values (jinja_operators.cpp) ----

std::string typeName(const Value& v);
double asDouble(const Value& v);
std::int64_t asInt(const Value& v);
// Thrown by equal() when comparing would take more than the work left to the render.
struct WorkExceeded { };

// Python's ==. `work` counts the values visited (a string as one per 64 bytes compared); past
// `cap` it throws WorkExceeded: lists sharing their items can be enormous to walk.
bool equal(const Value& a, const Value& b, std::size_t& work, std::size_t cap);
// Code points of a UTF-8 string, as Python sees a str.
std::vector<std::string> characters(const std::string& s);
std::size_t pyLength(const Value& v);
// Python's str.lower()/upper() for the scripts of the app's languages: ASCII, Latin-1,
// Latin Extended-A (with Turkish İ and ı), Greek and Cyrillic. Other characters are kept.
void appendCase(std::string& out, char32_t c, bool upper);
std::string changeCase(const std::string& s, bool upper);
std::string asciiLower(const std::string& s);
std::string asciiUpper(const std::string& s);
// Python's str.isalpha for the same scripts (enough for capitalize() and title()).
bool isCased(char32_t c);
// Strips characters: Python's whitespace when `chars` is undefined/none, else those code points.
std::string stripChars(const std::string& s, const Value& chars, bool left, bool right);

// ---- the interpreter ----

struct Interpreter;

// One call of a filter.
struct FilterCall {
    Interpreter& in;
    const std::string& name;
    Value& v;
    CallArgs& a;
    std::size_t offset;

    // The value as a string (str() of anything but undefined), for the string filters.
    const std::string& needString(const char* what);
};
using FilterFn = Value (*)(FilterCall&);
const std::map<std::string, FilterFn, std::less<>>& filterTable();

struct Interpreter {
    using Scope = std::map<std::string, Value, std::less<>>;

    std::string_view source;
    const TemplateLimits& limits;
    std::string* out = nullptr;
    std::vector<Scope> scopes;
    // Index of the innermost scope a macro call may see besides the globals (scopes[0]).
    std::size_t base = 1;
    std::size_t iterations = 0;
    std::size_t steps = 0;
    std::size_t stringBytes = 0;
    int depth = 0;

    Interpreter(std::string_view src, const TemplateLimits& l)
        : source(src)
        , limits(l)
    {
    }

    [[noreturn]] void fail(std::size_t offset, const std::string& message) const
    {
        const auto [line, column] = lineColumn(source, offset);
        throw TemplateError("chat template error at line " + std::to_string(line) + ", column "
                + std::to_string(column) + ": " + message,
            line, column);
    }

    struct DepthGuard {
        Interpreter& in;
        DepthGuard(Interpreter& i, std::size_t offset)
            : in(i)
        {
            if (++in.depth > in.limits.maxDepth)
                in.fail(offset,
                    "nesting deeper than " + std::to_string(in.limits.maxDepth)
                        + " levels (depth limit; runaway recursion?)");
        }
        ~DepthGuard() { --in.depth; }
    };

    // ---- the render's budget: one pool of each kind of work for the whole render ----

    // Every statement and expression evaluated, every value compared.
    void step(std::size_t offset, std::size_t n = 1)
    {
        steps += n;
        if (steps > limits.maxSteps)
            fail(offset, "more than " + std::to_string(limits.maxSteps) + " evaluation steps (step limit)");
    }

    // The output, and any one value's text.
    void checkSize(std::size_t size, std::size_t offset) const
    {
        if (size > limits.maxOutputBytes)
            fail(offset,
                "output larger than " + std::to_string(limits.maxOutputBytes) + " bytes (output limit)");
    }

    // String bytes built, copied or scanned: each value stays under the output limit, so without
    // this a loop could upper-case or copy a large string for hours.
    void touch(std::size_t bytes, std::size_t offset)
    {
        stringBytes += bytes;
        if (stringBytes > limits.maxStringBytes)
            fail(offset,
                "more than " + std::to_string(limits.maxStringBytes)
                    + " bytes of strings built, copied or scanned (string limit)");
    }

    // A new string of `bytes`.
    void spend(std::size_t bytes, std::size_t offset)
    {
        checkSize(bytes, offset);
        touch(bytes, offset);
    }

    // Copying n list items counts as n loop iterations.
    void countIterations(std::size_t n, std::size_t offset)
    {
        iterations += n;
        if (iterations > limits.maxLoopIterations)
            fail(offset,
                "more than " + std::to_string(limits.maxLoopIterations)
                    + " loop iterations (iteration limit)");
    }

    // Copying list items: their count, and the strings among them (copied with them).
    void countCopy(const Array& items, std::size_t offset)
    {
        countIterations(items.size(), offset);
        std::size_t bytes = 0;
        for (const Value& x : items)
            bytes += x.string.size();
        touch(bytes, offset);
    }

    bool same(const Value& a, const Value& b, std::size_t offset)
    {
        std::size_t work = 0;
        const std::size_t left = limits.maxSteps - std::min(steps, limits.maxSteps);
        try {
            const bool r = equal(a, b, work, left);
            step(offset, work);
            return r;
        } catch (const WorkExceeded&) {
            step(offset, left + 1);
            return false;
        }
    }

    // A value's text (str()), bounded by the output limit.
    std::string text(const Value& v, std::size_t offset)
    {
        if (v.kind == Value::Kind::String)
            return v.string;
        try {
            return toString(v, limits.maxOutputBytes);
        } catch (const TemplateError& e) {
            fail(offset, e.what());
        }
    }

    void emit(std::string_view text, std::size_t offset)
    {
        checkSize(out->size() + text.size(), offset);
        out->append(text);
    }

    void countIteration(std::size_t offset) { countIterations(1, offset); }

    // Innermost scope first, down to the current macro's own scope; then the template's top
    // level and the globals.
    Value lookup(std::string_view name) const
    {
        for (std::size_t i = scopes.size(); i-- > base;)
            if (auto it = scopes[i].find(name); it != scopes[i].end())
                return it->second;
        for (std::size_t i = std::min<std::size_t>(base, 2); i-- > 0;)
            if (auto it = scopes[i].find(name); it != scopes[i].end())
                return it->second;
        return {};
    }

    void assign(const std::string& name, Value v) { scopes.back()[name] = std::move(v); }

    // ---- statements (jinja_interpreter.cpp) ----

    Flow exec(const Node& n);
    std::string capture(const Node& body);
    void unpack(const Node& n, const std::vector<std::string>& names, const Value& v);
    // The items a for loop visits: list items, dict keys, string characters.
    std::vector<Value> iterate(const Value& v, std::size_t offset);
    Flow execFor(const Node& n);
    void bindTargets(const Node& n, const Value& item);
    Value makeMacro(const Node& n);

    // ---- expressions (jinja_interpreter.cpp) ----

    // Every string an expression yields is a copy (or a new string): it counts as bytes touched.
    Value eval(const Node& n);
    Value evalNode(const Node& n);
    CallArgs evalArgs(const Node& n, std::size_t firstKid);
    Value filterNode(const Node& f, Value v);

    // ---- operators: attributes, subscripts, slices, binary operators (jinja_operators.cpp) ----

    Value attribute(const Value& obj, const std::string& name, std::size_t offset);
    Value subscript(const Value& obj, const Value& key, std::size_t offset);
    Value slice(const Node& n);
    Value binary(const std::string& op, const Value& l, const Value& r, std::size_t offset);

    // ---- methods of str, list and dict (jinja_methods.cpp) ----

    Value method(const Value& obj, const std::string& name);
    Value callMethod(const Value& self, const std::string& name, CallArgs& a);
    Value split(
        const std::string& s, const Value& sep, const Value& maxsplit, bool fromRight, std::size_t offset);

    // ---- filters (jinja_filters.cpp) ----

    Value filter(const std::string& name, Value v, CallArgs& a, std::size_t offset);

    // ---- tests (jinja_filters.cpp) ----

    bool test(const std::string& name, const Value& v, CallArgs& a, std::size_t offset);
};

} // namespace orisona::jinja
