// The tree-walking evaluator with its built-in filters, tests, methods and globals.
#include "template/jinja_internal.h"

#include "tokenizer/utf8.h"

#include <algorithm>
#include <cmath>
#include <map>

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

namespace {

using Type = Template::Node::Type;
using Node = Template::Node;

enum class Flow { Normal, Break, Continue };

std::string typeName(const Value& v)
{
    switch (v.kind) {
    case Value::Kind::Undefined:
        return "undefined";
    case Value::Kind::None:
        return "NoneType";
    case Value::Kind::Bool:
        return "bool";
    case Value::Kind::Int:
        return "int";
    case Value::Kind::Float:
        return "float";
    case Value::Kind::String:
        return "str";
    case Value::Kind::Array:
        return "list";
    case Value::Kind::Object:
        return v.isNamespace ? "Namespace" : "dict";
    case Value::Kind::Function:
        return "function";
    }
    return "value";
}

double asDouble(const Value& v)
{
    return v.kind == Value::Kind::Float ? v.number
        : v.kind == Value::Kind::Bool   ? double(v.boolean)
                                        : double(v.integer);
}
std::int64_t asInt(const Value& v)
{
    return v.kind == Value::Kind::Bool ? v.boolean : v.integer;
}

bool equal(const Value& a, const Value& b)
{
    if (a.isNumber() && b.isNumber()) {
        if (a.kind == Value::Kind::Float || b.kind == Value::Kind::Float)
            return asDouble(a) == asDouble(b);
        return asInt(a) == asInt(b);
    }
    if (a.kind != b.kind)
        return false;
    switch (a.kind) {
    case Value::Kind::Undefined:
    case Value::Kind::None:
        return true;
    case Value::Kind::String:
        return a.string == b.string;
    case Value::Kind::Array:
        if (a.array->size() != b.array->size())
            return false;
        for (std::size_t i = 0; i < a.array->size(); ++i)
            if (!equal((*a.array)[i], (*b.array)[i]))
                return false;
        return true;
    case Value::Kind::Object:
        if (a.object == b.object)
            return true;
        if (a.object->size() != b.object->size())
            return false;
        for (const auto& [k, v] : *a.object) {
            const Value* o = b.member(k);
            if (!o || !equal(v, *o))
                return false;
        }
        return true;
    case Value::Kind::Function:
        return a.function == b.function;
    default:
        return false;
    }
}

// Code points of a UTF-8 string, as Python sees a str.
std::vector<std::string> characters(const std::string& s)
{
    std::vector<std::string> out;
    std::size_t pos = 0;
    while (pos < s.size()) {
        const std::size_t start = pos;
        utf8::next(s, pos);
        out.push_back(s.substr(start, pos - start));
    }
    return out;
}

std::size_t pyLength(const Value& v)
{
    switch (v.kind) {
    case Value::Kind::String: {
        std::size_t n = 0;
        for (unsigned char c : v.string)
            n += (c & 0xC0) != 0x80;
        return n;
    }
    case Value::Kind::Array:
        return v.array->size();
    case Value::Kind::Object:
        return v.object->size();
    default:
        return 0;
    }
}

// Python's str.lower()/upper() for the scripts of the app's languages: ASCII, Latin-1,
// Latin Extended-A (with Turkish İ and ı), Greek and Cyrillic. Other characters are kept.
void appendCase(std::string& out, char32_t c, bool upper)
{
    auto put = [&](char32_t x) { utf8::append(out, x); };
    if (upper) {
        if ((c >= 'a' && c <= 'z') || (c >= 0xE0 && c <= 0xFE && c != 0xF7)
            || (c >= 0x3B1 && c <= 0x3C9 && c != 0x3C2) || (c >= 0x430 && c <= 0x44F))
            return put(c - 0x20);
        if (c == 0xDF)
            return out.append("SS"), void();
        if (c == 0xFF)
            return put(0x178);
        if (c == 0x131)
            return put('I');
        if (c == 0x17F)
            return put('S');
        if (c == 0x3C2)
            return put(0x3A3);
        if (c >= 0x450 && c <= 0x45F)
            return put(c - 0x50);
        if (c >= 0x100 && c <= 0x17F && c != 0x130 && c != 0x138 && c != 0x149) {
            const bool oddPairs = (c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E);
            if (oddPairs ? (c % 2 == 0) : (c % 2 == 1))
                return put(c - 1);
        }
        return put(c);
    }
    if ((c >= 'A' && c <= 'Z') || (c >= 0xC0 && c <= 0xDE && c != 0xD7)
        || (c >= 0x391 && c <= 0x3A9 && c != 0x3A2) || (c >= 0x410 && c <= 0x42F))
        return put(c + 0x20);
    if (c == 0x130)
        return out.append("i\xCC\x87"), void(); // i and a combining dot above
    if (c == 0x178)
        return put(0xFF);
    if (c >= 0x400 && c <= 0x40F)
        return put(c + 0x50);
    if (c >= 0x100 && c <= 0x17F && c != 0x131 && c != 0x138 && c != 0x149 && c != 0x17F) {
        const bool oddPairs = (c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E);
        if (oddPairs ? (c % 2 == 1) : (c % 2 == 0))
            return put(c + 1);
    }
    put(c);
}

std::string changeCase(const std::string& s, bool upper)
{
    std::string out;
    out.reserve(s.size());
    std::size_t pos = 0;
    while (pos < s.size())
        appendCase(out, utf8::next(s, pos), upper);
    return out;
}

std::string asciiLower(const std::string& s)
{
    return changeCase(s, false);
}
std::string asciiUpper(const std::string& s)
{
    return changeCase(s, true);
}

// Python's str.isalpha for the same scripts (enough for capitalize() and title()).
bool isCased(char32_t c)
{
    std::string a, b;
    appendCase(a, c, true);
    appendCase(b, c, false);
    return a != b;
}

// Strips characters: Python's whitespace when `chars` is undefined/none, else those code points.
std::string stripChars(const std::string& s, const Value& chars, bool left, bool right)
{
    if (chars.isUndefined() || chars.isNone()) {
        std::size_t b = left ? pySpacePrefix(s) : 0;
        std::size_t e = s.size();
        if (right && b < e)
            e -= pySpaceSuffix(std::string_view(s).substr(b));
        return s.substr(b, e - b);
    }
    const auto set = characters(chars.string);
    auto in = [&](const std::string& c) { return std::find(set.begin(), set.end(), c) != set.end(); };
    const auto cs = characters(s);
    std::size_t b = 0, e = cs.size();
    while (left && b < e && in(cs[b]))
        ++b;
    while (right && e > b && in(cs[e - 1]))
        --e;
    std::string out;
    for (std::size_t i = b; i < e; ++i)
        out += cs[i];
    return out;
}

const char* const kMonths[] = { "January", "February", "March", "April", "May", "June", "July", "August",
    "September", "October", "November", "December" };
const char* const kWeekdays[]
    = { "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday", "Sunday" };

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d)
{
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = unsigned(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + std::int64_t(doe) - 719468;
}

} // namespace

