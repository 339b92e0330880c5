// Values as the operators see them: equality, length, case and stripping as Python has them,
// and the operators of expressions: attributes, subscripts, slices and the binary operators.
#include "template/jinja_interpreter.h"

#include "tokenizer/utf8.h"

#include <algorithm>
#include <cmath>
#include <optional>

namespace orisona::jinja {

// Supplies the value semantics behind template expressions, following Python where C++ differs.
// The free functions name, compare, measure, change case and strip values; the Interpreter members
// use them to evaluate attribute access, subscripts, slices and binary operators. Strings are
// stored as UTF-8 bytes, yet lengths and indices count code points, so byte offsets are translated
// wherever a template can see them. Operations that may grow large are charged to the
// interpreter's counters, and operands that don't fit end in fail() with the source offset.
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
    // Reached only if the kind matches none of the cases above.
    return "value";
}

// True counts as 1.0. Kinds other than Float and Bool read the integer field, so callers check
// that the value is a number first.
double asDouble(const Value& v)
{
    return v.kind == Value::Kind::Float ? v.number
        : v.kind == Value::Kind::Bool   ? double(v.boolean)
                                        : double(v.integer);
}
// Callers must rule out Float beforehand, because its value lives in another field and would not
// be converted here.
std::int64_t asInt(const Value& v)
{
    return v.kind == Value::Kind::Bool ? v.boolean : v.integer;
}

// Python's ==. `work` counts the values visited (a string as one per 64 bytes compared); past
// `cap` it throws WorkExceeded: lists sharing their items can be enormous to walk.
bool equal(const Value& a, const Value& b, std::size_t& work, std::size_t cap)
{
    // Each pair is charged before any shortcut, so a long list of tiny items still uses up the
    // budget. The counter is a reference and keeps growing through the recursion.
    if (++work > cap)
        throw WorkExceeded {};
    // Numbers come before the comparison of kinds, because 1, 1.0 and True are equal although
    // their kinds differ.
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
        // Different sizes settle the answer without reading, and so without a charge for, the
        // bytes.
        if (a.string.size() != b.string.size())
            return false;
        // A 640-byte string adds 10 here, one below 64 bytes adds nothing beyond its own visit.
        // The cap is tested again before the bytes are compared.
        work += a.string.size() / 64;
        if (work > cap)
            throw WorkExceeded {};
        return a.string == b.string;
    case Value::Kind::Array:
        // Two values that share one list are equal without a walk. This also keeps heavily shared
        // structures cheap when they are compared with themselves.
        if (a.array == b.array)
            return true;
        if (a.array->size() != b.array->size())
            return false;
        for (std::size_t i = 0; i < a.array->size(); ++i)
            if (!equal((*a.array)[i], (*b.array)[i], work, cap))
                return false;
        return true;
    case Value::Kind::Object:
        if (a.object == b.object)
            return true;
        if (a.object->size() != b.object->size())
            return false;
        // Members are looked up by key instead of being paired by position, so two dicts that
        // differ only in order are equal.
        for (const auto& [k, v] : *a.object) {
            const Value* o = b.member(k);
            if (!o || !equal(v, *o, work, cap))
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
        // The loop relies on this call moving pos forward; the bytes between the old and the new
        // position are one character, kept in its encoded form.
        utf8::next(s, pos);
        out.push_back(s.substr(start, pos - start));
    }
    return out;
}

