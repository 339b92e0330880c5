// The built-in filters (value|name(...)) and tests (value is name).
#include "template/jinja_interpreter.h"

#include "tokenizer/utf8.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <optional>

namespace orisona::jinja {

// Applies a template's named filters and tests to values. filter() finds the name in the map from
// filterTable(), bundles interpreter, name, value, arguments and source offset into a FilterCall
// and hands that to the function it found. test() works through a chain of name checks and leaves
// comparisons to binary(). Some functions serve several names and read call.name to choose their
// behaviour. map() can re-enter filter() for its items, and select() and its relatives call
// test(), so names resolve there just as they do in a template. Replace, indent and join report
// their growing output to checkSize() and its final size to spend().
Value Interpreter::filter(const std::string& name, Value v, CallArgs& a, std::size_t offset)
{
    step(offset);
    // The size of a string is reported before the lookup, so this happens for whichever filter is
    // named. When map() applies a filter it comes through here once per item, and each item is
    // counted by its own size.
    if (v.isString())
        touch(v.string.size(), offset);
    const auto& table = filterTable();
    const auto it = table.find(name);
    // fail() must not return: the iterator is dereferenced below without another check, and test()
    // likewise ends in a fail() with no return value after it.
    if (it == table.end())
        fail(offset, "unknown filter '" + name + "'");
    FilterCall call { *this, name, v, a, offset };
    return it->second(call);
}

// Only 'divisibleby' and the comparisons read the arguments; the other tests ignore them. An
// undefined value is accepted by the kind checks and simply answers false there, while 'odd',
// 'even' and 'divisibleby' end the render for a value of the wrong kind.
bool Interpreter::test(const std::string& name, const Value& v, CallArgs& a, std::size_t offset)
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
    // The kind itself is compared here and in 'number', so a boolean passes neither test, although
    // Python counts True as an int.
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
        // Comparing the remainder with zero rather than with 1 matters for negative values: -3 % 2
        // is -1 in C++, which still counts as odd. The outer comparison flips the answer for
        // 'even': for 4 the left side is false, and name == "odd" is false too, so the result is
        // true.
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
    // Maps each spelling of a comparison test to the operator that binary() understands, so 'x is
    // lt(3)' is evaluated by the same code as 'x < 3'. The tested value is the left operand and
    // the first argument the right one; for 'in' that makes the argument the container.
    static const std::map<std::string, std::string, std::less<>> comparisons = { { "eq", "==" },
        { "equalto", "==" }, { "==", "==" }, { "sameas", "==" }, { "ne", "!=" }, { "!=", "!=" },
        { "lt", "<" }, { "lessthan", "<" }, { "<", "<" }, { "le", "<=" }, { "<=", "<=" }, { "gt", ">" },
        { "greaterthan", ">" }, { ">", ">" }, { "ge", ">=" }, { ">=", ">=" }, { "in", "in" } };
    if (auto it = comparisons.find(name); it != comparisons.end())
        return binary(it->second, v, a.get(0, "other"), offset).truthy();
    fail(offset, "unknown test '" + name + "'");
}

// Converts a value that is not a string in place, so after the call v itself holds the text and a
// second call does no further work. The returned reference points into v: it must not be used
// after v is assigned again. An undefined value ends the render instead of becoming text; 'what'
// supplies the filter's name for that message.
const std::string& FilterCall::needString(const char* what)
{
    if (!v.isString()) {
        if (v.isUndefined())
            in.fail(offset, std::string(what) + " of an undefined value");
        v = Value::from(in.text(v, offset));
    }
    return v.string;
}