// strftime with English names (the C library's would follow the process locale).
std::string formatDate(std::string_view format, const CalendarDate& date, int hour, int minute, int second)
{
    const std::int64_t days = daysFromCivil(date.year, unsigned(date.month), unsigned(date.day));
    const int weekday = int(((days % 7) + 7 + 3) % 7); // 1970-01-01 was a Thursday (3, Monday = 0)
    const int yday = int(days - daysFromCivil(date.year, 1, 1)) + 1;
    auto two = [](int v) {
        char b[8];
        std::snprintf(b, sizeof b, "%02d", v);
        return std::string(b);
    };
    std::string out;
    for (std::size_t i = 0; i < format.size(); ++i) {
        if (format[i] != '%' || i + 1 >= format.size()) {
            out.push_back(format[i]);
            continue;
        }
        char c = format[++i];
        bool noPad = false;
        if (c == '-' && i + 1 < format.size()) {
            noPad = true;
            c = format[++i];
        }
        auto num = [&](int v) { return noPad ? std::to_string(v) : two(v); };
        switch (c) {
        case 'd':
            out += num(date.day);
            break;
        case 'e':
            out += (date.day < 10 ? " " : "") + std::to_string(date.day);
            break;
        case 'm':
            out += num(date.month);
            break;
        case 'Y':
            out += std::to_string(date.year);
            break;
        case 'y':
            out += two(date.year % 100);
            break;
        case 'b':
        case 'h':
            out += std::string(kMonths[date.month - 1]).substr(0, 3);
            break;
        case 'B':
            out += kMonths[date.month - 1];
            break;
        case 'a':
            out += std::string(kWeekdays[weekday]).substr(0, 3);
            break;
        case 'A':
            out += kWeekdays[weekday];
            break;
        case 'w':
            out += std::to_string((weekday + 1) % 7);
            break;
        case 'u':
            out += std::to_string(weekday + 1);
            break;
        case 'j': {
            char b[8];
            std::snprintf(b, sizeof b, noPad ? "%d" : "%03d", yday);
            out += b;
            break;
        }
        case 'H':
            out += num(hour);
            break;
        case 'I':
            out += num(hour % 12 == 0 ? 12 : hour % 12);
            break;
        case 'M':
            out += num(minute);
            break;
        case 'S':
            out += num(second);
            break;
        case 'p':
            out += hour < 12 ? "AM" : "PM";
            break;
        case 'F':
            out += std::to_string(date.year) + "-" + two(date.month) + "-" + two(date.day);
            break;
        case '%':
            out.push_back('%');
            break;
        default:
            out.push_back('%');
            out.push_back(c);
        }
    }
    return out;
}

struct Interpreter {
    using Scope = std::map<std::string, Value, std::less<>>;