// The length a template sees: characters, items or members. Kinds without a length give 0, so a
// caller that must reject them has to check the kind itself.
std::size_t pyLength(const Value& v)
{
    switch (v.kind) {
    case Value::Kind::String: {
        std::size_t n = 0;
        // Counts the bytes that start a character, skipping continuation bytes of the form
        // 10xxxxxx. "é" is C3 A9, of which only C3 counts, so the length is 1.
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
    // Upper case is handled completely in this block, since each path through it returns; what
    // follows is lower case only.
    if (upper) {
        // In these ranges the capital lies 0x20 below: é is 0xE9 and becomes 0xC9. The division
        // sign 0xF7 sits among the letters but has no case, and the final sigma 0x3C2 would land
        // on an unassigned code point.
        if ((c >= 'a' && c <= 'z') || (c >= 0xE0 && c <= 0xFE && c != 0xF7)
            || (c >= 0x3B1 && c <= 0x3C9 && c != 0x3C2) || (c >= 0x430 && c <= 0x44F))
            return put(c - 0x20);
        // One letter turns into two, which is why this function appends to a string instead of
        // returning a code point.
        if (c == 0xDF)
            return out.append("SS"), void();
        // The capital of ÿ lies outside Latin-1, so no fixed distance fits it.
        if (c == 0xFF)
            return put(0x178);
        if (c == 0x131)
            return put('I');
        if (c == 0x17F)
            return put('S');
        // Final and ordinary sigma share one capital.
        if (c == 0x3C2)
            return put(0x3A3);
        // The second Cyrillic block has another distance: ё is 0x451 and becomes 0x401.
        if (c >= 0x450 && c <= 0x45F)
            return put(c - 0x50);
        // Here capitals and small letters alternate, so the parity of the code point tells them
        // apart. Usually the small letter is odd, as in ā 0x101 to 0x100; in the two "oddPairs"
        // ranges it is even, as in ĺ 0x13A to 0x139. The excluded code points don't follow the
        // pairing: 0x149, being odd, would otherwise become 0x148, a different letter.
        if (c >= 0x100 && c <= 0x17F && c != 0x130 && c != 0x138 && c != 0x149) {
            const bool oddPairs = (c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E);
            if (oddPairs ? (c % 2 == 0) : (c % 2 == 1))
                return put(c - 1);
        }
        return put(c);
    }
    // The mirror of the first upper-case test. The multiplication sign 0xD7 and the unassigned
    // 0x3A2 are left out because they are not letters.
    if ((c >= 'A' && c <= 'Z') || (c >= 0xC0 && c <= 0xDE && c != 0xD7)
        || (c >= 0x391 && c <= 0x3A9 && c != 0x3A2) || (c >= 0x410 && c <= 0x42F))
        return put(c + 0x20);
    if (c == 0x130)
        return out.append("i\xCC\x87"), void(); // i and a combining dot above
    if (c == 0x178)
        return put(0xFF);
    if (c >= 0x400 && c <= 0x40F)
        return put(c + 0x50);
    // The same parity rule in the other direction, adding 1 to a capital: 0x100 becomes 0x101 and
    // 0x139 becomes 0x13A. Without its exclusion the even 0x138, a small letter without a partner,
    // would turn into 0x139.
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
    // Only a first estimate, as the result can be longer: İ takes 2 bytes and its lower-case form
    // 3.
    out.reserve(s.size());
    std::size_t pos = 0;
    while (pos < s.size())
        appendCase(out, utf8::next(s, pos), upper);
    return out;
}

// Not limited to ASCII: it goes through the full tables of appendCase, so "É" becomes "é".
std::string asciiLower(const std::string& s)
{
    return changeCase(s, false);
}
// Covers the same scripts as its counterpart, and the number of characters can change: "ß" becomes
// "SS".
std::string asciiUpper(const std::string& s)
{
    return changeCase(s, true);
}

// Python's str.isalpha for the same scripts (enough for capitalize() and title()).
bool isCased(char32_t c)
{
    // A character has case when its two forms differ: "a" gives "A" and "a", while "1" gives "1"
    // twice.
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
        // The trailing run is measured only on what the left side leaves. For a string of two
        // spaces b is already 2, equal to e, so nothing is subtracted; counting the same spaces
        // twice would push e below b.
        if (right && b < e)
            e -= pySpaceSuffix(std::string_view(s).substr(b));
        return s.substr(b, e - b);
    }
    // The argument is a set of characters, not a prefix: their order and repetition make no
    // difference.
    const auto set = characters(chars.string);
    auto in = [&](std::string_view c) { return std::find(set.begin(), set.end(), c) != set.end(); };
    // Holds one offset more than there are characters, so the character i spans bounds[i] to
    // bounds[i + 1]. An empty string has the single entry 0, which makes e 0 and skips both loops.
    std::vector<std::size_t> bounds { 0 };
    for (std::size_t pos = 0; pos < s.size();) {
        utf8::next(s, pos);
        bounds.push_back(pos);
    }
    auto at = [&](std::size_t i) { return std::string_view(s).substr(bounds[i], bounds[i + 1] - bounds[i]); };
    std::size_t b = 0, e = bounds.size() - 1;
    // The two loops can't cross. For "xxaxx" and "x" the first stops at b = 2 and the second at e
    // = 3, leaving "a"; if all characters match, b reaches e and the result is empty.
    while (left && b < e && in(at(b)))
        ++b;
    while (right && e > b && in(at(e - 1)))
        --e;
    return s.substr(bounds[b], bounds[e] - bounds[b]);
}

// Reading from an undefined value is an error, but a name missing from a dict gives a default
// Value. A template can therefore test an optional field, while going one level deeper through an
// undefined one fails.
Value Interpreter::attribute(const Value& obj, const std::string& name, std::size_t offset)
{
    if (obj.isUndefined())
        fail(offset, "cannot read '" + name + "' of an undefined value");
    if (obj.kind == Value::Kind::Object) {
        // On a plain dict these four names are methods even if the dict has a key of that name;
        // such a key is still reachable through subscript(). A namespace has no such reserved
        // names.
        if (!obj.isNamespace && (name == "items" || name == "keys" || name == "values" || name == "get"))
            return method(obj, name);
        if (const Value* v = obj.member(name))
            return *v;
        return {};
    }
    // The name isn't checked here. An unknown one still gives a callable, and the error appears
    // when callMethod() runs.
    if (obj.kind == Value::Kind::String || obj.kind == Value::Kind::Array)
        return method(obj, name);
    return {};
}

Value Interpreter::subscript(const Value& obj, const Value& key, std::size_t offset)
{
    if (obj.isUndefined())
        fail(offset, "cannot subscript an undefined value");
    if (obj.kind == Value::Kind::Object) {
        // A key that isn't a string finds nothing and is no error, unlike a wrong index type on a
        // list or string below.
        if (!key.isString())
            return {};
        if (const Value* v = obj.member(key.string))
            return *v;
        return {};
    }
    if (obj.kind == Value::Kind::Array || obj.kind == Value::Kind::String) {
        // x["upper"] on a string means the same as x.upper.
        if (key.isString())
            return attribute(obj, key.string, offset);
        if (key.kind != Value::Kind::Int && key.kind != Value::Kind::Bool)
            fail(offset, "indices must be integers, not " + typeName(key));
        if (obj.kind == Value::Kind::Array) {
            std::int64_t i = asInt(key);
            const auto size = std::int64_t(obj.array->size());
            // Negative indices count from the end: with size 3, -1 becomes 2, while -4 becomes -1
            // and is out of range. Out of range gives a default Value, not an error.
            if (i < 0)
                i += size;
            if (i < 0 || i >= size)
                return {};
            return (*obj.array)[std::size_t(i)];
        }
        // Finding a character means walking the bytes from the start, so indexing a string is
        // charged by its size, unlike indexing a list.
        touch(obj.string.size(), offset);
        std::int64_t i = asInt(key);
        // The length costs a pass of its own and is needed only for a negative index.
        if (i < 0)
            i += std::int64_t(pyLength(obj));
        if (i < 0)
            return {};
        std::size_t pos = 0;
        // Counts characters until k reaches i. An index past the end runs out of bytes and falls
        // to the return below.
        for (std::int64_t k = 0; pos < obj.string.size(); ++k) {
            const std::size_t start = pos;
            utf8::next(obj.string, pos);
            if (k == i)
                return Value::from(obj.string.substr(start, pos - start));
        }
        return {};
    }
    return {};
}

// The node's children are the object, start, stop and step, as the parser lays them out; a null
// child is a bound left out in the source.
Value Interpreter::slice(const Node& n)
{
    const Value obj = eval(*n.kids[0]);
    // An omitted bound and an explicit none mean the same. Only Int is accepted, so True is an
    // error here although subscript() allows it.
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
    // Evaluated from left to right, so the first bad bound is the one reported. The local "step"
    // hides the member function of that name from here on.
    const auto start = part(1), stop = part(2), step = part(3);
    // Code points of a string by their byte offsets (one past the last included).
    std::vector<std::size_t> bounds;
    std::int64_t size;
    if (obj.kind == Value::Kind::Array) {
        // Charged for the whole list, however few items the slice picks.
        countIterations(obj.array->size(), n.offset);
        size = std::int64_t(obj.array->size());
    } else if (obj.kind == Value::Kind::String) {
        touch(obj.string.size(), n.offset);
        countIterations(obj.string.size() / 64, n.offset);
        bounds.push_back(0);
        for (std::size_t pos = 0; pos < obj.string.size();) {
            utf8::next(obj.string, pos);
            bounds.push_back(pos);
        }
        // One entry more than there are characters, so an empty string gives 0.
        size = std::int64_t(bounds.size() - 1);
    } else {
        fail(n.offset, "cannot slice a value of type '" + typeName(obj) + "'");
    }
    const std::int64_t st = step.value_or(1);
    if (st == 0)
        fail(n.offset, "slice step cannot be zero");
    // Python's slice.indices().
    auto clamp = [&](std::optional<std::int64_t> v, std::int64_t def) {
        // The default depends on the direction, so it is passed in and returned without clamping.
        if (!v)
            return def;
        std::int64_t x = *v;
        if (x < 0)
            x += size;
        // Going forwards, bounds may lie from 0 to size. With size 5, [-3:] starts at -3 + 5 = 2
        // and ends at the default 5, which takes the items 2, 3 and 4.
        if (st > 0)
            return std::clamp<std::int64_t>(x, 0, size);
        // Going backwards, -1 stands for the place before the first item. With size 5, [::-1] runs
        // from 4 down to that -1, so item 0 is included.
        return std::clamp<std::int64_t>(x, -1, size - 1);
    };
    const std::int64_t b = clamp(start, st > 0 ? 0 : size - 1);
    const std::int64_t e = clamp(stop, st > 0 ? size : -1);
    Array outItems;
    std::string outString;
    // The clamped bounds keep i on a real item as long as the condition holds, for both directions
    // and for an empty value.
    for (std::int64_t i = b; st > 0 ? i < e : i > e; i += st) {
        if (obj.kind == Value::Kind::Array)
            outItems.push_back((*obj.array)[std::size_t(i)]);
        else
            outString.append(
                obj.string, bounds[std::size_t(i)], bounds[std::size_t(i) + 1] - bounds[std::size_t(i)]);
    }
    if (obj.kind == Value::Kind::Array) {
        countCopy(outItems, n.offset);
        return Value::from(std::move(outItems));
    }
    return Value::from(std::move(outString));
}

// Tests operators from the general to the numeric: equality, membership, ordering and text come
// first, then anything that isn't a pair of numbers is rejected, and the rest is arithmetic. "and"
// and "or" don't come here; the parser gives them node types of their own.
Value Interpreter::binary(const std::string& op, const Value& l, const Value& r, std::size_t offset)
{
    step(offset);
    if (op == "==")
        return Value::from(same(l, r, offset));
    if (op == "!=")
        return Value::from(!same(l, r, offset));
    // "notin" is the single name the parser gives to the two words "not in".
    if (op == "in" || op == "notin") {
        bool found = false;
        if (r.kind == Value::Kind::String) {
            if (!l.isString())
                fail(offset, "'in <string>' requires a string on the left, not " + typeName(l));
            touch(r.string.size(), offset);
            // A substring test, so an empty string on the left is found in any string.
            found = r.string.find(l.string) != std::string::npos;
        } else if (r.kind == Value::Kind::Array) {
            // Each comparison goes through same(), so searching a list of large values is charged
            // for them.
            for (const Value& x : *r.array)
                if (same(l, x, offset)) {
                    found = true;
                    break;
                }
        } else if (r.kind == Value::Kind::Object) {
            // Looks at keys, not values; a left side that isn't a string is simply not found.
            found = l.isString() && r.member(l.string) != nullptr;
        } else if (!r.isUndefined()) {
            // An undefined right side counts as empty: "in" gives false and "not in" gives true.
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
            touch(std::min(l.string.size(), r.string.size()), offset);
            // Compares bytes, which for UTF-8 is the same as the order of code points.
            c = l.string.compare(r.string);
        } else {
            // fail() doesn't come back, so c has a value whenever the result below is computed.
            fail(
                offset, "'" + op + "' not supported between '" + typeName(l) + "' and '" + typeName(r) + "'");
        }
        const bool res = op == "<" ? c < 0 : op == "<=" ? c <= 0 : op == ">" ? c > 0 : c >= 0;
        return Value::from(res);
    }
    // Both sides are turned into text first, so unlike "+" this joins a string and a number.
    if (op == "~") {
        std::string s = text(l, offset);
        s += text(r, offset);
        spend(s.size(), offset);
        return Value::from(std::move(s));
    }
    if (op == "+") {
        if (l.isString() && r.isString()) {
            // Charged before the joined string is built, so an exhausted budget stops it before
            // the allocation.
            spend(l.string.size() + r.string.size(), offset);
            return Value::from(l.string + r.string);
        }
        if (l.kind == Value::Kind::Array && r.kind == Value::Kind::Array) {
            countCopy(*l.array, offset);
            countCopy(*r.array, offset);
            // Builds a new list. The operands may be shared with other values and must stay
            // unchanged.
            Array a = *l.array;
            a.insert(a.end(), r.array->begin(), r.array->end());
            return Value::from(std::move(a));
        }
    }
    if (op == "*") {
        // The string may stand on either side. With two strings the count is a string too, so the
        // inner test fails and the operands are rejected further down.
        const Value* text = l.isString() ? &l : r.isString() ? &r : nullptr;
        const Value* count = l.isString() ? &r : &l;
        if (text && (count->kind == Value::Kind::Int || count->kind == Value::Kind::Bool)) {
            // A negative count gives an empty string.
            const std::int64_t times = std::max<std::int64_t>(0, asInt(*count));
            // Divides instead of multiplying, because the product could wrap. With a limit of 100
            // and 30 repetitions, 100 / 30 is 3: a 3-byte string passes and a 4-byte one fails.
            // The multiplication below can then no longer overflow.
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
    // From here on both operands are numbers. Mixed cases such as a string plus a number, which
    // matched nothing above, end here.
    if (!l.isNumber() || !r.isNumber())
        fail(offset,
            "unsupported operand types for " + op + ": '" + typeName(l) + "' and '" + typeName(r) + "'");
    // Bool counts as an integer, so True + 1 is the integer 2.
    const bool integers = l.kind != Value::Kind::Float && r.kind != Value::Kind::Float;
    // Handled before the integer branch because "/" gives a float even for integers: 4 / 2 is 2.0.
    if (op == "/") {
        if (asDouble(r) == 0)
            fail(offset, "division by zero");
        return Value::from(asDouble(l) / asDouble(r));
    }
    if (integers) {
        const std::int64_t a = asInt(l), b = asInt(r);
        std::int64_t res = 0;
        if (op == "+") {
            // Overflow is reported; values here don't widen as Python's integers do.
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
            // C++ rounds the quotient towards zero, Python downwards. For -7 and 2, C++ gives -3
            // and remainder -1; the signs differ, so they become -4 and 1. An exact division needs
            // no correction.
            if (m != 0 && ((m < 0) != (b < 0))) {
                --q;
                m += b;
            }
            res = op == "//" ? q : m;
        } else if (op == "**") {
            // The one integer operation with a float result: 2 ** -1 is 0.5.
            if (b < 0)
                return Value::from(std::pow(double(a), double(b)));
            // 0, 1 and -1 never overflow, whatever the exponent (which may be huge); any
            // other base overflows within 64 multiplications.
            if (a == 0 || a == 1)
                res = b == 0 ? 1 : a;
            else if (a == -1)
                res = b % 2 ? -1 : 1;
            else {
                res = 1;
                for (std::int64_t i = 0; i < b; ++i)
                    if (__builtin_mul_overflow(res, a, &res))
                        fail(offset, "integer overflow");
            }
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
    // The other operators have returned by now, so this guards just "//" and "%".
    if (b == 0)
        fail(offset, "float division or modulo by zero");
    if (op == "//")
        return Value::from(std::floor(a / b));
    // fmod takes the sign of the left operand, Python's remainder that of the right. For -7.5 and
    // 2 it gives -1.5, and adding 2 makes 0.5.
    double m = std::fmod(a, b);
    if (m != 0 && ((m < 0) != (b < 0)))
        m += b;
    return Value::from(m);
}

} // namespace orisona::jinja