namespace {

// ---- strings ----

Value filterTrim(FilterCall& call)
{
    CallArgs& a = call.a;
    return Value::from(stripChars(call.needString("trim"), a.get(0, "chars"), true, true));
}

Value filterLower(FilterCall& call)
{
    return Value::from(asciiLower(call.needString("lower")));
}

Value filterUpper(FilterCall& call)
{
    return Value::from(asciiUpper(call.needString("upper")));
}

// One flag, start, drives both filters: it says whether the next character is to be upper case.
// capitalize clears it after the first character, whatever that was, so "hello wORLD" gives "Hello
// world". title sets it again after each uncased character, giving "Hello World", and also turns
// "it's" into "It'S", because the apostrophe ends a word.
Value filterCapitalizeOrTitle(FilterCall& call)
{
    const std::string& name = call.name;
    // capitalize: first character upper, the rest lower; title: the same per word, a
    // word being a run of cased characters.
    const std::string& s = call.needString(name.c_str());
    std::string out;
    std::size_t pos = 0;
    bool start = true;
    while (pos < s.size()) {
        // next() also moves pos past the character it returns, which is what advances the loop.
        const char32_t c = utf8::next(s, pos);
        appendCase(out, c, start);
        if (name == "title")
            start = !isCased(c);
        else
            start = false;
    }
    return Value::from(std::move(out));
}

Value filterReplace(FilterCall& call)
{
    Interpreter& in = call.in;
    CallArgs& a = call.a;
    const std::size_t offset = call.offset;
    const std::string& s = call.needString("replace");
    const Value from = a.get(0, "old"), to = a.get(1, "new");
    const Value countValue = a.get(2, "count");
    if (!from.isString() || !to.isString())
        in.fail(offset, "replace() needs two strings");
    // A count that is missing or not an integer becomes -1. The loops test for exactly zero, so a
    // negative count that keeps falling never stops them and all matches are replaced.
    std::int64_t count = countValue.kind == Value::Kind::Int ? countValue.integer : -1;
    std::string out;
    // An empty search text needs its own branch: find() would match it at the same position again
    // and again, since start would move on by zero. "ab" with "-" gives "-a-b-"; with a count of 2
    // both uses go before the letters and the result is "-a-b".
    if (from.string.empty()) {
        // The new text goes before every character and at the end.
        for (std::size_t pos = 0; pos < s.size();) {
            if (count != 0) {
                out += to.string;
                --count;
            }
            const std::size_t start = pos;
            // Stepping by whole characters keeps the new text from landing between the bytes of a
            // multi-byte one.
            utf8::next(s, pos);
            out.append(s, start, pos - start);
            in.checkSize(out.size(), offset);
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
            // The search resumes after the match in the source text, so matches do not overlap and
            // inserted text is not searched again: replacing "aa" by "b" in "aaa" gives "ba".
            start = p + from.string.size();
            --count;
            in.checkSize(out.size(), offset);
        }
        out.append(s, start, std::string::npos);
    }
    in.spend(out.size(), offset);
    return Value::from(std::move(out));
}

Value filterIndent(FilterCall& call)
{
    Interpreter& in = call.in;
    CallArgs& a = call.a;
    const std::size_t offset = call.offset;
    const std::string& s = call.needString("indent");
    // The width is either a number of spaces or a string that is itself used as the padding.
    const Value width = a.get(0, "width", Value::from(4));
    // This has to come before pad is built, because the string constructor below would allocate
    // that many bytes at once. A negative width becomes zero there, since converting it to size_t
    // would give a huge length.
    if (!width.isString() && width.integer > std::int64_t(in.limits.maxOutputBytes))
        in.checkSize(std::size_t(width.integer), offset);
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
        const std::string line = s.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
        // The first line and empty lines stay unpadded unless 'first' or 'blank' asks for it. With
        // a width of 2, "a\n\nb" becomes "a\n\n  b", and with blank set "a\n  \n  b". Text ending
        // in a newline brings one more round with an empty last line, which keeps the newline and
        // gets padding only if blank is set.
        if ((!isFirst || first) && (blank || !line.empty()))
            out += pad;
        out += line;
        isFirst = false;
        in.checkSize(out.size(), offset);
        if (nl == std::string::npos)
            break;
        out += '\n';
        start = nl + 1;
    }
    in.spend(out.size(), offset);
    return Value::from(std::move(out));
}

Value filterWordcount(FilterCall& call)
{
    Interpreter& in = call.in;
    const std::size_t offset = call.offset;
    CallArgs none;
    // The words are counted by splitting the text without a separator and taking the length of the
    // resulting array.
    return Value::from(std::int64_t(
        in.split(call.needString("wordcount"), {}, Value::from(-1), false, offset).array->size()));
}

Value filterString(FilterCall& call)
{
    Interpreter& in = call.in;
    Value& v = call.v;
    const std::size_t offset = call.offset;
    return Value::from(in.text(v, offset));
}