    std::string_view source;
    const TemplateLimits& limits;
    std::string* out = nullptr;
    std::vector<Scope> scopes;
    // Index of the innermost scope a macro call may see besides the globals (scopes[0]).
    std::size_t base = 1;
    std::size_t iterations = 0;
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
                        + " levels (runaway recursion?)");
        }
        ~DepthGuard() { --in.depth; }
    };

    void checkSize(std::size_t size, std::size_t offset) const
    {
        if (size > limits.maxOutputBytes)
            fail(offset, "output larger than " + std::to_string(limits.maxOutputBytes) + " bytes");
    }

    // Text the render builds along the way (concatenations, joins, captured blocks) counts
    // against a budget of 16 times the output limit, so that a loop rebuilding large strings
    // cannot exhaust memory or time while each value stays under the limit.
    std::size_t built = 0;
    void spend(std::size_t bytes, std::size_t offset)
    {
        checkSize(bytes, offset);
        built += bytes;
        if (built > limits.maxOutputBytes * 16)
            fail(offset,
                "the template builds more than " + std::to_string(limits.maxOutputBytes * 16)
                    + " bytes of text");
    }

    // Copying n list items counts as n loop iterations.
    void countIterations(std::size_t n, std::size_t offset)
    {
        iterations += n;
        if (iterations > limits.maxLoopIterations)
            fail(offset, "more than " + std::to_string(limits.maxLoopIterations) + " loop iterations");
    }

    void emit(std::string_view text, std::size_t offset)
    {
        checkSize(out->size() + text.size(), offset);
        out->append(text);
    }

    void countIteration(std::size_t offset)
    {
        if (++iterations > limits.maxLoopIterations)
            fail(offset, "more than " + std::to_string(limits.maxLoopIterations) + " loop iterations");
    }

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

    // ---- statements ----

    Flow exec(const Node& n)
    {
        switch (n.type) {
        case Type::Body:
            for (const auto& k : n.kids) {
                const Flow f = exec(*k);
                if (f != Flow::Normal)
                    return f;
            }
            return Flow::Normal;
        case Type::Text:
            emit(n.name, n.offset);
            return Flow::Normal;
        case Type::Output: {
            const Value v = eval(*n.kids[0]);
            if (v.kind == Value::Kind::String)
                emit(v.string, n.offset);
            else
                emit(toString(v), n.offset);
            return Flow::Normal;
        }
        case Type::If: {
            const std::size_t count = n.kids.size();
            for (std::size_t i = 0; i + 1 < count; i += 2)
                if (eval(*n.kids[i]).truthy())
                    return exec(*n.kids[i + 1]);
            if (count % 2 == 1)
                return exec(*n.kids[count - 1]);
            return Flow::Normal;
        }
        case Type::For:
            return execFor(n);
        case Type::Set: {
            Value v = eval(*n.kids[0]);
            // Lists built around themselves in a loop would nest without end (and take the
            // process down when freed or printed recursively).
            if (v.nesting > std::uint32_t(limits.maxDepth))
                fail(n.offset, "a value nested deeper than " + std::to_string(limits.maxDepth) + " levels");
            if (!n.attr.empty()) {
                Value target = lookup(n.names[0]);
                if (target.kind != Value::Kind::Object || !target.isNamespace)
                    fail(n.offset,
                        "cannot set attribute '" + n.attr + "' of '" + n.names[0]
                            + "', which is not a namespace()");
                for (auto& [k, old] : *target.object)
                    if (k == n.attr) {
                        old = std::move(v);
                        return Flow::Normal;
                    }
                target.object->emplace_back(n.attr, std::move(v));
                return Flow::Normal;
            }
            if (n.names.size() == 1) {
                assign(n.names[0], std::move(v));
                return Flow::Normal;
            }
            unpack(n, n.names, v);
            return Flow::Normal;
        }
        case Type::SetBlock: {
            Value v = Value::from(capture(*n.kids[0]));
            for (std::size_t i = 1; i < n.kids.size(); ++i)
                v = filterNode(*n.kids[i], std::move(v));
            assign(n.names[0], std::move(v));
            return Flow::Normal;
        }
        case Type::Macro:
            assign(n.name, makeMacro(n));
            return Flow::Normal;
        case Type::FilterBlock: {
            Value v = Value::from(capture(*n.kids[0]));
            for (std::size_t i = 1; i < n.kids.size(); ++i)
                v = filterNode(*n.kids[i], std::move(v));
            emit(toString(v), n.offset);
            return Flow::Normal;
        }
        case Type::Break:
            return Flow::Break;
        case Type::Continue:
            return Flow::Continue;
        default:
            emit(toString(eval(n)), n.offset);
            return Flow::Normal;
        }
    }

    std::string capture(const Node& body)
    {
        std::string buffer;
        std::string* saved = out;
        out = &buffer;
        try {
            exec(body);
        } catch (...) {
            out = saved;
            throw;
        }
        out = saved;
        spend(buffer.size(), body.offset);
        return buffer;
    }

    void unpack(const Node& n, const std::vector<std::string>& names, const Value& v)
    {
        const std::vector<Value> items = iterate(v, n.offset);
        if (items.size() != names.size())
            fail(n.offset,
                "cannot unpack " + std::to_string(items.size()) + " values into "
                    + std::to_string(names.size()) + " names");
        for (std::size_t i = 0; i < names.size(); ++i)
            assign(names[i], items[i]);
    }

    // The items a for loop visits: list items, dict keys, string characters.
    std::vector<Value> iterate(const Value& v, std::size_t offset)
    {
        std::vector<Value> items;
        switch (v.kind) {
        case Value::Kind::Undefined:
            break;
        case Value::Kind::Array:
            items = *v.array;
            break;
        case Value::Kind::Object:
            for (const auto& [k, x] : *v.object)
                items.push_back(Value::from(k));
            break;
        case Value::Kind::String:
            for (auto& c : characters(v.string))
                items.push_back(Value::from(std::move(c)));
            break;
        default:
            fail(offset, "'" + typeName(v) + "' object is not iterable");
        }
        return items;
    }

    Flow execFor(const Node& n)
    {
        const Value seq = eval(*n.kids[0]);
        std::vector<Value> items = iterate(seq, n.offset);
        const Node* body = n.kids[1].get();
        const Node* elseBody = n.kids[2].get();
        const Node* filter = n.kids[3].get();
        scopes.emplace_back();
        struct Pop {
            Interpreter& in;
            ~Pop() { in.scopes.pop_back(); }
        } pop { *this };
        if (filter) {
            std::vector<Value> kept;
            for (const Value& item : items) {
                countIteration(n.offset);
                bindTargets(n, item);
                if (eval(*filter).truthy())
                    kept.push_back(item);
            }
            items = std::move(kept);
        }
        const std::size_t length = items.size();
        auto loop = std::make_shared<Object>();
        Value loopValue;
        loopValue.kind = Value::Kind::Object;
        loopValue.object = loop;
        for (std::size_t i = 0; i < length; ++i) {
            countIteration(n.offset);
            bindTargets(n, items[i]);
            auto cycle = [i](Interpreter& in, CallArgs& a) -> Value {
                if (a.args.empty())
                    in.fail(a.offset, "loop.cycle() needs at least one value");
                return a.args[i % a.args.size()];
            };
            *loop = Object {
                { "index", Value::from(std::int64_t(i + 1)) },
                { "index0", Value::from(std::int64_t(i)) },
                { "revindex", Value::from(std::int64_t(length - i)) },
                { "revindex0", Value::from(std::int64_t(length - i - 1)) },
                { "first", Value::from(i == 0) },
                { "last", Value::from(i + 1 == length) },
                { "length", Value::from(std::int64_t(length)) },
                { "depth", Value::from(1) },
                { "depth0", Value::from(0) },
                { "previtem", i > 0 ? items[i - 1] : Value {} },
                { "nextitem", i + 1 < length ? items[i + 1] : Value {} },
                { "cycle", Value::from(Function(cycle)) },
            };
            scopes.back()["loop"] = loopValue;
            const Flow f = exec(*body);
            if (f == Flow::Break)
                break;
        }
        if (length == 0 && elseBody) {
            scopes.back().erase("loop");
            exec(*elseBody);
        }
        return Flow::Normal;
    }

    void bindTargets(const Node& n, const Value& item)
    {
        if (n.names.size() == 1)
            assign(n.names[0], item);
        else
            unpack(n, n.names, item);
    }

    Value makeMacro(const Node& n)
    {
        const Node* def = &n;
        return Value::from(Function([def](Interpreter& in, CallArgs& a) -> Value {
            DepthGuard guard(in, def->offset);
            Scope scope;
            if (a.args.size() > def->names.size())
                in.fail(a.offset,
                    "macro '" + def->name + "' takes " + std::to_string(def->names.size()) + " arguments, "
                        + std::to_string(a.args.size()) + " given");
            for (std::size_t i = 0; i < def->names.size(); ++i) {
                const std::string& p = def->names[i];
                if (i < a.args.size()) {
                    scope[p] = a.args[i];
                } else if (const Value* kw = a.keyword(p)) {
                    scope[p] = *kw;
                } else {
                    scope[p] = Value {};
                    for (const auto& [name, expr] : def->kwargs)
                        if (name == p)
                            scope[p] = in.eval(*expr);
                }
            }
            const std::size_t savedBase = in.base;
            in.scopes.push_back(std::move(scope));
            in.base = in.scopes.size() - 1;
            std::string result;
            try {
                result = in.capture(*def->kids[0]);
            } catch (...) {
                in.scopes.pop_back();
                in.base = savedBase;
                throw;
            }
            in.scopes.pop_back();
            in.base = savedBase;
            return Value::from(std::move(result));
        }));
    }

    // ---- expressions ----

    Value eval(const Node& n)
    {
        DepthGuard guard(*this, n.offset);
        switch (n.type) {
        case Type::Literal:
            return n.literal;
        case Type::Name:
            return lookup(n.name);
        case Type::List:
        case Type::Tuple: {
            Array a;
            for (const auto& k : n.kids)
                a.push_back(eval(*k));
            return Value::from(std::move(a));
        }
        case Type::Dict: {
            Object o;
            for (std::size_t i = 0; i + 1 < n.kids.size(); i += 2) {
                const Value key = eval(*n.kids[i]);
                if (!key.isString())
                    fail(n.kids[i]->offset, "dictionary keys must be strings here");
                bool replaced = false;
                for (auto& [k, v] : o)
                    if (k == key.string) {
                        v = eval(*n.kids[i + 1]);
                        replaced = true;
                    }
                if (!replaced)
                    o.emplace_back(key.string, eval(*n.kids[i + 1]));
            }
            return Value::from(std::move(o));
        }
        case Type::Attr:
            return attribute(eval(*n.kids[0]), n.name, n.offset);
        case Type::Index:
            return subscript(eval(*n.kids[0]), eval(*n.kids[1]), n.offset);
        case Type::Slice:
            return slice(n);
        case Type::Call: {
            const Value fn = eval(*n.kids[0]);
            CallArgs args = evalArgs(n, 1);
            if (fn.kind != Value::Kind::Function) {
                const std::string what = n.kids[0]->type == Type::Name ? "'" + n.kids[0]->name + "'"
                    : n.kids[0]->type == Type::Attr                    ? "'" + n.kids[0]->name + "'"
                                                                       : "this value";
                fail(n.offset, what + (fn.isUndefined() ? " is undefined" : " is not callable"));
            }
            return (*fn.function)(*this, args);
        }
        case Type::Filter:
            return filterNode(n, eval(*n.kids[0]));
        case Type::Test: {
            const Value v = eval(*n.kids[0]);
            CallArgs args = evalArgs(n, 1);
            const bool r = test(n.name, v, args, n.offset);
            return Value::from(n.flag ? !r : r);
        }
        case Type::Unary: {
            const Value v = eval(*n.kids[0]);
            if (!v.isNumber())
                fail(n.offset, "bad operand type for unary " + n.name + ": '" + typeName(v) + "'");
            if (n.name == "+")
                return v;
            return v.kind == Value::Kind::Float ? Value::from(-v.number) : Value::from(-asInt(v));
        }
        case Type::Not:
            return Value::from(!eval(*n.kids[0]).truthy());
        case Type::And: {
            Value l = eval(*n.kids[0]);
            return l.truthy() ? eval(*n.kids[1]) : l;
        }
        case Type::Or: {
            Value l = eval(*n.kids[0]);
            return l.truthy() ? l : eval(*n.kids[1]);
        }
        case Type::Cond:
            if (eval(*n.kids[1]).truthy())
                return eval(*n.kids[0]);
            return n.kids[2] ? eval(*n.kids[2]) : Value {};
        case Type::Binary:
            return binary(n.name, eval(*n.kids[0]), eval(*n.kids[1]), n.offset);
        default:
            fail(n.offset, "statement used as an expression");
        }
    }

    CallArgs evalArgs(const Node& n, std::size_t firstKid)
    {
        CallArgs a;
        a.offset = n.offset;
        for (std::size_t i = firstKid; i < n.kids.size(); ++i)
            a.args.push_back(eval(*n.kids[i]));
        for (const auto& [k, e] : n.kwargs)
            a.kwargs.emplace_back(k, eval(*e));
        return a;
    }

    Value filterNode(const Node& f, Value v)
    {
        CallArgs args = evalArgs(f, 1);
        return filter(f.name, std::move(v), args, f.offset);
    }

    Value attribute(const Value& obj, const std::string& name, std::size_t offset)
    {
        if (obj.isUndefined())
            fail(offset, "cannot read '" + name + "' of an undefined value");
        if (obj.kind == Value::Kind::Object) {
            if (!obj.isNamespace && (name == "items" || name == "keys" || name == "values" || name == "get"))
                return method(obj, name);
            if (const Value* v = obj.member(name))
                return *v;
            return {};
        }
        if (obj.kind == Value::Kind::String || obj.kind == Value::Kind::Array)
            return method(obj, name);
        return {};
    }

    Value subscript(const Value& obj, const Value& key, std::size_t offset)
    {
        if (obj.isUndefined())
            fail(offset, "cannot subscript an undefined value");
        if (obj.kind == Value::Kind::Object) {
            if (!key.isString())
                return {};
            if (const Value* v = obj.member(key.string))
                return *v;
            return {};
        }
        if (obj.kind == Value::Kind::Array || obj.kind == Value::Kind::String) {
            if (key.isString())
                return attribute(obj, key.string, offset);
            if (key.kind != Value::Kind::Int && key.kind != Value::Kind::Bool)
                fail(offset, "indices must be integers, not " + typeName(key));
            if (obj.kind == Value::Kind::Array) {
                std::int64_t i = asInt(key);
                const auto size = std::int64_t(obj.array->size());
                if (i < 0)
                    i += size;
                if (i < 0 || i >= size)
                    return {};
                return (*obj.array)[std::size_t(i)];
            }
            const auto chars = characters(obj.string);
            std::int64_t i = asInt(key);
            if (i < 0)
                i += std::int64_t(chars.size());
            if (i < 0 || i >= std::int64_t(chars.size()))
                return {};
            return Value::from(chars[std::size_t(i)]);
        }
        return {};
    }

    Value slice(const Node& n)
    {
        const Value obj = eval(*n.kids[0]);
        auto part = [&](int k) -> std::optional<std::int64_t> {
            if (!n.kids[std::size_t(k)])
                return std::nullopt;
            const Value v = eval(*n.kids[std::size_t(k)]);
            if (v.isNone())
                return std::nullopt;
            if (v.kind != Value::Kind::Int)
                fail(n.offset, "slice indices must be integers");
            return v.integer;
        };
        const auto start = part(1), stop = part(2), step = part(3);
        std::vector<Value> items;
        std::vector<std::string> chars;
        std::int64_t size;
        if (obj.kind == Value::Kind::Array) {
            size = std::int64_t(obj.array->size());
        } else if (obj.kind == Value::Kind::String) {
            chars = characters(obj.string);
            size = std::int64_t(chars.size());
        } else {
            fail(n.offset, "cannot slice a value of type '" + typeName(obj) + "'");
        }
        const std::int64_t st = step.value_or(1);
        if (st == 0)
            fail(n.offset, "slice step cannot be zero");
        // Python's slice.indices().
        auto clamp = [&](std::optional<std::int64_t> v, std::int64_t def) {
            if (!v)
                return def;
            std::int64_t x = *v;
            if (x < 0)
                x += size;
            if (st > 0)
                return std::clamp<std::int64_t>(x, 0, size);
            return std::clamp<std::int64_t>(x, -1, size - 1);
        };
        const std::int64_t b = clamp(start, st > 0 ? 0 : size - 1);
        const std::int64_t e = clamp(stop, st > 0 ? size : -1);
        Array outItems;
        std::string outString;
        for (std::int64_t i = b; st > 0 ? i < e : i > e; i += st) {
            if (obj.kind == Value::Kind::Array)
                outItems.push_back((*obj.array)[std::size_t(i)]);
            else
                outString += chars[std::size_t(i)];
        }
        if (obj.kind == Value::Kind::Array)
            return Value::from(std::move(outItems));
        return Value::from(std::move(outString));
    }

    Value binary(const std::string& op, const Value& l, const Value& r, std::size_t offset)
    {
        if (op == "==")
            return Value::from(equal(l, r));
        if (op == "!=")
            return Value::from(!equal(l, r));
        if (op == "in" || op == "notin") {
            bool found = false;
            if (r.kind == Value::Kind::String) {
                if (!l.isString())
                    fail(offset, "'in <string>' requires a string on the left, not " + typeName(l));
                found = r.string.find(l.string) != std::string::npos;
            } else if (r.kind == Value::Kind::Array) {
                for (const Value& x : *r.array)
                    if (equal(l, x)) {
                        found = true;
                        break;
                    }
            } else if (r.kind == Value::Kind::Object) {
                found = l.isString() && r.member(l.string) != nullptr;
            } else if (!r.isUndefined()) {
                fail(offset, "argument of type '" + typeName(r) + "' is not iterable");
            }
            return Value::from(op == "in" ? found : !found);
        }
        if (op == "<" || op == "<=" || op == ">" || op == ">=") {
            int c;
            if (l.isNumber() && r.isNumber()) {
                const double a = asDouble(l), b = asDouble(r);
                c = a < b ? -1 : a > b ? 1 : 0;
            } else if (l.isString() && r.isString()) {
                c = l.string.compare(r.string);
            } else {
                fail(offset,
                    "'" + op + "' not supported between '" + typeName(l) + "' and '" + typeName(r) + "'");
            }
            const bool res = op == "<" ? c < 0 : op == "<=" ? c <= 0 : op == ">" ? c > 0 : c >= 0;
            return Value::from(res);
        }
        if (op == "~") {
            std::string s = toString(l) + toString(r);
            spend(s.size(), offset);
            return Value::from(std::move(s));
        }
        if (op == "+") {
            if (l.isString() && r.isString()) {
                spend(l.string.size() + r.string.size(), offset);
                return Value::from(l.string + r.string);
            }
            if (l.kind == Value::Kind::Array && r.kind == Value::Kind::Array) {
                countIterations(l.array->size() + r.array->size(), offset);
                Array a = *l.array;
                a.insert(a.end(), r.array->begin(), r.array->end());
                return Value::from(std::move(a));
            }
        }
        if (op == "*") {
            const Value* text = l.isString() ? &l : r.isString() ? &r : nullptr;
            const Value* count = l.isString() ? &r : &l;
            if (text && (count->kind == Value::Kind::Int || count->kind == Value::Kind::Bool)) {
                const std::int64_t times = std::max<std::int64_t>(0, asInt(*count));
                if (times > 0 && text->string.size() > limits.maxOutputBytes / std::size_t(times))
                    fail(offset,
                        "string repetition larger than " + std::to_string(limits.maxOutputBytes) + " bytes");
                spend(text->string.size() * std::size_t(times), offset);
                std::string s;
                for (std::int64_t i = 0; i < times; ++i)
                    s += text->string;
                return Value::from(std::move(s));
            }
        }
        if (!l.isNumber() || !r.isNumber())
            fail(offset,
                "unsupported operand types for " + op + ": '" + typeName(l) + "' and '" + typeName(r) + "'");
        const bool integers = l.kind != Value::Kind::Float && r.kind != Value::Kind::Float;
        if (op == "/") {
            if (asDouble(r) == 0)
                fail(offset, "division by zero");
            return Value::from(asDouble(l) / asDouble(r));
        }
        if (integers) {
            const std::int64_t a = asInt(l), b = asInt(r);
            std::int64_t res = 0;
            if (op == "+") {
                if (__builtin_add_overflow(a, b, &res))
                    fail(offset, "integer overflow");
            } else if (op == "-") {
                if (__builtin_sub_overflow(a, b, &res))
                    fail(offset, "integer overflow");
            } else if (op == "*") {
                if (__builtin_mul_overflow(a, b, &res))
                    fail(offset, "integer overflow");
            } else if (op == "//" || op == "%") {
                if (b == 0)
                    fail(offset, "integer division or modulo by zero");
                std::int64_t q = a / b, m = a % b;
                if (m != 0 && ((m < 0) != (b < 0))) {
                    --q;
                    m += b;
                }
                res = op == "//" ? q : m;
            } else if (op == "**") {
                if (b < 0)
                    return Value::from(std::pow(double(a), double(b)));
                res = 1;
                for (std::int64_t i = 0; i < b; ++i)
                    if (__builtin_mul_overflow(res, a, &res))
                        fail(offset, "integer overflow");
            }
            return Value::from(res);
        }
        const double a = asDouble(l), b = asDouble(r);
        if (op == "+")
            return Value::from(a + b);
        if (op == "-")
            return Value::from(a - b);
        if (op == "*")
            return Value::from(a * b);
        if (op == "**")
            return Value::from(std::pow(a, b));
        if (b == 0)
            fail(offset, "float division or modulo by zero");
        if (op == "//")
            return Value::from(std::floor(a / b));
        double m = std::fmod(a, b);
        if (m != 0 && ((m < 0) != (b < 0)))
            m += b;
        return Value::from(m);
    }

    // ---- methods of str, list and dict ----

    Value method(const Value& obj, const std::string& name)
    {
        Value self = obj;
        auto bound
            = [self, name](Interpreter& in, CallArgs& a) -> Value { return in.callMethod(self, name, a); };
        return Value::from(Function(bound));
    }

    Value callMethod(const Value& self, const std::string& name, CallArgs& a)
    {
        if (self.kind == Value::Kind::String) {
            const std::string& s = self.string;
            if (name == "startswith" || name == "endswith") {
                const Value arg = a.get(0, "prefix");
                std::vector<std::string> options;
                if (arg.isString())
                    options.push_back(arg.string);
                else if (arg.kind == Value::Kind::Array)
                    for (const Value& x : *arg.array)
                        options.push_back(x.string);
                else
                    fail(a.offset, name + "() needs a string");
                for (const auto& o : options)
                    if (name == "startswith" ? std::string_view(s).starts_with(o)
                                             : std::string_view(s).ends_with(o))
                        return Value::from(true);
                return Value::from(false);
            }
            if (name == "strip" || name == "lstrip" || name == "rstrip")
                return Value::from(stripChars(s, a.get(0, "chars"), name != "rstrip", name != "lstrip"));
            if (name == "upper")
                return Value::from(asciiUpper(s));
            if (name == "lower")
                return Value::from(asciiLower(s));
            if (name == "title" || name == "capitalize")
                return filter(name, self, a, a.offset);
            if (name == "replace")
                return filter("replace", self, a, a.offset);
            if (name == "split" || name == "rsplit")
                return split(
                    s, a.get(0, "sep"), a.get(1, "maxsplit", Value::from(-1)), name == "rsplit", a.offset);
            if (name == "splitlines") {
                Array parts;
                std::size_t start = 0;
                for (std::size_t i = 0; i < s.size(); ++i)
                    if (s[i] == '\n') {
                        parts.push_back(
                            Value::from(s.substr(start, i - start - (i > start && s[i - 1] == '\r'))));
                        start = i + 1;
                    }
                if (start < s.size())
                    parts.push_back(Value::from(s.substr(start)));
                return Value::from(std::move(parts));
            }
            if (name == "find" || name == "rfind" || name == "count" || name == "index") {
                const Value sub = a.get(0, "sub");
                if (!sub.isString())
                    fail(a.offset, name + "() needs a string");
                if (name == "count") {
                    if (sub.string.empty())
                        return Value::from(std::int64_t(pyLength(self) + 1));
                    std::int64_t c = 0;
                    for (std::size_t p = s.find(sub.string); p != std::string::npos;
                         p = s.find(sub.string, p + sub.string.size()))
                        ++c;
                    return Value::from(c);
                }
                const std::size_t p = name == "rfind" ? s.rfind(sub.string) : s.find(sub.string);
                if (p == std::string::npos) {
                    if (name == "index")
                        fail(a.offset, "substring not found");
                    return Value::from(-1);
                }
                return Value::from(std::int64_t(pyLength(Value::from(s.substr(0, p)))));
            }
            if (name == "join") {
                CallArgs j;
                j.offset = a.offset;
                j.args.push_back(self);
                return filter("join", a.get(0, "iterable"), j, a.offset);
            }
            if (name == "isdigit" || name == "isalpha" || name == "isspace" || name == "isupper"
                || name == "islower" || name == "isalnum") {
                if (s.empty())
                    return Value::from(false);
                bool r = true, cased = false;
                for (unsigned char c : s) {
                    if (name == "isdigit")
                        r = r && c >= '0' && c <= '9';
                    else if (name == "isalpha")
                        r = r && std::isalpha(c);
                    else if (name == "isalnum")
                        r = r && std::isalnum(c);
                    else if (name == "isspace")
                        r = r && std::isspace(c);
                    else if (name == "isupper") {
                        r = r && !std::islower(c);
                        cased = cased || std::isupper(c);
                    } else {
                        r = r && !std::isupper(c);
                        cased = cased || std::islower(c);
                    }
                }
                return Value::from(
                    r && (name.starts_with("is") && (name == "isupper" || name == "islower") ? cased : true));
            }
        } else if (self.kind == Value::Kind::Object) {
            if (name == "items") {
                Array out;
                for (const auto& [k, v] : *self.object)
                    out.push_back(Value::from(Array { Value::from(k), v }));
                return Value::from(std::move(out));
            }
            if (name == "keys" || name == "values") {
                Array out;
                for (const auto& [k, v] : *self.object)
                    out.push_back(name == "keys" ? Value::from(k) : v);
                return Value::from(std::move(out));
            }
            if (name == "get") {
                const Value key = a.get(0, "key");
                if (key.isString())
                    if (const Value* v = self.member(key.string))
                        return *v;
                return a.get(1, "default", Value::none());
            }
        }
        fail(a.offset, "'" + typeName(self) + "' object has no method '" + name + "'");
    }

    Value split(
        const std::string& s, const Value& sep, const Value& maxsplit, bool fromRight, std::size_t offset)
    {
        std::int64_t limit = maxsplit.kind == Value::Kind::Int ? maxsplit.integer : -1;
        std::vector<std::string> parts;
        if (sep.isUndefined() || sep.isNone()) {
            // Runs of white space separate; leading and trailing white space is dropped.
            const auto chars = characters(s);
            std::string current;
            bool inWord = false;
            std::vector<std::string> words;
            for (const auto& c : chars) {
                const bool space = pySpacePrefix(c) == c.size();
                if (space) {
                    if (inWord)
                        words.push_back(current), current.clear();
                    inWord = false;
                } else {
                    current += c;
                    inWord = true;
                }
            }
            if (inWord)
                words.push_back(current);
            if (limit >= 0 && std::int64_t(words.size()) > limit + 1) {
                // Rebuild with the limit: rare in templates, done simply.
                std::vector<std::string> limited(words.begin(), words.begin() + limit);
                std::string rest;
                for (std::size_t i = std::size_t(limit); i < words.size(); ++i)
                    rest += (rest.empty() ? "" : " ") + words[i];
                limited.push_back(rest);
                words = std::move(limited);
            }
            parts = std::move(words);
        } else {
            if (!sep.isString())
                fail(offset, "split() separator must be a string");
            if (sep.string.empty())
                fail(offset, "empty separator");
            if (!fromRight) {
                std::size_t start = 0;
                while (true) {
                    const std::size_t p = limit == 0 ? std::string::npos : s.find(sep.string, start);
                    if (p == std::string::npos) {
                        parts.push_back(s.substr(start));
                        break;
                    }
                    parts.push_back(s.substr(start, p - start));
                    start = p + sep.string.size();
                    if (limit > 0)
                        --limit;
                }
            } else {
                std::size_t end = s.size();
                while (true) {
                    const std::size_t p = limit == 0 || end < sep.string.size()
                        ? std::string::npos
                        : s.rfind(sep.string, end - sep.string.size());
                    if (p == std::string::npos) {
                        parts.insert(parts.begin(), s.substr(0, end));
                        break;
                    }
                    parts.insert(parts.begin(), s.substr(p + sep.string.size(), end - p - sep.string.size()));
                    end = p;
                    if (limit > 0)
                        --limit;
                }
            }
        }
        Array out;
        for (auto& p : parts)
            out.push_back(Value::from(std::move(p)));
        return Value::from(std::move(out));
    }

    // ---- filters ----

    Value filter(const std::string& name, Value v, CallArgs& a, std::size_t offset)
    {
        auto needString = [&](const char* what) -> const std::string& {
            if (!v.isString()) {
                if (v.isUndefined())
                    fail(offset, std::string(what) + " of an undefined value");
                v = Value::from(toString(v));
            }
            return v.string;
        };
        if (name == "trim")
            return Value::from(stripChars(needString("trim"), a.get(0, "chars"), true, true));
        if (name == "length" || name == "count") {
            if (v.kind != Value::Kind::String && v.kind != Value::Kind::Array && v.kind != Value::Kind::Object
                && !v.isUndefined())
                fail(offset, "object of type '" + typeName(v) + "' has no length");
            return Value::from(std::int64_t(pyLength(v)));
        }
        if (name == "tojson") {
            const Value indent = a.get(0, "indent");
            std::string s = toJson(v, indent.kind == Value::Kind::Int ? int(indent.integer) : -1);
            spend(s.size(), offset);
            return Value::from(std::move(s));
        }
        if (name == "default" || name == "d") {
            const bool boolean = a.get(1, "boolean", Value::from(false)).truthy();
            if (v.isUndefined() || (boolean && !v.truthy()))
                return a.get(0, "default_value", Value::from(""));
            return v;
        }
        if (name == "join") {
            const Value sep = a.get(0, "d", Value::from(""));
            const Value attr = a.get(1, "attribute");
            std::string out;
            bool first = true;
            for (const Value& item : iterate(v, offset)) {
                if (!first)
                    out += toString(sep);
                first = false;
                out += toString(attr.isUndefined() ? item : subscript(item, attr, offset));
                checkSize(out.size(), offset);
            }
            spend(out.size(), offset);
            return Value::from(std::move(out));
        }
        if (name == "lower")
            return Value::from(asciiLower(needString("lower")));
        if (name == "upper")
            return Value::from(asciiUpper(needString("upper")));
        if (name == "capitalize" || name == "title") {
            // capitalize: first character upper, the rest lower; title: the same per word, a
            // word being a run of cased characters.
            const std::string& s = needString(name.c_str());
            std::string out;
            std::size_t pos = 0;
            bool start = true;
            while (pos < s.size()) {
                const char32_t c = utf8::next(s, pos);
                appendCase(out, c, start);
                if (name == "title")
                    start = !isCased(c);
                else
                    start = false;
            }
            return Value::from(std::move(out));
        }
        if (name == "replace") {
            const std::string& s = needString("replace");
            const Value from = a.get(0, "old"), to = a.get(1, "new");
            const Value countValue = a.get(2, "count");
            if (!from.isString() || !to.isString())
                fail(offset, "replace() needs two strings");
            std::int64_t count = countValue.kind == Value::Kind::Int ? countValue.integer : -1;
            std::string out;
            if (from.string.empty()) {
                const auto chars = characters(s);
                for (std::size_t i = 0; i < chars.size(); ++i) {
                    if (count != 0) {
                        out += to.string;
                        --count;
                    }
                    out += chars[i];
                }
                if (count != 0)
                    out += to.string;
            } else {
                std::size_t start = 0;
                while (count != 0) {
                    const std::size_t p = s.find(from.string, start);
                    if (p == std::string::npos)
                        break;
                    out.append(s, start, p - start);
                    out += to.string;
                    start = p + from.string.size();
                    --count;
                    checkSize(out.size(), offset);
                }
                out.append(s, start, std::string::npos);
            }
            spend(out.size(), offset);
            return Value::from(std::move(out));
        }
        if (name == "first" || name == "last") {
            const auto items = iterate(v, offset);
            if (items.empty())
                return {};
            return name == "first" ? items.front() : items.back();
        }
        if (name == "reverse") {
            if (v.isString()) {
                auto chars = characters(v.string);
                std::string out;
                for (auto it = chars.rbegin(); it != chars.rend(); ++it)
                    out += *it;
                return Value::from(std::move(out));
            }
            auto items = iterate(v, offset);
            std::reverse(items.begin(), items.end());
            return Value::from(Array(std::move(items)));
        }
        if (name == "list")
            return Value::from(Array(iterate(v, offset)));
        if (name == "items") {
            if (v.isUndefined())
                return Value::from(Array {});
            if (v.kind != Value::Kind::Object)
                fail(offset, "items() needs a mapping, not " + typeName(v));
            CallArgs none;
            return callMethod(v, "items", none);
        }
        if (name == "string")
            return Value::from(toString(v));
        if (name == "safe" || name == "escape" || name == "e" || name == "forceescape") {
            if (name == "safe")
                return v;
            std::string out;
            for (char c : toString(v)) {
                switch (c) {
                case '&':
                    out += "&amp;";
                    break;
                case '<':
                    out += "&lt;";
                    break;
                case '>':
                    out += "&gt;";
                    break;
                case '"':
                    out += "&#34;";
                    break;
                case '\'':
                    out += "&#39;";
                    break;
                default:
                    out.push_back(c);
                }
            }
            return Value::from(std::move(out));
        }
        if (name == "int") {
            if (v.kind == Value::Kind::Float)
                return Value::from(std::int64_t(v.number));
            if (v.isNumber())
                return Value::from(asInt(v));
            if (v.isString()) {
                try {
                    std::size_t used = 0;
                    const std::string t = stripChars(v.string, {}, true, true);
                    const long long x = std::stoll(t, &used);
                    if (used == t.size())
                        return Value::from(std::int64_t(x));
                } catch (...) {
                }
            }
            return a.get(0, "default", Value::from(0));
        }
        if (name == "float") {
            if (v.isNumber())
                return Value::from(asDouble(v));
            if (v.isString()) {
                try {
                    return Value::from(std::stod(v.string));
                } catch (...) {
                }
            }
            return a.get(0, "default", Value::from(0.0));
        }
        if (name == "abs") {
            if (!v.isNumber())
                fail(offset, "abs() needs a number");
            return v.kind == Value::Kind::Float ? Value::from(std::fabs(v.number))
                                                : Value::from(std::int64_t(std::llabs(asInt(v))));
        }
        if (name == "round") {
            const std::int64_t precision = a.get(0, "precision", Value::from(0)).integer;
            const double scale = std::pow(10.0, double(precision));
            return Value::from(std::round(asDouble(v) * scale) / scale);
        }
        if (name == "sum") {
            Value total = a.get(1, "start", Value::from(0));
            const Value attr = a.get(0, "attribute");
            for (const Value& item : iterate(v, offset))
                total = binary("+", total, attr.isUndefined() ? item : subscript(item, attr, offset), offset);
            return total;
        }
        if (name == "min" || name == "max") {
            const auto items = iterate(v, offset);
            if (items.empty())
                return {};
            Value best = items[0];
            for (const Value& item : items)
                if (binary(name == "min" ? "<" : ">", item, best, offset).boolean)
                    best = item;
            return best;
        }
        if (name == "unique") {
            Array out;
            for (const Value& item : iterate(v, offset)) {
                bool seen = false;
                for (const Value& x : out)
                    seen = seen || equal(x, item);
                if (!seen)
                    out.push_back(item);
            }
            return Value::from(std::move(out));
        }
        if (name == "sort" || name == "dictsort") {
            std::vector<Value> items;
            if (name == "dictsort") {
                CallArgs none;
                items = *callMethod(v, "items", none).array;
            } else {
                items = iterate(v, offset);
            }
            const bool reverse = a.get(name == "sort" ? 0 : 2, "reverse", Value::from(false)).truthy();
            const Value attr = a.get(2, "attribute");
            auto key = [&](const Value& x) {
                if (name == "dictsort")
                    return (*x.array)[0];
                return attr.isUndefined() ? x : subscript(x, attr, offset);
            };
            std::stable_sort(items.begin(), items.end(), [&](const Value& x, const Value& y) {
                return binary(reverse ? ">" : "<", key(x), key(y), offset).boolean;
            });
            return Value::from(Array(std::move(items)));
        }
        if (name == "map") {
            Array out;
            const Value attr = a.get(99, "attribute");
            for (const Value& item : iterate(v, offset)) {
                countIteration(offset);
                if (!attr.isUndefined()) {
                    Value r = subscript(item, attr, offset);
                    if (r.isUndefined())
                        r = a.get(99, "default");
                    out.push_back(r);
                } else {
                    if (a.args.empty() || !a.args[0].isString())
                        fail(offset, "map() needs a filter name or attribute=");
                    CallArgs rest;
                    rest.offset = offset;
                    rest.args.assign(a.args.begin() + 1, a.args.end());
                    out.push_back(filter(a.args[0].string, item, rest, offset));
                }
            }
            return Value::from(std::move(out));
        }
        if (name == "select" || name == "reject" || name == "selectattr" || name == "rejectattr") {
            const bool byAttr = name.ends_with("attr");
            const bool keep = name.starts_with("select");
            Array out;
            for (const Value& item : iterate(v, offset)) {
                countIteration(offset);
                std::size_t k = 0;
                Value subject = item;
                if (byAttr) {
                    if (a.args.empty() || !a.args[0].isString())
                        fail(offset, name + "() needs an attribute name");
                    subject = subscript(item, a.args[0], offset);
                    k = 1;
                }
                bool r;
                if (k < a.args.size()) {
                    if (!a.args[k].isString())
                        fail(offset, name + "() needs a test name");
                    CallArgs rest;
                    rest.offset = offset;
                    rest.args.assign(a.args.begin() + std::ptrdiff_t(k) + 1, a.args.end());
                    r = test(a.args[k].string, subject, rest, offset);
                } else {
                    r = subject.truthy();
                }
                if (r == keep)
                    out.push_back(item);
            }
            return Value::from(std::move(out));
        }
        if (name == "indent") {
            const std::string& s = needString("indent");
            const Value width = a.get(0, "width", Value::from(4));
            const std::string pad = width.isString()
                ? width.string
                : std::string(std::size_t(std::max<std::int64_t>(0, width.integer)), ' ');
            const bool first = a.get(1, "first", Value::from(false)).truthy();
            const bool blank = a.get(2, "blank", Value::from(false)).truthy();
            std::string out;
            std::size_t start = 0;
            bool isFirst = true;
            while (true) {
                const std::size_t nl = s.find('\n', start);
                const std::string line
                    = s.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
                if ((!isFirst || first) && (blank || !line.empty()))
                    out += pad;
                out += line;
                isFirst = false;
                if (nl == std::string::npos)
                    break;
                out += '\n';
                start = nl + 1;
            }
            checkSize(out.size(), offset);
            return Value::from(std::move(out));
        }
        if (name == "wordcount") {
            CallArgs none;
            return Value::from(std::int64_t(
                split(needString("wordcount"), {}, Value::from(-1), false, offset).array->size()));
        }
        fail(offset, "unknown filter '" + name + "'");
    }

    // ---- tests ----

    bool test(const std::string& name, const Value& v, CallArgs& a, std::size_t offset)
    {
        using K = Value::Kind;
        if (name == "defined")
            return !v.isUndefined();
        if (name == "undefined")
            return v.isUndefined();
        if (name == "none")
            return v.isNone();
        if (name == "boolean")
            return v.kind == K::Bool;
        if (name == "true")
            return v.kind == K::Bool && v.boolean;
        if (name == "false")
            return v.kind == K::Bool && !v.boolean;
        if (name == "integer")
            return v.kind == K::Int;
        if (name == "float")
            return v.kind == K::Float;
        if (name == "number")
            return v.kind == K::Int || v.kind == K::Float;
        if (name == "string")
            return v.kind == K::String;
        if (name == "mapping")
            return v.kind == K::Object;
        if (name == "iterable")
            return v.kind == K::Array || v.kind == K::Object || v.kind == K::String;
        if (name == "sequence")
            return v.kind == K::Array || v.kind == K::Object || v.kind == K::String;
        if (name == "callable")
            return v.kind == K::Function;
        if (name == "odd" || name == "even") {
            if (v.kind != K::Int)
                fail(offset, "'" + name + "' test needs an integer");
            return (v.integer % 2 != 0) == (name == "odd");
        }
        if (name == "divisibleby") {
            const Value d = a.get(0, "num");
            if (v.kind != K::Int || d.kind != K::Int || d.integer == 0)
                fail(offset, "'divisibleby' needs integers and a non-zero divisor");
            return v.integer % d.integer == 0;
        }
        if (name == "lower" || name == "upper") {
            if (!v.isString())
                return false;
            return name == "lower" ? asciiLower(v.string) == v.string : asciiUpper(v.string) == v.string;
        }
        static const std::map<std::string, std::string, std::less<>> comparisons = { { "eq", "==" },
            { "equalto", "==" }, { "==", "==" }, { "sameas", "==" }, { "ne", "!=" }, { "!=", "!=" },
            { "lt", "<" }, { "lessthan", "<" }, { "<", "<" }, { "le", "<=" }, { "<=", "<=" }, { "gt", ">" },
            { "greaterthan", ">" }, { ">", ">" }, { "ge", ">=" }, { ">=", ">=" }, { "in", "in" } };
        if (auto it = comparisons.find(name); it != comparisons.end())
            return binary(it->second, v, a.get(0, "other"), offset).truthy();
        fail(offset, "unknown test '" + name + "'");
    }
};

