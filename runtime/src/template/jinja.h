#pragma once
// A Jinja interpreter for model chat templates: the language subset those templates use,
// with Python's semantics for values (str() of None is "None", list concatenation with +,
// negative indices, slices with steps), and the filters, tests and string methods Hugging Face's
// renderer offers them. Parsing builds a tree once; rendering walks it with hard limits.
#include "orisona/chattemplate.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orisona::jinja {

struct Value;
using Array = std::vector<Value>;
// Insertion-ordered, as Python dicts are.
using Object = std::vector<std::pair<std::string, Value>>;
struct Interpreter;
struct CallArgs;
using Function = std::function<Value(Interpreter&, CallArgs&)>;

struct Value {
    enum class Kind { Undefined, None, Bool, Int, Float, String, Array, Object, Function };
    Kind kind = Kind::Undefined;
    bool boolean = false;
    std::int64_t integer = 0;
    double number = 0;
    std::string string;
    std::shared_ptr<Array> array;
    std::shared_ptr<Object> object;
    std::shared_ptr<const Function> function;
    bool isNamespace = false; // objects made by namespace(): the only ones `set x.y` may change
    std::uint32_t nesting = 0; // levels of lists and dicts inside this value (0 for scalars)

    static Value none() { return withKind(Kind::None); }
    static Value from(bool b)
    {
        Value v = withKind(Kind::Bool);
        v.boolean = b;
        return v;
    }
    static Value from(std::int64_t i)
    {
        Value v = withKind(Kind::Int);
        v.integer = i;
        return v;
    }
    static Value from(int i) { return from(std::int64_t(i)); }
    static Value from(double d)
    {
        Value v = withKind(Kind::Float);
        v.number = d;
        return v;
    }
    static Value from(std::string s)
    {
        Value v = withKind(Kind::String);
        v.string = std::move(s);
        return v;
    }
    static Value from(const char* s) { return from(std::string(s)); }
    static Value from(Array a)
    {
        Value v = withKind(Kind::Array);
        for (const Value& x : a)
            v.nesting = std::max(v.nesting, x.nesting + 1);
        v.array = std::make_shared<Array>(std::move(a));
        return v;
    }
    static Value from(Object o)
    {
        Value v = withKind(Kind::Object);
        for (const auto& kv : o)
            v.nesting = std::max(v.nesting, kv.second.nesting + 1);
        v.object = std::make_shared<Object>(std::move(o));
        return v;
    }
    static Value from(Function f)
    {
        Value v = withKind(Kind::Function);
        v.function = std::make_shared<const Function>(std::move(f));
        return v;
    }
    static Value withKind(Kind k)
    {
        Value v;
        v.kind = k;
        return v;
    }

    bool isUndefined() const { return kind == Kind::Undefined; }
    bool isNone() const { return kind == Kind::None; }
    bool isString() const { return kind == Kind::String; }
    bool isNumber() const { return kind == Kind::Int || kind == Kind::Float || kind == Kind::Bool; }
    // Python's truth value.
    bool truthy() const;
    // Member of an object by key, or nullptr.
    const Value* member(std::string_view key) const;
};

// Parses JSON into a Value (objects keep their key order). Throws TemplateError.
Value fromJson(std::string_view json);

// Python's str() of a value (Undefined gives ""). Lists and dicts whose text would pass `limit`
// bytes throw TemplateError naming the limit.
std::string toString(const Value& v, std::size_t limit = SIZE_MAX);
// JSON text as transformers' tojson filter writes it (ensure_ascii off); indent < 0: one line.
// Throws TemplateError when the text would pass `limit` bytes.
std::string toJson(const Value& v, int indent, std::size_t limit = SIZE_MAX);

class Template {
public:
    // Throws TemplateError with the line and column of a syntax error.
    explicit Template(std::string_view source);
    ~Template();
    Template(Template&&) noexcept;

    // Renders with `globals` as the outermost variables.
    std::string render(const Object& globals, const TemplateLimits& limits) const;

    struct Node;

private:
    std::unique_ptr<Node> m_root;
    std::string m_source;
};

} // namespace orisona::jinja