// 'safe' hands the value back as it is, without even turning it into text; the other names all
// escape. Nothing marks a result as already escaped, so applying 'e' twice escapes twice: "<"
// becomes "&lt;" and then "&amp;lt;".
Value filterEscapeOrSafe(FilterCall& call)
{
    Interpreter& in = call.in;
    const std::string& name = call.name;
    Value& v = call.v;
    const std::size_t offset = call.offset;
    if (name == "safe")
        return v;
    std::string out;
    // Each source character is looked at once, so the ampersands written for other characters are
    // not escaped again. Going byte by byte is enough for UTF-8, as the bytes of a multi-byte
    // character are never equal to these ASCII characters.
    for (char c : in.text(v, offset)) {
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
    in.spend(out.size(), offset);
    return Value::from(std::move(out));
}

// ---- numbers and conversions ----

// Python's int(): 64-bit here, so a value beyond 64 bits (a big integer in Python) and
// ±inf (an OverflowError in Python) end the render naming the value; text that is no
// number, and nan, give the default as in Jinja.
Value filterInt(FilterCall& call)
{
    Value& v = call.v;
    CallArgs& a = call.a;
    // Separates the three outcomes of truncation: a result, a failure that ends the render, and an
    // empty optional that lets the caller go on to the default. Only the last one returns without
    // a value.
    const auto fromDouble = [&](double d) -> std::optional<Value> {
        std::int64_t x = 0;
        switch (truncateToInt(d, x)) {
        case NumberText::Ok:
            return Value::from(x);
        case NumberText::OutOfRange:
            call.in.fail(
                call.offset, "int(): " + toString(Value::from(d)) + " is larger than 64 bits can hold");
        case NumberText::Invalid:
            break;
        }
        return std::nullopt;
    };
    // Floats are taken first because isNumber() holds for them as well, and they need the range
    // check that the plain asInt() branch does not make.
    if (v.kind == Value::Kind::Float) {
        if (auto r = fromDouble(v.number))
            return *r;
    } else if (v.isNumber()) {
        return Value::from(asInt(v));
    } else if (v.isString()) {
        // The stripped text is used for both parses and for the message. That message quotes at
        // most 24 bytes in full; a number of 30 digits is shown as its first 20 and an ellipsis,
        // followed by its length of 30.
        const std::string t = stripChars(v.string, {}, true, true);
        std::int64_t x = 0;
        switch (parsePyInt(t, x)) {
        case NumberText::Ok:
            return Value::from(x);
        case NumberText::OutOfRange:
            call.in.fail(call.offset,
                "int(): '" + (t.size() <= 24 ? t : t.substr(0, 20) + "…") + "' (" + std::to_string(t.size())
                    + " characters) is larger than 64 bits can hold");
        case NumberText::Invalid:
            break;
        }
        // Jinja's fallback: "42.23"|int is 42.
        double d = 0.0;
        if (parsePyFloat(t, d) == NumberText::Ok)
            if (auto r = fromDouble(d))
                return *r;
    }
    // Reached for nan, for text that parses neither way and for kinds with no number in them, such
    // as a list. The default is returned as given, without being converted to an integer.
    return a.get(0, "default", Value::from(0));
}

// Python's float(): "1e99999" is inf, "1e-99999" is 0.0; text that is no number gives the
// default.
Value filterFloat(FilterCall& call)
{
    Value& v = call.v;
    CallArgs& a = call.a;
    if (v.isNumber())
        return Value::from(asDouble(v));
    if (v.isString()) {
        double d = 0.0;
        if (parsePyFloat(stripChars(v.string, {}, true, true), d) == NumberText::Ok)
            return Value::from(d);
    }
    // A list or a mapping also ends up here, so this filter does not fail on kinds it cannot
    // convert.
    return a.get(0, "default", Value::from(0.0));
}

Value filterAbs(FilterCall& call)
{
    Interpreter& in = call.in;
    Value& v = call.v;
    const std::size_t offset = call.offset;
    if (!v.isNumber())
        in.fail(offset, "abs() needs a number");
    return v.kind == Value::Kind::Float ? Value::from(std::fabs(v.number))
                                        : Value::from(std::int64_t(std::llabs(asInt(v))));
}

// Shifts the wanted digits in front of the decimal point, rounds, and shifts back: 3.14159 with a
// precision of 2 becomes 314.159, then 314, then 3.14. The arithmetic is done in doubles, so an
// integer comes back as a float too.
Value filterRound(FilterCall& call)
{
    Value& v = call.v;
    CallArgs& a = call.a;
    const std::int64_t precision = a.get(0, "precision", Value::from(0)).integer;
    const double scale = std::pow(10.0, double(precision));
    return Value::from(std::round(asDouble(v) * scale) / scale);
}

Value filterDefault(FilterCall& call)
{
    Value& v = call.v;
    CallArgs& a = call.a;
    const bool boolean = a.get(1, "boolean", Value::from(false)).truthy();
    // Without the boolean argument only an undefined value is replaced; with it, any value that is
    // not truthy is. So 0|default(5) stays 0, while 0|default(5, true) gives 5.
    if (v.isUndefined() || (boolean && !v.truthy()))
        return a.get(0, "default_value", Value::from(""));
    return v;
}

Value filterToJson(FilterCall& call)
{
    Interpreter& in = call.in;
    Value& v = call.v;
    CallArgs& a = call.a;
    const std::size_t offset = call.offset;
    const Value indent = a.get(0, "indent");
    std::string s;
    try {
        // The clamp must happen in 64 bits, before the cast, so that an indent too large for an
        // int cannot wrap. The upper bound is the output limit or INT_MAX, whichever is smaller.
        // Anything below -1 becomes -1, the same value that is used when no integer indent is
        // given.
        const int spaces = indent.kind == Value::Kind::Int ? int(std::clamp<std::int64_t>(indent.integer, -1,
                               in.limits.maxOutputBytes > INT_MAX ? INT_MAX : int(in.limits.maxOutputBytes)))
                                                           : -1;
        s = toJson(v, spaces, in.limits.maxOutputBytes);
    } catch (const TemplateError& e) {
        // toJson() is not given the source offset, so its error is raised again through fail() to
        // tie it to the filter's place in the template.
        in.fail(offset, e.what());
    }
    in.spend(s.size(), offset);
    return Value::from(std::move(s));
}

// ---- sequences and mappings ----

Value filterLength(FilterCall& call)
{
    Interpreter& in = call.in;
    Value& v = call.v;
    const std::size_t offset = call.offset;
    // An undefined value is let through to pyLength() rather than rejected like a number would be.
    if (v.kind != Value::Kind::String && v.kind != Value::Kind::Array && v.kind != Value::Kind::Object
        && !v.isUndefined())
        in.fail(offset, "object of type '" + typeName(v) + "' has no length");
    return Value::from(std::int64_t(pyLength(v)));
}

Value filterFirstOrLast(FilterCall& call)
{
    Interpreter& in = call.in;
    const std::string& name = call.name;
    Value& v = call.v;
    const std::size_t offset = call.offset;
    // The whole sequence is collected even though one item is used. An empty one gives a
    // default-constructed Value instead of an error.
    const auto items = in.iterate(v, offset);
    if (items.empty())
        return {};
    return name == "first" ? items.front() : items.back();
}

Value filterReverse(FilterCall& call)
{
    Interpreter& in = call.in;
    Value& v = call.v;
    const std::size_t offset = call.offset;
    if (v.isString()) {
        // Strings are reversed by character, not by byte. The start of each character is recorded
        // first, then the slices are appended from the back with their bytes in order: "aé" has
        // starts 0 and 1 and a size of 3, so bytes 1 to 3 are copied first and byte 0 last, giving
        // "éa".
        std::vector<std::size_t> starts;
        for (std::size_t pos = 0; pos < v.string.size(); utf8::next(v.string, pos))
            starts.push_back(pos);
        std::string out;
        std::size_t end = v.string.size();
        for (auto it = starts.rbegin(); it != starts.rend(); ++it) {
            out.append(v.string, *it, end - *it);
            end = *it;
        }
        return Value::from(std::move(out));
    }
    auto items = in.iterate(v, offset);
    std::reverse(items.begin(), items.end());
    return Value::from(Array(std::move(items)));
}

Value filterList(FilterCall& call)
{
    Interpreter& in = call.in;
    Value& v = call.v;
    const std::size_t offset = call.offset;
    return Value::from(Array(in.iterate(v, offset)));
}

Value filterItems(FilterCall& call)
{
    Interpreter& in = call.in;
    Value& v = call.v;
    const std::size_t offset = call.offset;
    // An undefined mapping counts as empty, so a loop over its items runs zero times; any other
    // kind that is not a mapping is an error.
    if (v.isUndefined())
        return Value::from(Array {});
    if (v.kind != Value::Kind::Object)
        in.fail(offset, "items() needs a mapping, not " + typeName(v));
    CallArgs none;
    return in.callMethod(v, "items", none);
}

Value filterJoin(FilterCall& call)
{
    Interpreter& in = call.in;
    Value& v = call.v;
    CallArgs& a = call.a;
    const std::size_t offset = call.offset;
    const Value sep = a.get(0, "d", Value::from(""));
    const Value attr = a.get(1, "attribute");
    std::string out;
    bool first = true;
    for (const Value& item : in.iterate(v, offset)) {
        // The separator goes before each item but the first, so an empty sequence gives an empty
        // string and a single item comes out without one.
        if (!first)
            out += in.text(sep, offset);
        first = false;
        out += in.text(attr.isUndefined() ? item : in.subscript(item, attr, offset), offset);
        in.checkSize(out.size(), offset);
    }
    in.spend(out.size(), offset);
    return Value::from(std::move(out));
}

Value filterSum(FilterCall& call)
{
    Interpreter& in = call.in;
    Value& v = call.v;
    CallArgs& a = call.a;
    const std::size_t offset = call.offset;
    // The start value is the second argument and the attribute the first. An empty sequence
    // returns start unchanged. Adding goes through binary(), left to right, so the kinds that may
    // be summed are those its "+" accepts.
    Value total = a.get(1, "start", Value::from(0));
    const Value attr = a.get(0, "attribute");
    for (const Value& item : in.iterate(v, offset))
        total = in.binary("+", total, attr.isUndefined() ? item : in.subscript(item, attr, offset), offset);
    return total;
}

Value filterMinOrMax(FilterCall& call)
{
    Interpreter& in = call.in;
    const std::string& name = call.name;
    Value& v = call.v;
    const std::size_t offset = call.offset;
    const auto items = in.iterate(v, offset);
    if (items.empty())
        return {};
    Value best = items[0];
    // The comparison is strict, so of several equal items the first one is kept. The first round
    // compares items[0] with itself and changes nothing.
    for (const Value& item : items)
        if (in.binary(name == "min" ? "<" : ">", item, best, offset).boolean)
            best = item;
    return best;
}

Value filterUnique(FilterCall& call)
{
    Interpreter& in = call.in;
    Value& v = call.v;
    const std::size_t offset = call.offset;
    Array out;
    // Each item is compared with those already kept, so the first of several equal items survives
    // and the order is preserved. No hash or ordering of the values is needed, but the number of
    // comparisons can grow with the square of the length.
    for (const Value& item : in.iterate(v, offset)) {
        bool seen = false;
        for (const Value& x : out)
            seen = seen || in.same(x, item, offset);
        if (!seen)
            out.push_back(item);
    }
    return Value::from(std::move(out));
}

Value filterSortOrDictsort(FilterCall& call)
{
    Interpreter& in = call.in;
    const std::string& name = call.name;
    Value& v = call.v;
    CallArgs& a = call.a;
    const std::size_t offset = call.offset;
    std::vector<Value> items;
    if (name == "dictsort") {
        CallArgs none;
        // Each entry is a key and value pair, which is why the key function below can read element
        // 0. The array is copied into items, so sorting does not reorder the one callMethod()
        // returned.
        items = *in.callMethod(v, "items", none).array;
    } else {
        items = in.iterate(v, offset);
    }
    // 'reverse' is the first positional argument of sort but the third of dictsort.
    const bool reverse = a.get(name == "sort" ? 0 : 2, "reverse", Value::from(false)).truthy();
    const Value attr = a.get(2, "attribute");
    auto key = [&](const Value& x) {
        if (name == "dictsort")
            return (*x.array)[0];
        return attr.isUndefined() ? x : in.subscript(x, attr, offset);
    };
    // Descending order is made by turning the comparison round, not by reversing the sorted list.
    // Together with the stable sort this keeps items with equal keys in their original order in
    // both directions, as Python does.
    std::stable_sort(items.begin(), items.end(), [&](const Value& x, const Value& y) {
        return in.binary(reverse ? ">" : "<", key(x), key(y), offset).boolean;
    });
    return Value::from(Array(std::move(items)));
}

Value filterMap(FilterCall& call)
{
    Interpreter& in = call.in;
    Value& v = call.v;
    CallArgs& a = call.a;
    const std::size_t offset = call.offset;
    Array out;
    // No call is expected to have a hundred positional arguments, so position 99 makes
    // 'attribute', and 'default' below, available by keyword only. Position 0 has to stay free for
    // the filter name.
    const Value attr = a.get(99, "attribute");
    for (const Value& item : in.iterate(v, offset)) {
        in.countIteration(offset);
        if (!attr.isUndefined()) {
            Value r = in.subscript(item, attr, offset);
            // The default replaces only an attribute that is undefined; one that exists but is
            // empty or none is kept.
            if (r.isUndefined())
                r = a.get(99, "default");
            out.push_back(r);
        } else {
            // Checked inside the loop, so an empty sequence gives an empty list whatever the
            // arguments are.
            if (a.args.empty() || !a.args[0].isString())
                in.fail(offset, "map() needs a filter name or attribute=");
            CallArgs rest;
            rest.offset = offset;
            // Drops the filter name and passes the other positional arguments on: map('replace',
            // 'a', 'b') calls replace with 'a' and 'b' for each item.
            rest.args.assign(a.args.begin() + 1, a.args.end());
            out.push_back(in.filter(a.args[0].string, item, rest, offset));
        }
    }
    return Value::from(std::move(out));
}

Value filterSelectOrReject(FilterCall& call)
{
    Interpreter& in = call.in;
    const std::string& name = call.name;
    Value& v = call.v;
    CallArgs& a = call.a;
    const std::size_t offset = call.offset;
    // The four names are told apart by their two ends: the suffix "attr" means that an attribute
    // of the item is examined, and the prefix "select" that matching items are kept rather than
    // dropped.
    const bool byAttr = name.ends_with("attr");
    const bool keep = name.starts_with("select");
    Array out;
    for (const Value& item : in.iterate(v, offset)) {
        in.countIteration(offset);
        // k is the position of the test name: 0 normally, 1 when an attribute name comes first.
        // For selectattr('role', 'equalto', 'user') the subject is the item's role, args[1] names
        // the test, and 'user' is passed on to it.
        std::size_t k = 0;
        Value subject = item;
        if (byAttr) {
            if (a.args.empty() || !a.args[0].isString())
                in.fail(offset, name + "() needs an attribute name");
            subject = in.subscript(item, a.args[0], offset);
            k = 1;
        }
        bool r;
        if (k < a.args.size()) {
            if (!a.args[k].isString())
                in.fail(offset, name + "() needs a test name");
            CallArgs rest;
            rest.offset = offset;
            rest.args.assign(a.args.begin() + std::ptrdiff_t(k) + 1, a.args.end());
            r = in.test(a.args[k].string, subject, rest, offset);
        } else {
            // With no test named, the truth of the subject decides.
            r = subject.truthy();
        }
        if (r == keep)
            out.push_back(item);
    }
    return Value::from(std::move(out));
}

} // namespace