Object builtinGlobals(const CalendarDate& date, int hour, int minute, int second)
{
    Object g;
    g.emplace_back("raise_exception", Value::from(Function([](Interpreter& in, CallArgs& a) -> Value {
        const std::string message = toString(a.get(0, "message"));
        const auto [line, column] = lineColumn(in.source, a.offset);
        throw TemplateError("the chat template refused the conversation: " + message, line, column);
    })));
    g.emplace_back("strftime_now",
        Value::from(Function([date, hour, minute, second](Interpreter& in, CallArgs& a) -> Value {
            const Value format = a.get(0, "format");
            if (!format.isString())
                in.fail(a.offset, "strftime_now() needs a format string");
            return Value::from(formatDate(format.string, date, hour, minute, second));
        })));
    g.emplace_back("range", Value::from(Function([](Interpreter& in, CallArgs& a) -> Value {
        for (const Value& v : a.args)
            if (v.kind != Value::Kind::Int)
                in.fail(a.offset, "range() needs integers");
        std::int64_t start = 0, stop = 0, step = 1;
        if (a.args.size() == 1)
            stop = a.args[0].integer;
        else if (a.args.size() >= 2) {
            start = a.args[0].integer;
            stop = a.args[1].integer;
            if (a.args.size() >= 3)
                step = a.args[2].integer;
        } else
            in.fail(a.offset, "range() needs one to three integers");
        if (step == 0)
            in.fail(a.offset, "range() step must not be zero");
        // Checked before building the list, which a huge range would make enormous.
        const long double count = (step > 0 ? (long double)stop - start : (long double)start - stop)
            / std::abs((long double)step);
        if (count > 0)
            in.countIterations(std::size_t(std::min<long double>(std::ceil(count), 1e18L)), a.offset);
        Array out;
        for (std::int64_t i = start; step > 0 ? i < stop : i > stop; i += step)
            out.push_back(Value::from(i));
        return Value::from(std::move(out));
    })));
    g.emplace_back("namespace", Value::from(Function([](Interpreter&, CallArgs& a) -> Value {
        Object o;
        for (const Value& v : a.args)
            if (v.kind == Value::Kind::Object)
                o.insert(o.end(), v.object->begin(), v.object->end());
        for (auto& kv : a.kwargs)
            o.push_back(kv);
        Value ns = Value::from(std::move(o));
        ns.isNamespace = true;
        return ns;
    })));
    g.emplace_back("dict", Value::from(Function([](Interpreter&, CallArgs& a) -> Value {
        Object o;
        for (auto& kv : a.kwargs)
            o.push_back(kv);
        return Value::from(std::move(o));
    })));
    return g;
}

namespace {

std::string renderTemplate(
    const Node& root, std::string_view source, const Object& globals, const TemplateLimits& limits)
{
    Interpreter in(source, limits);
    in.scopes.emplace_back();
    for (const auto& [k, v] : globals)
        in.scopes[0][k] = v;
    in.scopes.emplace_back();
    std::string out;
    in.out = &out;
    in.exec(root);
    return out;
}

} // namespace

Template::Template(std::string_view source)
    : m_source(source)
{
    auto items = lex(m_source);
    m_root = parse(m_source, items, 200);
}

Template::~Template() = default;
Template::Template(Template&&) noexcept = default;

std::string Template::render(const Object& globals, const TemplateLimits& limits) const
{
    return renderTemplate(*m_root, m_source, globals, limits);
}

} // namespace orisona::jinja