// The filters, by name: adding one is adding a row. Each gets the value (which it may take
// over), its arguments and the filter's place in the source.
const std::map<std::string, FilterFn, std::less<>>& filterTable()
{
    // Built on the first call and shared by all later ones. A function listed under several names
    // may branch on the exact spelling, so a new alias for it has to be checked against those
    // comparisons: any name but "title" makes filterCapitalizeOrTitle capitalize.
    static const std::map<std::string, FilterFn, std::less<>> table = {
        // strings
        { "trim", filterTrim },
        { "lower", filterLower },
        { "upper", filterUpper },
        { "capitalize", filterCapitalizeOrTitle },
        { "title", filterCapitalizeOrTitle },
        { "replace", filterReplace },
        { "indent", filterIndent },
        { "wordcount", filterWordcount },
        { "string", filterString },
        { "safe", filterEscapeOrSafe },
        { "e", filterEscapeOrSafe },
        { "escape", filterEscapeOrSafe },
        { "forceescape", filterEscapeOrSafe },
        // numbers and conversions
        { "int", filterInt },
        { "float", filterFloat },
        { "abs", filterAbs },
        { "round", filterRound },
        { "default", filterDefault },
        { "d", filterDefault },
        { "tojson", filterToJson },
        // sequences and mappings
        { "length", filterLength },
        { "count", filterLength },
        { "first", filterFirstOrLast },
        { "last", filterFirstOrLast },
        { "reverse", filterReverse },
        { "list", filterList },
        { "items", filterItems },
        { "join", filterJoin },
        { "sum", filterSum },
        { "min", filterMinOrMax },
        { "max", filterMinOrMax },
        { "unique", filterUnique },
        { "sort", filterSortOrDictsort },
        { "dictsort", filterSortOrDictsort },
        { "map", filterMap },
        { "select", filterSelectOrReject },
        { "reject", filterSelectOrReject },
        { "rejectattr", filterSelectOrReject },
        { "selectattr", filterSelectOrReject },
    };
    return table;
}

} // namespace orisona::jinja
