// The tree-walking evaluator with its built-in filters, tests, methods and globals.
#include "template/jinja_internal.h"

#include "tokenizer/utf8.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <map>
#include <optional>

namespace orisona::jinja {

// Renders a parsed chat template by walking its tree: exec() runs statements and appends text to
// the current output buffer, and eval() computes the values they need. Filters go through
// filterTable(), while tests, operators and bound methods are handled by Interpreter members that
// call one another. They draw on the same running counters for steps, loop iterations and string
// bytes, and crossing a limit ends the render with a TemplateError. Variables live in a stack of
// scopes, so renderTemplate() has to push the globals and then the top-level scope before it calls
// exec().
struct CallArgs {
    std::vector<Value> args;
    std::vector<std::pair<std::string, Value>> kwargs;
    std::size_t offset = 0;

    // The first match wins. The pointer refers into kwargs, so it must not outlive a change to
    // that vector or the CallArgs itself; nullptr means the keyword was not given.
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
        // An argument that is present wins even when its value is undefined; the fallback is used
        // only when neither the position nor the keyword was given.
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

// How a statement ended. Break and Continue travel up through nested bodies until execFor()
// consumes them.
enum class Flow { Normal, Break, Continue };

// Python's type names, used to word error messages. A namespace is stored as an Object like a
// dict, so its flag is what tells the two apart.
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

// Expects a value for which isNumber() holds. Other kinds would fall through to the integer field,
// which is 0 unless it was set, so callers check the kind first.
double asDouble(const Value& v)
{
    return v.kind == Value::Kind::Float ? v.number
        : v.kind == Value::Kind::Bool   ? double(v.boolean)
                                        : double(v.integer);
}
// For Int and Bool. A Float keeps its value in `number`, so callers branch on Float before they
// come here.
std::int64_t asInt(const Value& v)
{
    return v.kind == Value::Kind::Bool ? v.boolean : v.integer;
}

// Thrown by equal() when comparing would take more than the work left to the render.
struct WorkExceeded { };

// Python's ==. `work` counts the values visited (a string as one per 64 bytes compared); past
// `cap` it throws WorkExceeded: lists sharing their items can be enormous to walk.
bool equal(const Value& a, const Value& b, std::size_t& work, std::size_t cap)
{
    // Counted before anything is compared, so a long walk stops at the cap and not after it. Lists
    // and dicts recurse with the same counter.
    if (++work > cap)
        throw WorkExceeded {};
    // Bool counts as a number, as in Python: true == 1 and 1 == 1.0 both hold. Two integers are
    // compared as integers, because turning them into doubles would merge large neighbouring
    // values.
    if (a.isNumber() && b.isNumber()) {
        if (a.kind == Value::Kind::Float || b.kind == Value::Kind::Float)
            return asDouble(a) == asDouble(b);
        return asInt(a) == asInt(b);
    }
    // After the number case, values of different kinds are never equal, so the switch below can
    // read the same field on both sides.
    if (a.kind != b.kind)
        return false;
    switch (a.kind) {
    case Value::Kind::Undefined:
    case Value::Kind::None:
        return true;
    case Value::Kind::String:
        if (a.string.size() != b.string.size())
            return false;
        // A string of 6400 bytes adds 100 to the 1 already counted for the value. Strings of
        // different length were settled above without this charge.
        work += a.string.size() / 64;
        if (work > cap)
            throw WorkExceeded {};
        return a.string == b.string;
    case Value::Kind::Array:
        // Copies of a Value share the list through the pointer, so a list compared with itself is
        // settled without visiting its items.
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
        // Order does not matter: each key of one dict is looked up in the other. The equal sizes
        // checked above are what let a one-way pass be enough.
        for (const auto& [k, v] : *a.object) {
            const Value* o = b.member(k);
            if (!o || !equal(v, *o, work, cap))
                return false;
        }
        return true;
    case Value::Kind::Function:
        // Functions are equal only when they share the same stored function object; two bound
        // methods made by separate attribute reads differ.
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
        // utf8::next() moves `pos` past one code point, so the start has to be saved first to cut
        // out the bytes it covered.
        const std::size_t start = pos;
        utf8::next(s, pos);
        out.push_back(s.substr(start, pos - start));
    }
    return out;
}

// Python's len(): code points for a string, entries for a list or dict. Other kinds give 0, so a
// caller that must reject them, such as the length filter, checks the kind first.
std::size_t pyLength(const Value& v)
{
    switch (v.kind) {
    case Value::Kind::String: {
        std::size_t n = 0;
        // Bytes of the form 10xxxxxx continue a UTF-8 sequence, so counting the others counts code
        // points. For "é", bytes C3 A9, the result is 1.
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
        // In these blocks the capital sits 0x20 below the small letter: é (E9) becomes É (C9). The
        // division sign F7 lies within the Latin-1 range without being a letter, and the final
        // sigma 3C2 has its own rule below.
        if ((c >= 'a' && c <= 'z') || (c >= 0xE0 && c <= 0xFE && c != 0xF7)
            || (c >= 0x3B1 && c <= 0x3C9 && c != 0x3C2) || (c >= 0x430 && c <= 0x44F))
            return put(c - 0x20);
        // One character becomes two here, so the upper-cased text can have more code points than
        // the input. Code that relates positions before and after a case change cannot assume
        // equal lengths.
        if (c == 0xDF)
            return out.append("SS"), void();
        if (c == 0xFF)
            return put(0x178);
        if (c == 0x131)
            return put('I');
        if (c == 0x17F)
            return put('S');
        // The final sigma shares its capital with the ordinary one. Subtracting 0x20 would give
        // 3A2, which is not a letter.
        if (c == 0x3C2)
            return put(0x3A3);
        // The second Cyrillic row lies 0x50 from its capitals, not 0x20: ё (451) becomes Ё (401).
        if (c >= 0x450 && c <= 0x45F)
            return put(c - 0x50);
        // Letters here come in neighbouring pairs, capital first. The excluded code points have no
        // partner beside them, so stepping by one would turn them into an unrelated letter.
        if (c >= 0x100 && c <= 0x17F && c != 0x130 && c != 0x138 && c != 0x149) {
            // In these two runs the capital has the odd code, elsewhere in the block the even one.
            // So ā (101) goes to 100, but ź (17A) goes to 179.
            const bool oddPairs = (c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E);
            if (oddPairs ? (c % 2 == 0) : (c % 2 == 1))
                return put(c - 1);
        }
        return put(c);
    }
    // The mirror of the upper-case ranges. D7 is the multiplication sign and 3A2 is unassigned, so
    // both are left as they are.
    if ((c >= 'A' && c <= 'Z') || (c >= 0xC0 && c <= 0xDE && c != 0xD7)
        || (c >= 0x391 && c <= 0x3A9 && c != 0x3A2) || (c >= 0x410 && c <= 0x42F))
        return put(c + 0x20);
    if (c == 0x130)
        return out.append("i\xCC\x87"), void(); // i and a combining dot above
    // Ÿ is the one capital in this block whose small letter lies in Latin-1, so it has to be taken
    // before the pair rule.
    if (c == 0x178)
        return put(0xFF);
    if (c >= 0x400 && c <= 0x40F)
        return put(c + 0x50);
    // The same pairs as for upper case, stepped the other way: Ā (100) becomes 101, and Ź (179)
    // becomes 17A. The small letters excluded here have no capital beside them.
    if (c >= 0x100 && c <= 0x17F && c != 0x131 && c != 0x138 && c != 0x149 && c != 0x17F) {
        const bool oddPairs = (c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E);
        if (oddPairs ? (c % 2 == 1) : (c % 2 == 0))
            return put(c + 1);
    }
    put(c);
}

// Works by code point, never by byte, so multi-byte letters stay whole. The reserved size is a
// starting guess: ß grows when upper-cased, and the string then reallocates.
std::string changeCase(const std::string& s, bool upper)
{
    std::string out;
    out.reserve(s.size());
    std::size_t pos = 0;
    while (pos < s.size())
        appendCase(out, utf8::next(s, pos), upper);
    return out;
}

// Not limited to ASCII: it covers the scripts appendCase() knows, so "É" gives "é".
std::string asciiLower(const std::string& s)
{
    return changeCase(s, false);
}
// As with asciiLower(), the reach is that of appendCase(): "é" gives "É", and "ß" gives "SS".
std::string asciiUpper(const std::string& s)
{
    return changeCase(s, true);
}

// Python's str.isalpha for the same scripts (enough for capitalize() and title()).
bool isCased(char32_t c)
{
    // A character is cased when its upper and lower forms differ. A digit or an apostrophe maps to
    // itself both ways and gives false, which is how title() finds where a word ends.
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
        // The suffix is measured on what is left after the prefix. For a string of nothing but
        // white space the prefix takes it all, b equals e, and the suffix is not taken off a
        // second time.
        if (right && b < e)
            e -= pySpaceSuffix(std::string_view(s).substr(b));
        return s.substr(b, e - b);
    }
    // The argument is a set of characters, not a prefix or suffix: "xyhix" stripped of "yx" gives
    // "hi", whatever the order of the letters.
    const auto set = characters(chars.string);
    auto in = [&](std::string_view c) { return std::find(set.begin(), set.end(), c) != set.end(); };
    // Byte offsets of the code points, with the end of the string as the last entry. "aé" gives 0,
    // 1, 3, so character i covers bounds[i] up to bounds[i + 1].
    std::vector<std::size_t> bounds { 0 };
    for (std::size_t pos = 0; pos < s.size();) {
        utf8::next(s, pos);
        bounds.push_back(pos);
    }
    auto at = [&](std::size_t i) { return std::string_view(s).substr(bounds[i], bounds[i + 1] - bounds[i]); };
    std::size_t b = 0, e = bounds.size() - 1;
    while (left && b < e && in(at(b)))
        ++b;
    // The right side stops at b, so a string made entirely of strip characters ends with b equal
    // to e and yields an empty result.
    while (right && e > b && in(at(e - 1)))
        --e;
    return s.substr(bounds[b], bounds[e] - bounds[b]);
}

const char* const kMonths[] = { "January", "February", "March", "April", "May", "June", "July", "August",
    "September", "October", "November", "December" };
const char* const kWeekdays[]
    = { "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday", "Sunday" };

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d)
{
    // Years are counted from March, so January and February belong to the year before. That puts
    // the leap day at the very end of a year, where it shifts no later month.
    y -= m <= 2;
    // The Gregorian calendar repeats every 400 years. Subtracting 399 first makes the division
    // round down for negative years, so that `yoe` stays within 0 to 399.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = unsigned(y - era * 400);
    // Day of the March-based year, from 0. For 1 January, m becomes 10, (153 * 10 + 2) / 5 is 306,
    // and d - 1 adds nothing: 306 days lie between 1 March and 1 January.
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // 146097 is the number of days in 400 years, and the last term moves day zero to 1970-01-01.
    // For that date era is 4 and doe 135080, so 584388 + 135080 - 719468 gives 0.
    return era * 146097 + std::int64_t(doe) - 719468;
}

} // namespace

// strftime with English names (the C library's would follow the process locale).
std::string formatDate(std::string_view format, const CalendarDate& date, int hour, int minute, int second)
{
    const std::int64_t days = daysFromCivil(date.year, unsigned(date.month), unsigned(date.day));
    // The inner remainder is negative for dates before 1970, and adding 7 lifts it back. Day -1
    // gives -1 + 7 + 3 = 9, and 9 % 7 is 2, a Wednesday.
    const int weekday = int(((days % 7) + 7 + 3) % 7); // 1970-01-01 was a Thursday (3, Monday = 0)
    // Day of the year from 1: the distance to 1 January of the same year, plus one.
    const int yday = int(days - daysFromCivil(date.year, 1, 1)) + 1;
    auto two = [](int v) {
        char b[8];
        std::snprintf(b, sizeof b, "%02d", v);
        return std::string(b);
    };
    std::string out;
    for (std::size_t i = 0; i < format.size(); ++i) {
        // A percent sign at the very end has no letter after it and is copied as ordinary text.
        if (format[i] != '%' || i + 1 >= format.size()) {
            out.push_back(format[i]);
            continue;
        }
        char c = format[++i];
        bool noPad = false;
        // The dash form drops the zero padding: %-d writes 5 where %d writes 05. If nothing
        // follows the dash, it stays in `c` and the default case writes both characters back.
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
            // The month indexes the table unchecked, so the date must hold a month from 1 to 12.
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
            // %w counts from Sunday as 0, while `weekday` has Monday as 0: Sunday is 6, and (6 +
            // 1) % 7 is 0. %u below counts Monday as 1 and Sunday as 7.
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
            // The 12-hour clock has no hour 0: hours 0 and 12 both print 12, and 13 prints 01.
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
            // A letter this function does not know is kept in the output with its percent sign; it
            // is not an error.
            out.push_back('%');
            out.push_back(c);
        }
    }
    return out;
}

struct Interpreter;

// One call of a filter.
struct FilterCall {
    Interpreter& in;
    // The name the template used. Several names share one function in the table, and functions
    // such as "first" and "select" read this to tell which of them was meant.
    const std::string& name;
    // Refers to the parameter filter() received by value, so a filter may change or move from it
    // without touching the caller's variable. A list or dict inside is still shared through its
    // pointer.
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

    // The template text, kept so that fail() can turn an offset into a line and column. It is a
    // view, so the text has to outlive the interpreter.
    std::string_view source;
    // Held by reference; the caller's limits must stay alive for the whole render.
    const TemplateLimits& limits;
    // Where emit() writes. capture() points it at a temporary buffer for a while, so no code
    // should keep its own copy of this pointer across an exec() call.
    std::string* out = nullptr;
    // Index 0 holds the globals and index 1 the template's top level; for loops and macro calls
    // push on top of those. lookup() relies on that layout.
    std::vector<Scope> scopes;
    // Index of the innermost scope a macro call may see besides the globals (scopes[0]).
    std::size_t base = 1;
    // This counter and the two below only grow during a render. None is given back when a loop
    // ends or a string is freed, because they bound total work and not current use.
    std::size_t iterations = 0;
    std::size_t steps = 0;
    std::size_t stringBytes = 0;
    // Unlike the counters above, this one goes down again when a DepthGuard is destroyed: it
    // measures how deep the render is now.
    int depth = 0;

    Interpreter(std::string_view src, const TemplateLimits& l)
        : source(src)
        , limits(l)
    {
    }

    // Never returns, which is why many callers have no return or break after it. The line and
    // column are worked out here, on failure, so a successful render does not pay for them.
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
            // eval() and macro calls both hold a guard on the same counter, so a macro that calls
            // itself runs into this limit with a clean error before the process stack runs out.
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
        // Added before the comparison, so a limit of 100 allows exactly 100 steps and the next one
        // fails. Callers pass n greater than 1 for work done in bulk.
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
        // The size is tested alone first, so one oversized string is reported as the output limit;
        // after that it is added to the running total of string bytes.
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
        // Copying a Value copies its string but only the pointer of a nested list or dict, so
        // strings deeper down are not duplicated and are left out of the sum.
        std::size_t bytes = 0;
        for (const Value& x : items)
            bytes += x.string.size();
        touch(bytes, offset);
    }

    bool same(const Value& a, const Value& b, std::size_t offset)
    {
        std::size_t work = 0;
        // What is left of the step budget. The min() keeps the unsigned subtraction from wrapping
        // round to a huge number.
        const std::size_t left = limits.maxSteps - std::min(steps, limits.maxSteps);
        try {
            const bool r = equal(a, b, work, left);
            // equal() counts in a local variable, so the work it did still has to be charged to
            // the render.
            step(offset, work);
            return r;
        } catch (const WorkExceeded&) {
            // One more step than remains always crosses the limit, so step() throws here with the
            // normal step-limit message. The return after it is never reached.
            step(offset, left + 1);
            return false;
        }
    }

    // A value's text (str()), bounded by the output limit.
    std::string text(const Value& v, std::size_t offset)
    {
        // A string is its own text and is returned as it is; no quotes are added.
        if (v.kind == Value::Kind::String)
            return v.string;
        try {
            return toString(v, limits.maxOutputBytes);
        } catch (const TemplateError& e) {
            // toString() knows nothing about the place in the template, so its error is raised
            // again through fail(), which adds the line and column.
            fail(offset, e.what());
        }
    }

    void emit(std::string_view text, std::size_t offset)
    {
        // Checked before appending, so the buffer never grows past the limit. Inside capture() the
        // size is that of the temporary buffer.
        checkSize(out->size() + text.size(), offset);
        out->append(text);
    }

    void countIteration(std::size_t offset) { countIterations(1, offset); }

    // Innermost scope first, down to the current macro's own scope; then the template's top
    // level and the globals.
    Value lookup(std::string_view name) const
    {
        // The result is a copy: strings are duplicated, while lists and dicts share their storage.
        // That sharing is what lets `set ns.x` reach the namespace through a looked-up value.
        for (std::size_t i = scopes.size(); i-- > base;)
            if (auto it = scopes[i].find(name); it != scopes[i].end())
                return it->second;
        // Inside a macro called from a loop the scopes may be globals 0, top level 1, loop 2,
        // macro 3, with base 3. Scope 3 is searched above, then 1 and 0 here; the caller's loop
        // scope 2 stays hidden. Outside macros base is 1, so only the globals remain to be
        // searched.
        for (std::size_t i = std::min<std::size_t>(base, 2); i-- > 0;)
            if (auto it = scopes[i].find(name); it != scopes[i].end())
                return it->second;
        return {};
    }

    // Writes to the innermost scope only. A `set` inside a for loop therefore makes a variable
    // that ends with the loop, and a template that wants to carry a value out uses namespace().
    void assign(const std::string& name, Value v) { scopes.back()[name] = std::move(v); }

    // ---- statements ----

    Flow exec(const Node& n)
    {
        step(n.offset);
        switch (n.type) {
        case Type::Body:
            // The first kid that ends in Break or Continue stops the body, and the signal is
            // handed up unchanged for the enclosing loop to act on.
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
            // A string is written straight from the value; going through text() would copy it once
            // more.
            if (v.kind == Value::Kind::String)
                emit(v.string, n.offset);
            else
                emit(text(v, n.offset), n.offset);
            return Flow::Normal;
        }
        case Type::If: {
            const std::size_t count = n.kids.size();
            // Kids come in pairs of condition and body. With if, elif and else there are five:
            // pairs (0, 1) and (2, 3), then the else body at 4. Conditions after the first true
            // one are not evaluated.
            for (std::size_t i = 0; i + 1 < count; i += 2)
                if (eval(*n.kids[i]).truthy())
                    return exec(*n.kids[i + 1]);
            // An odd count means there is a last body without a condition: the else.
            if (count % 2 == 1)
                return exec(*n.kids[count - 1]);
            return Flow::Normal;
        }
        case Type::For:
            return execFor(n);
        case Type::Set: {
            // Evaluated before the target is looked at, so the right-hand side still sees the old
            // value of the name being set.
            Value v = eval(*n.kids[0]);
            // Lists built around themselves in a loop would nest without end (and take the
            // process down when freed or printed recursively).
            if (v.nesting > std::uint32_t(limits.maxDepth))
                fail(n.offset, "a value nested deeper than " + std::to_string(limits.maxDepth) + " levels");
            if (!n.attr.empty()) {
                // The looked-up value is a copy, but it points to the same object, so the change
                // below is seen through every variable that holds this namespace.
                Value target = lookup(n.names[0]);
                if (target.kind != Value::Kind::Object || !target.isNamespace)
                    fail(n.offset,
                        "cannot set attribute '" + n.attr + "' of '" + n.names[0]
                            + "', which is not a namespace()");
                // An attribute that exists is replaced in place and keeps its position; a new one
                // goes to the end.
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
            // The block is rendered into a string first, then run through its filters from left to
            // right, each receiving the result of the one before.
            Value v = Value::from(capture(*n.kids[0]));
            for (std::size_t i = 1; i < n.kids.size(); ++i)
                v = filterNode(*n.kids[i], std::move(v));
            assign(n.names[0], std::move(v));
            return Flow::Normal;
        }
        case Type::Macro:
            // A macro is an ordinary variable holding a function, so it exists from this statement
            // on, and a later `set` of the same name in that scope replaces it.
            assign(n.name, makeMacro(n));
            return Flow::Normal;
        case Type::FilterBlock: {
            // The same steps as a set block with filters, except that the result is written to the
            // output and not stored.
            Value v = Value::from(capture(*n.kids[0]));
            for (std::size_t i = 1; i < n.kids.size(); ++i)
                v = filterNode(*n.kids[i], std::move(v));
            emit(text(v, n.offset), n.offset);
            return Flow::Normal;
        }
        case Type::Break:
            return Flow::Break;
        case Type::Continue:
            return Flow::Continue;
        default:
            // A node that is no statement is evaluated as an expression and its text is written,
            // as for an output tag.
            emit(text(eval(n), n.offset), n.offset);
            return Flow::Normal;
        }
    }

    std::string capture(const Node& body)
    {
        std::string buffer;
        // The previous target has to come back on both ways out. After an exception `out` would
        // otherwise keep pointing at `buffer`, which is destroyed when this function leaves.
        std::string* saved = out;
        out = &buffer;
        try {
            exec(body);
        } catch (...) {
            out = saved;
            throw;
        }
        out = saved;
        // The captured text is charged as a new string. Its pieces were only checked against the
        // output limit by emit(), not counted as string bytes.
        spend(buffer.size(), body.offset);
        return buffer;
    }

    void unpack(const Node& n, const std::vector<std::string>& names, const Value& v)
    {
        // Anything iterate() accepts can be unpacked, so a two-character string fills two names
        // and a dict gives its keys.
        const std::vector<Value> items = iterate(v, n.offset);
        // The counts must match exactly, and this is tested before the first assignment, so a
        // mismatch leaves no name half set.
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
        // Charged before the copy is made: the items a loop visits are its iterations.
        std::vector<Value> items;
        switch (v.kind) {
        // Looping over an undefined value visits nothing and lets a for loop run its else part.
        // None is not treated this way: it ends in the default case below and fails.
        case Value::Kind::Undefined:
            break;
        case Value::Kind::Array:
            countCopy(*v.array, offset);
            items = *v.array;
            break;
        case Value::Kind::Object:
            // Iterating a dict gives its keys in insertion order, not its pairs; the items()
            // method or filter gives pairs.
            countIterations(v.object->size(), offset);
            for (const auto& [k, x] : *v.object) {
                touch(k.size(), offset);
                items.push_back(Value::from(k));
            }
            break;
        case Value::Kind::String: {
            // Each character becomes a Value of its own, so a string costs as many iterations as
            // it has code points, plus its bytes.
            countIterations(pyLength(v), offset);
            touch(v.string.size(), offset);
            std::size_t pos = 0;
            while (pos < v.string.size()) {
                const std::size_t start = pos;
                utf8::next(v.string, pos);
                items.push_back(Value::from(v.string.substr(start, pos - start)));
            }
            break;
        }
        default:
            fail(offset, "'" + typeName(v) + "' object is not iterable");
        }
        return items;
    }

    Flow execFor(const Node& n)
    {
        // Evaluated before the loop's scope exists, so in `for x in x` the sequence is the outer
        // x.
        const Value seq = eval(*n.kids[0]);
        std::vector<Value> items = iterate(seq, n.offset);
        const Node* body = n.kids[1].get();
        // The else body and the filter are optional and may be null; they are tested before use.
        const Node* elseBody = n.kids[2].get();
        const Node* filter = n.kids[3].get();
        scopes.emplace_back();
        // Pops the scope however the loop is left: normally, by break, or by an exception thrown
        // while the body runs.
        struct Pop {
            Interpreter& in;
            ~Pop() { in.scopes.pop_back(); }
        } pop { *this };
        // The condition runs over the whole sequence before the body runs once. That way
        // loop.length, loop.last and loop.nextitem describe the kept items: with five items of
        // which two pass, loop.length is 2.
        if (filter) {
            std::vector<Value> kept;
            for (const Value& item : items) {
                bindTargets(n, item);
                if (eval(*filter).truthy())
                    kept.push_back(item);
            }
            items = std::move(kept);
        }
        const std::size_t length = items.size();
        auto loop = std::make_shared<Object>();
        Value loopValue;
        // Put together by hand so that `loop` and this value share one object. Refilling *loop in
        // each round then updates the value already stored in the scope.
        loopValue.kind = Value::Kind::Object;
        loopValue.object = loop;
        for (std::size_t i = 0; i < length; ++i) {
            bindTargets(n, items[i]);
            // Captures the round's index by value: with two arguments, rounds 0, 1 and 2 give the
            // first, the second and the first again. The check for an empty list also guards the
            // modulo against zero.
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
            // Stored again in every round, so a body that assigned its own `loop` finds the real
            // one back in the next round.
            scopes.back()["loop"] = loopValue;
            // Continue needs no case of its own: it has already ended the body, and the loop
            // simply goes on.
            const Flow f = exec(*body);
            if (f == Flow::Break)
                break;
        }
        // The else part runs when nothing was visited, which includes a filter that kept nothing.
        // It does not run because of a break, since then the length is not zero.
        if (length == 0 && elseBody) {
            scopes.back().erase("loop");
            exec(*elseBody);
        }
        // Break and Continue from the body end here; the statement after the loop must not see
        // them.
        return Flow::Normal;
    }

    void bindTargets(const Node& n, const Value& item)
    {
        // A single name takes the whole item, even if that item is a list. Several names split it,
        // as in `for k, v in d.items()`.
        if (n.names.size() == 1)
            assign(n.names[0], item);
        else
            unpack(n, n.names, item);
    }

    Value makeMacro(const Node& n)
    {
        // The function keeps a bare pointer to the macro's node, so the template's tree must
        // outlive every call of it.
        const Node* def = &n;
        return Value::from(Function([def](Interpreter& in, CallArgs& a) -> Value {
            DepthGuard guard(in, def->offset);
            Scope scope;
            // Extra positional arguments are refused here, before anything is bound, so the loop
            // below only deals with parameters that exist.
            if (a.args.size() > def->names.size())
                in.fail(a.offset,
                    "macro '" + def->name + "' takes " + std::to_string(def->names.size()) + " arguments, "
                        + std::to_string(a.args.size()) + " given");
            for (std::size_t i = 0; i < def->names.size(); ++i) {
                const std::string& p = def->names[i];
                // Each parameter takes the positional argument first, then the keyword, then its
                // default. With parameters a and b, the call m(1, b=2) finds a by position and b
                // by name.
                if (i < a.args.size()) {
                    scope[p] = a.args[i];
                } else if (const Value* kw = a.keyword(p)) {
                    scope[p] = *kw;
                } else {
                    // A parameter that has no argument and no default stays undefined, which the
                    // body can test for. Defaults are evaluated anew at each call, and only when
                    // they are needed.
                    scope[p] = Value {};
                    for (const auto& [name, expr] : def->kwargs)
                        if (name == p)
                            scope[p] = in.eval(*expr);
                }
            }
            // Saved so that nested macro calls each put back the view of their own caller.
            const std::size_t savedBase = in.base;
            in.scopes.push_back(std::move(scope));
            // Must come after the push: base has to be the index of the macro's own scope, so that
            // lookup() starts there and skips the caller's scopes.
            in.base = in.scopes.size() - 1;
            std::string result;
            try {
                // The body writes into a buffer, so calling a macro yields its text as a string.
                // The caller decides whether it is printed, filtered or stored.
                result = in.capture(*def->kids[0]);
            } catch (...) {
                // The same two steps as on the normal way out, so scopes and base still belong
                // together while the exception travels on.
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

    // Every string an expression yields is a copy (or a new string): it counts as bytes touched.
    Value eval(const Node& n)
    {
        // Held until the whole subexpression is done, so depth follows the nesting of the
        // expression as well as macro recursion.
        DepthGuard guard(*this, n.offset);
        step(n.offset);
        Value v = evalNode(n);
        if (v.kind == Value::Kind::String)
            touch(v.string.size(), n.offset);
        return v;
    }

    Value evalNode(const Node& n)
    {
        switch (n.type) {
        case Type::Literal:
            return n.literal;
        case Type::Name:
            return lookup(n.name);
        case Type::List:
        case Type::Tuple: {
            Array a;
            // List items are evaluated from left to right. Tuples become ordinary lists, so
            // nothing later can tell the two apart.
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
                // Looking for an equal key scans the entries so far, so that many steps are
                // charged. A literal with 1000 keys costs 0 + 1 + ... + 999 = 499500 steps here.
                step(n.offset, o.size());
                bool replaced = false;
                // A repeated key keeps its first position and takes the later value, as in Python.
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
            // Kid 0 is the thing being called and the positional arguments start at kid 1, hence
            // the 1 given to evalArgs(). The arguments are evaluated before the check that the
            // value can be called.
            const Value fn = eval(*n.kids[0]);
            CallArgs args = evalArgs(n, 1);
            if (fn.kind != Value::Kind::Function) {
                const std::string what = n.kids[0]->type == Type::Name ? "'" + n.kids[0]->name + "'"
                    : n.kids[0]->type == Type::Attr                    ? "'" + n.kids[0]->name + "'"
                                                                       : "this value";
                fail(n.offset, what + (fn.isUndefined() ? " is undefined" : " is not callable"));
            }
            // The function receives this interpreter, so built-ins and macros share the same
            // budget, scopes and error positions.
            return (*fn.function)(*this, args);
        }
        case Type::Filter:
            return filterNode(n, eval(*n.kids[0]));
        case Type::Test: {
            const Value v = eval(*n.kids[0]);
            CallArgs args = evalArgs(n, 1);
            const bool r = test(n.name, v, args, n.offset);
            // The flag marks the negated form, so `x is not defined` runs the same test and
            // inverts it.
            return Value::from(n.flag ? !r : r);
        }
        case Type::Unary: {
            const Value v = eval(*n.kids[0]);
            // Bool passes as a number, so minus true is the integer -1; unary plus returns the
            // operand unchanged.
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
            // The result is one of the operands, not a Bool: an empty string on the left comes
            // back as the empty string. The right side is evaluated only if it is needed.
            return l.truthy() ? eval(*n.kids[1]) : l;
        }
        case Type::Or: {
            Value l = eval(*n.kids[0]);
            // Returns the first truthy operand, which is what makes `name or 'guest'` work as a
            // default.
            return l.truthy() ? l : eval(*n.kids[1]);
        }
        case Type::Cond:
            // The condition is kid 1 and the value for true is kid 0, following the order in the
            // source: `a if c else b`. Only the chosen branch is evaluated.
            if (eval(*n.kids[1]).truthy())
                return eval(*n.kids[0]);
            // Without an else the expression is undefined, which prints as nothing.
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
        // The offset of the call goes along with the arguments, because functions receive nothing
        // else that says where in the source to report an error.
        a.offset = n.offset;
        for (std::size_t i = firstKid; i < n.kids.size(); ++i)
            a.args.push_back(eval(*n.kids[i]));
        for (const auto& [k, e] : n.kwargs)
            a.kwargs.emplace_back(k, eval(*e));
        return a;
    }

    Value filterNode(const Node& f, Value v)
    {
        // Arguments start at kid 1. In a filter expression kid 0 is the piped value, which the
        // caller has already evaluated and passes in as `v`.
        CallArgs args = evalArgs(f, 1);
        return filter(f.name, std::move(v), args, f.offset);
    }

    Value attribute(const Value& obj, const std::string& name, std::size_t offset)
    {
        // A missing member is undefined, but reading a member of something undefined fails. So
        // with an empty dict d, `d.a` is undefined and `d.a.b` is an error.
        if (obj.isUndefined())
            fail(offset, "cannot read '" + name + "' of an undefined value");
        if (obj.kind == Value::Kind::Object) {
            // On a dict these four names are the methods even if a key has the same name;
            // d['items'] still reaches the key. A namespace has no such methods, so there they are
            // plain attributes.
            if (!obj.isNamespace && (name == "items" || name == "keys" || name == "values" || name == "get"))
                return method(obj, name);
            if (const Value* v = obj.member(name))
                return *v;
            return {};
        }
        // The name is not checked here. The bound method is made for whatever name was written,
        // and an unknown one is reported by callMethod() when it is called.
        if (obj.kind == Value::Kind::String || obj.kind == Value::Kind::Array)
            return method(obj, name);
        return {};
    }

    Value subscript(const Value& obj, const Value& key, std::size_t offset)
    {
        if (obj.isUndefined())
            fail(offset, "cannot subscript an undefined value");
        if (obj.kind == Value::Kind::Object) {
            // Dict keys are strings here, so a key of another kind cannot be present and gives
            // undefined.
            if (!key.isString())
                return {};
            if (const Value* v = obj.member(key.string))
                return *v;
            return {};
        }
        if (obj.kind == Value::Kind::Array || obj.kind == Value::Kind::String) {
            // x['strip'] means the same as x.strip on strings and lists.
            if (key.isString())
                return attribute(obj, key.string, offset);
            // Bool is allowed as an index, as in Python, where true is 1. A Float is refused even
            // when it is whole.
            if (key.kind != Value::Kind::Int && key.kind != Value::Kind::Bool)
                fail(offset, "indices must be integers, not " + typeName(key));
            if (obj.kind == Value::Kind::Array) {
                std::int64_t i = asInt(key);
                const auto size = std::int64_t(obj.array->size());
                // -1 becomes size - 1. An index still outside the list after this gives undefined,
                // so a template can test it without ending the render.
                if (i < 0)
                    i += size;
                if (i < 0 || i >= size)
                    return {};
                return (*obj.array)[std::size_t(i)];
            }
            // Finding a character means walking the string from its start, so the whole length is
            // charged for each access.
            touch(obj.string.size(), offset);
            // Indices count code points. For "héllo"[-4] the length is 5, so i becomes 1 and the
            // walk returns "é", which is two bytes long.
            std::int64_t i = asInt(key);
            if (i < 0)
                i += std::int64_t(pyLength(obj));
            if (i < 0)
                return {};
            std::size_t pos = 0;
            // An index past the end simply runs out of characters, and the undefined value after
            // the loop is returned.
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

    Value slice(const Node& n)
    {
        const Value obj = eval(*n.kids[0]);
        // Reads one of start, stop and step. An omitted part is a null kid, and None written out
        // means the same; both leave the choice to the defaults below.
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
        // Code points of a string by their byte offsets (one past the last included).
        std::vector<std::size_t> bounds;
        std::int64_t size;
        if (obj.kind == Value::Kind::Array) {
            // Charged for the whole source even when the slice is short. The items copied into the
            // result are charged separately at the end.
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
            // One less than the number of bounds, since the last one is the end of the string.
            // "aé" has bounds 0, 1, 3 and size 2; an empty string has the single bound 0 and size
            // 0.
            size = std::int64_t(bounds.size() - 1);
        } else {
            fail(n.offset, "cannot slice a value of type '" + typeName(obj) + "'");
        }
        const std::int64_t st = step.value_or(1);
        if (st == 0)
            fail(n.offset, "slice step cannot be zero");
        // Python's slice.indices().
        auto clamp = [&](std::optional<std::int64_t> v, std::int64_t def) {
            // A missing part takes the default for the direction, which must not go through the
            // steps below: the default end -1 of a backward slice would otherwise be read as the
            // last item.
            if (!v)
                return def;
            std::int64_t x = *v;
            if (x < 0)
                x += size;
            // Going forward, valid ends lie from 0 to size, so out-of-range bounds shorten the
            // result and raise no error: [2:99] of five items gives the last three.
            if (st > 0)
                return std::clamp<std::int64_t>(x, 0, size);
            // Going backward, both ends move down by one, because -1 is the position just before
            // the first item.
            return std::clamp<std::int64_t>(x, -1, size - 1);
        };
        // For [::-1] over five items, b is 4 and e is -1, and the loop visits 4, 3, 2, 1, 0. For
        // [1:-1], -1 becomes 4, and it visits 1, 2, 3.
        const std::int64_t b = clamp(start, st > 0 ? 0 : size - 1);
        const std::int64_t e = clamp(stop, st > 0 ? size : -1);
        Array outItems;
        std::string outString;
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

    Value binary(const std::string& op, const Value& l, const Value& r, std::size_t offset)
    {
        // Filters and tests call this directly without going through eval(), so each operation is
        // charged here too.
        step(offset);
        if (op == "==")
            return Value::from(same(l, r, offset));
        if (op == "!=")
            return Value::from(!same(l, r, offset));
        if (op == "in" || op == "notin") {
            bool found = false;
            if (r.kind == Value::Kind::String) {
                // On a string, `in` looks for a substring, so a number on the left is an error and
                // is not turned into text.
                if (!l.isString())
                    fail(offset, "'in <string>' requires a string on the left, not " + typeName(l));
                touch(r.string.size(), offset);
                found = r.string.find(l.string) != std::string::npos;
            } else if (r.kind == Value::Kind::Array) {
                // Each comparison goes through same(), so searching a long list uses up steps; the
                // search stops at the first equal item.
                for (const Value& x : *r.array)
                    if (same(l, x, offset)) {
                        found = true;
                        break;
                    }
            } else if (r.kind == Value::Kind::Object) {
                // For a dict the keys are searched, not the values. A left side that is no string
                // cannot be a key and is simply not found.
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
                // The comparison can stop at the end of the shorter string, so that length is the
                // most it can read.
                touch(std::min(l.string.size(), r.string.size()), offset);
                // Compares bytes, which for UTF-8 gives the same order as comparing code points.
                // Case counts: "Z" comes before "a".
                c = l.string.compare(r.string);
            } else {
                fail(offset,
                    "'" + op + "' not supported between '" + typeName(l) + "' and '" + typeName(r) + "'");
            }
            // Both kinds of operand were reduced to the sign of c, so the four operators are read
            // off it in one place.
            const bool res = op == "<" ? c < 0 : op == "<=" ? c <= 0 : op == ">" ? c > 0 : c >= 0;
            return Value::from(res);
        }
        if (op == "~") {
            // Unlike +, this operator turns both sides into text first: 1 ~ 'a' gives "1a", while
            // 1 + 'a' is an error.
            std::string s = text(l, offset);
            s += text(r, offset);
            spend(s.size(), offset);
            return Value::from(std::move(s));
        }
        if (op == "+") {
            if (l.isString() && r.isString()) {
                // Charged before the strings are joined, so a result over the limit is never
                // built.
                spend(l.string.size() + r.string.size(), offset);
                return Value::from(l.string + r.string);
            }
            if (l.kind == Value::Kind::Array && r.kind == Value::Kind::Array) {
                // Both lists are copied into a new one. The operands stay as they are, and other
                // variables that share them see no change.
                countCopy(*l.array, offset);
                countCopy(*r.array, offset);
                Array a = *l.array;
                a.insert(a.end(), r.array->begin(), r.array->end());
                return Value::from(std::move(a));
            }
        }
        if (op == "*") {
            const Value* text = l.isString() ? &l : r.isString() ? &r : nullptr;
            // Either order works, 'ab' * 3 and 3 * 'ab'. If both sides are strings the count is a
            // string too, and the code falls through to the type error below.
            const Value* count = l.isString() ? &r : &l;
            if (text && (count->kind == Value::Kind::Int || count->kind == Value::Kind::Bool)) {
                // A negative count gives an empty string, as in Python.
                const std::int64_t times = std::max<std::int64_t>(0, asInt(*count));
                // Divides the limit, because multiplying size by count could overflow. With a
                // limit of 1000 bytes and a count of 300, 1000 / 300 is 3, so a text of 4 bytes is
                // refused.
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
        // Past this point both sides are numbers. Pairs such as a string plus an integer, which
        // matched nothing above, end here.
        if (!l.isNumber() || !r.isNumber())
            fail(offset,
                "unsupported operand types for " + op + ": '" + typeName(l) + "' and '" + typeName(r) + "'");
        // Bool counts as an integer, so true + true is 2. One Float on either side moves the whole
        // operation to doubles.
        const bool integers = l.kind != Value::Kind::Float && r.kind != Value::Kind::Float;
        // Handled before the integer branch because / always gives a Float, as in Python: 4 / 2 is
        // 2.0.
        if (op == "/") {
            if (asDouble(r) == 0)
                fail(offset, "division by zero");
            return Value::from(asDouble(l) / asDouble(r));
        }
        if (integers) {
            const std::int64_t a = asInt(l), b = asInt(r);
            std::int64_t res = 0;
            if (op == "+") {
                // The builtin returns true when the exact result does not fit in 64 bits. Python
                // would go on with a bigger integer; here the render ends with an error.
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
                // C++ rounds the quotient toward zero, Python rounds it down. For -7 and 2, q is
                // -3 and m is -1; the signs of m and b differ, so they become -4 and 1, which
                // still satisfies -4 * 2 + 1 = -7.
                if (m != 0 && ((m < 0) != (b < 0))) {
                    --q;
                    m += b;
                }
                res = op == "//" ? q : m;
            } else if (op == "**") {
                // A negative exponent gives a Float, as in Python: 2 ** -1 is 0.5.
                if (b < 0)
                    return Value::from(std::pow(double(a), double(b)));
                // 0, 1 and -1 never overflow, whatever the exponent (which may be huge); any
                // other base overflows within 64 multiplications.
                if (a == 0 || a == 1)
                    res = b == 0 ? 1 : a;
                else if (a == -1)
                    res = b % 2 ? -1 : 1;
                else {
                    // An exponent of 0 skips the loop and leaves 1. For 2 ** 10 it multiplies ten
                    // times and gives 1024.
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
        // The operators above have returned by now; floor division and modulo both need a divisor
        // other than zero.
        if (b == 0)
            fail(offset, "float division or modulo by zero");
        if (op == "//")
            return Value::from(std::floor(a / b));
        // fmod() takes the sign of the dividend, Python's % that of the divisor. For -7.5 % 2.0,
        // fmod gives -1.5, and adding 2 gives 0.5.
        double m = std::fmod(a, b);
        if (m != 0 && ((m < 0) != (b < 0)))
            m += b;
        return Value::from(m);
    }

    // ---- methods of str, list and dict ----

    Value method(const Value& obj, const std::string& name)
    {
        // The function keeps its own copy of the value, so the bound method stays usable after the
        // variable it came from changes. Nothing is run until the template calls it.
        Value self = obj;
        auto bound
            = [self, name](Interpreter& in, CallArgs& a) -> Value { return in.callMethod(self, name, a); };
        return Value::from(Function(bound));
    }

    Value callMethod(const Value& self, const std::string& name, CallArgs& a)
    {
        // The cost of a call is charged before the name is looked at: the bytes of a string or the
        // entries of a dict, whether or not the method reads all of them.
        step(a.offset);
        if (self.kind == Value::Kind::String)
            touch(self.string.size(), a.offset);
        if (self.kind == Value::Kind::Object)
            countIterations(self.object->size(), a.offset);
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
            // One helper serves all three: the left side is skipped only for rstrip, the right
            // side only for lstrip.
            if (name == "strip" || name == "lstrip" || name == "rstrip")
                return Value::from(stripChars(s, a.get(0, "chars"), name != "rstrip", name != "lstrip"));
            if (name == "upper")
                return Value::from(asciiUpper(s));
            if (name == "lower")
                return Value::from(asciiLower(s));
            // Shares the code of the filter of the same name; the name passed on decides between
            // the two behaviours.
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
                // For "a\r\nb\n" the break at index 2 drops the \r and gives "a", and the one at
                // index 4 gives "b". The test i > start keeps the look back at the previous byte
                // within the current line.
                for (std::size_t i = 0; i < s.size(); ++i)
                    if (s[i] == '\n') {
                        countIteration(a.offset);
                        parts.push_back(
                            Value::from(s.substr(start, i - start - (i > start && s[i - 1] == '\r'))));
                        start = i + 1;
                    }
                // Only text after the last line break makes another part, so a final newline adds
                // no empty line at the end.
                if (start < s.size())
                    parts.push_back(Value::from(s.substr(start)));
                return Value::from(std::move(parts));
            }
            if (name == "find" || name == "rfind" || name == "count" || name == "index") {
                const Value sub = a.get(0, "sub");
                if (!sub.isString())
                    fail(a.offset, name + "() needs a string");
                if (name == "count") {
                    // The empty string matches before every character and at the end, so "ab"
                    // gives 3. It has to be handled apart, since the loop below would not move
                    // forward with it.
                    if (sub.string.empty())
                        return Value::from(std::int64_t(pyLength(self) + 1));
                    // Each search resumes after the match just found, so overlapping matches count
                    // once: "aa" in "aaa" gives 1.
                    std::int64_t c = 0;
                    for (std::size_t p = s.find(sub.string); p != std::string::npos;
                         p = s.find(sub.string, p + sub.string.size()))
                        ++c;
                    return Value::from(c);
                }
                const std::size_t p = name == "rfind" ? s.rfind(sub.string) : s.find(sub.string);
                if (p == std::string::npos) {
                    // index() differs from find() only when nothing is found: it ends the render,
                    // where find() returns -1.
                    if (name == "index")
                        fail(a.offset, "substring not found");
                    return Value::from(-1);
                }
                // The search gives a byte offset, but templates count characters, so the code
                // points before the match are counted. In "é=" the sign is at byte 2 and the
                // result is 1.
                return Value::from(std::int64_t(pyLength(Value::from(s.substr(0, p)))));
            }
            if (name == "join") {
                // The roles are turned round: the string being called is the separator, and the
                // argument is the sequence the filter works on.
                CallArgs j;
                j.offset = a.offset;
                j.args.push_back(self);
                return filter("join", a.get(0, "iterable"), j, a.offset);
            }
            if (name == "isdigit" || name == "isalpha" || name == "isspace" || name == "isupper"
                || name == "islower" || name == "isalnum") {
                // Python's answer for an empty string is False for each of these tests; the loop
                // below would leave r true.
                if (s.empty())
                    return Value::from(false);
                // `cased` is for isupper() and islower(), which need at least one letter with
                // case: "A1" is upper, while "12" is neither upper nor lower.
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
                // The default is None, not undefined: d.get('x') can be compared with none,
                // whereas d.x on a missing key is undefined.
                return a.get(1, "default", Value::none());
            }
        }
        // Reached when no branch above knew the name, which includes any method called on a list.
        fail(a.offset, "'" + typeName(self) + "' object has no method '" + name + "'");
    }

    Value split(
        const std::string& s, const Value& sep, const Value& maxsplit, bool fromRight, std::size_t offset)
    {
        // A negative limit means no limit, and so does anything that is not an Int.
        std::int64_t limit = maxsplit.kind == Value::Kind::Int ? maxsplit.integer : -1;
        std::vector<std::string> parts;
        if (sep.isUndefined() || sep.isNone()) {
            // Runs of white space separate; leading and trailing white space is dropped.
            std::string current;
            // A word is closed only if one was open, so several spaces in a row produce no empty
            // strings. With a separator given, the branch below does keep empty parts.
            bool inWord = false;
            std::vector<std::string> words;
            for (std::size_t pos = 0; pos < s.size();) {
                const std::size_t start = pos;
                utf8::next(s, pos);
                const std::string_view c = std::string_view(s).substr(start, pos - start);
                // `c` holds a single code point, so a white-space prefix as long as `c` means that
                // this character is white space.
                const bool space = pySpacePrefix(c) == c.size();
                if (space) {
                    if (inWord)
                        countIteration(offset), words.push_back(current), current.clear();
                    inWord = false;
                } else {
                    current += c;
                    inWord = true;
                }
            }
            if (inWord)
                words.push_back(current);
            // For "a b c" and a limit of 1 there are 3 words, more than the 2 allowed. The first
            // is kept, and the others are joined with single spaces into "b c".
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
            // An empty separator would match at every position without moving forward, so the
            // loops below depend on this check.
            if (sep.string.empty())
                fail(offset, "empty separator");
            if (!fromRight) {
                std::size_t start = 0;
                while (true) {
                    // `limit` counts down with each split, and at 0 the search is skipped and the
                    // rest becomes the last part. Starting from -1 it never gets there. "a,b,c"
                    // with a limit of 1 gives "a" and "b,c".
                    const std::size_t p = limit == 0 ? std::string::npos : s.find(sep.string, start);
                    if (p == std::string::npos) {
                        parts.push_back(s.substr(start));
                        break;
                    }
                    countIteration(offset);
                    parts.push_back(s.substr(start, p - start));
                    start = p + sep.string.size();
                    if (limit > 0)
                        --limit;
                }
            } else {
                std::size_t end = s.size();
                while (true) {
                    // Looks for the last separator that ends at or before `end`. The size check
                    // comes first because the unsigned subtraction would otherwise wrap round.
                    const std::size_t p = limit == 0 || end < sep.string.size()
                        ? std::string::npos
                        : s.rfind(sep.string, end - sep.string.size());
                    if (p == std::string::npos) {
                        parts.push_back(s.substr(0, end));
                        // Parts were collected from right to left. "a,b,c" with a limit of 1
                        // yields "c" and then "a,b", so the order is turned back to "a,b", "c".
                        std::reverse(parts.begin(), parts.end());
                        break;
                    }
                    countIteration(offset);
                    parts.push_back(s.substr(p + sep.string.size(), end - p - sep.string.size()));
                    // The next search ends where this separator begins, so two matches cannot
                    // overlap.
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
        // Charged here because map() and the string methods call filters directly, without passing
        // through eval().
        step(offset);
        if (v.isString())
            touch(v.string.size(), offset);
        const auto& table = filterTable();
        const auto it = table.find(name);
        if (it == table.end())
            fail(offset, "unknown filter '" + name + "'");
        // The call refers to `v` and `a`, which live in this function and its caller until the
        // filter has returned.
        FilterCall call { *this, name, v, a, offset };
        return it->second(call);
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
        // Bool is left out here although isNumber() includes it for arithmetic, so `true is
        // number` is false. The integer test above excludes it in the same way.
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
            // Compared with zero, not with 1, because the remainder of a negative odd number is -1
            // in C++: -3 is odd here too.
            return (v.integer % 2 != 0) == (name == "odd");
        }
        if (name == "divisibleby") {
            const Value d = a.get(0, "num");
            // The divisor is checked before the modulo, which must not run with zero.
            if (v.kind != K::Int || d.kind != K::Int || d.integer == 0)
                fail(offset, "'divisibleby' needs integers and a non-zero divisor");
            return v.integer % d.integer == 0;
        }
        if (name == "lower" || name == "upper") {
            if (!v.isString())
                return false;
            // True when changing the case alters nothing, so a string without letters passes both
            // tests.
            return name == "lower" ? asciiLower(v.string) == v.string : asciiUpper(v.string) == v.string;
        }
        static const std::map<std::string, std::string, std::less<>> comparisons = { { "eq", "==" },
            { "equalto", "==" }, { "==", "==" }, { "sameas", "==" }, { "ne", "!=" }, { "!=", "!=" },
            { "lt", "<" }, { "lessthan", "<" }, { "<", "<" }, { "le", "<=" }, { "<=", "<=" }, { "gt", ">" },
            { "greaterthan", ">" }, { ">", ">" }, { "ge", ">=" }, { ">=", ">=" }, { "in", "in" } };
        // Comparison tests go through binary(), so `x is gt 3` follows the same type rules and
        // gives the same errors as x > 3. The `in` test takes its container as the argument.
        if (auto it = comparisons.find(name); it != comparisons.end())
            return binary(it->second, v, a.get(0, "other"), offset).truthy();
        fail(offset, "unknown test '" + name + "'");
    }
};

// Rewrites the call's own value as text and returns a reference into it, so the reference stays
// good only as long as the filter leaves `v` alone.
const std::string& FilterCall::needString(const char* what)
{
    // An undefined value is refused and not taken as an empty string, so a misspelt variable is
    // noticed. None is turned into its text.
    if (!v.isString()) {
        if (v.isUndefined())
            in.fail(offset, std::string(what) + " of an undefined value");
        v = Value::from(in.text(v, offset));
    }
    return v.string;
}

// The filters, by name: adding one is adding a row. Each gets the value (which it may take
// over), its arguments and the filter's place in the source.
const std::map<std::string, FilterFn, std::less<>>& filterTable()
{
    // Built once, on the first call, and only read afterwards. The lambdas capture nothing, which
    // is what lets them be stored as plain function pointers.
    static const std::map<std::string, FilterFn, std::less<>> table = [] {
        std::map<std::string, FilterFn, std::less<>> t;
        t["trim"] = [](FilterCall& call) -> Value {
            CallArgs& a = call.a;
            return Value::from(stripChars(call.needString("trim"), a.get(0, "chars"), true, true));
        };
        t["length"] = [](FilterCall& call) -> Value {
            Interpreter& in = call.in;
            Value& v = call.v;
            const std::size_t offset = call.offset;
            // An undefined value is accepted and has length 0; numbers, booleans, None and
            // functions are refused.
            if (v.kind != Value::Kind::String && v.kind != Value::Kind::Array && v.kind != Value::Kind::Object
                && !v.isUndefined())
                in.fail(offset, "object of type '" + typeName(v) + "' has no length");
            return Value::from(std::int64_t(pyLength(v)));
        };
        t["count"] = t["length"];
        t["tojson"] = [](FilterCall& call) -> Value {
            Interpreter& in = call.in;
            Value& v = call.v;
            CallArgs& a = call.a;
            const std::size_t offset = call.offset;
            const Value indent = a.get(0, "indent");
            std::string s;
            try {
                // The indent is clamped before it is narrowed to int, and it may not pass the
                // output limit. Negative values all become -1, and so does anything that is not an
                // Int: one line without indentation.
                const int spaces = indent.kind == Value::Kind::Int
                    ? int(std::clamp<std::int64_t>(indent.integer, -1,
                        in.limits.maxOutputBytes > INT_MAX ? INT_MAX : int(in.limits.maxOutputBytes)))
                    : -1;
                s = toJson(v, spaces, in.limits.maxOutputBytes);
            } catch (const TemplateError& e) {
                // Raised again so that the message carries the position of the filter in the
                // template.
                in.fail(offset, e.what());
            }
            in.spend(s.size(), offset);
            return Value::from(std::move(s));
        };
        t["default"] = [](FilterCall& call) -> Value {
            Value& v = call.v;
            CallArgs& a = call.a;
            const bool boolean = a.get(1, "boolean", Value::from(false)).truthy();
            // None is a defined value, so none|default('x') stays None, while none|default('x',
            // true) gives 'x', because the flag widens the rule to every falsy value.
            if (v.isUndefined() || (boolean && !v.truthy()))
                return a.get(0, "default_value", Value::from(""));
            return v;
        };
        t["d"] = t["default"];
        t["join"] = [](FilterCall& call) -> Value {
            Interpreter& in = call.in;
            Value& v = call.v;
            CallArgs& a = call.a;
            const std::size_t offset = call.offset;
            const Value sep = a.get(0, "d", Value::from(""));
            // With an attribute the items are looked up first, so users|join(', ',
            // attribute='name') joins the names and not the users.
            const Value attr = a.get(1, "attribute");
            std::string out;
            bool first = true;
            // The sequence is walked through iterate(), so a string is joined by its characters
            // and a dict by its keys. Items that are no strings are written as their text: [1,
            // 2]|join('-') gives "1-2".
            for (const Value& item : in.iterate(v, offset)) {
                if (!first)
                    out += in.text(sep, offset);
                first = false;
                out += in.text(attr.isUndefined() ? item : in.subscript(item, attr, offset), offset);
                // Checked in every round so that a long join stops as soon as it passes the limit;
                // the total is charged once after the loop.
                in.checkSize(out.size(), offset);
            }
            in.spend(out.size(), offset);
            return Value::from(std::move(out));
        };
        t["lower"]
            = [](FilterCall& call) -> Value { return Value::from(asciiLower(call.needString("lower"))); };
        t["upper"]
            = [](FilterCall& call) -> Value { return Value::from(asciiUpper(call.needString("upper"))); };
        t["capitalize"] = [](FilterCall& call) -> Value {
            const std::string& name = call.name;
            // capitalize: first character upper, the rest lower; title: the same per word, a
            // word being a run of cased characters.
            const std::string& s = call.needString(name.c_str());
            std::string out;
            std::size_t pos = 0;
            // `start` says whether the next character begins a word. For "hELLO wORLD", capitalize
            // clears it after the first character and gives "Hello world"; title sets it again
            // after the space and gives "Hello World".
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
        };
        t["title"] = t["capitalize"];
        t["replace"] = [](FilterCall& call) -> Value {
            Interpreter& in = call.in;
            CallArgs& a = call.a;
            const std::size_t offset = call.offset;
            const std::string& s = call.needString("replace");
            const Value from = a.get(0, "old"), to = a.get(1, "new");
            const Value countValue = a.get(2, "count");
            if (!from.isString() || !to.isString())
                in.fail(offset, "replace() needs two strings");
            // -1 stands for no limit: the counter moves away from zero with each replacement, so
            // the tests against 0 never stop it.
            std::int64_t count = countValue.kind == Value::Kind::Int ? countValue.integer : -1;
            std::string out;
            if (from.string.empty()) {
                // The new text goes before every character and at the end.
                for (std::size_t pos = 0; pos < s.size();) {
                    // With "ab", a new text of "-" and no count, the result is "-a-b-". With a
                    // count of 2 both are spent before a and b, and the one at the end is left
                    // out.
                    if (count != 0) {
                        out += to.string;
                        --count;
                    }
                    const std::size_t start = pos;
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
                    // Continues after the matched text, so what was just inserted is not searched
                    // again: replacing "aa" with "a" in "aaa" gives "aa".
                    start = p + from.string.size();
                    --count;
                    in.checkSize(out.size(), offset);
                }
                // Whatever follows the last replacement is copied unchanged; without a match that
                // is the whole string.
                out.append(s, start, std::string::npos);
            }
            in.spend(out.size(), offset);
            return Value::from(std::move(out));
        };
        t["first"] = [](FilterCall& call) -> Value {
            Interpreter& in = call.in;
            const std::string& name = call.name;
            Value& v = call.v;
            const std::size_t offset = call.offset;
            const auto items = in.iterate(v, offset);
            // An empty sequence gives undefined and not an error, so the result can be handed to
            // default().
            if (items.empty())
                return {};
            return name == "first" ? items.front() : items.back();
        };
        t["last"] = t["first"];
        t["reverse"] = [](FilterCall& call) -> Value {
            Interpreter& in = call.in;
            Value& v = call.v;
            const std::size_t offset = call.offset;
            if (v.isString()) {
                // Start offsets of the code points. Reversing by bytes would break multi-byte
                // characters.
                std::vector<std::size_t> starts;
                for (std::size_t pos = 0; pos < v.string.size(); utf8::next(v.string, pos))
                    starts.push_back(pos);
                std::string out;
                std::size_t end = v.string.size();
                // For "aé" the starts are 0 and 1 and the end is 3: bytes 1 to 3 are copied first,
                // then byte 0, giving "éa".
                for (auto it = starts.rbegin(); it != starts.rend(); ++it) {
                    out.append(v.string, *it, end - *it);
                    end = *it;
                }
                return Value::from(std::move(out));
            }
            // iterate() returned a copy, so reversing it leaves the template's own list in its
            // order.
            auto items = in.iterate(v, offset);
            std::reverse(items.begin(), items.end());
            return Value::from(Array(std::move(items)));
        };
        t["list"] = [](FilterCall& call) -> Value {
            Interpreter& in = call.in;
            Value& v = call.v;
            const std::size_t offset = call.offset;
            // A string becomes a list of its characters and a dict a list of its keys, as with
            // Python's list().
            return Value::from(Array(in.iterate(v, offset)));
        };
        t["items"] = [](FilterCall& call) -> Value {
            Interpreter& in = call.in;
            Value& v = call.v;
            const std::size_t offset = call.offset;
            // Undefined counts as an empty mapping here, whereas calling x.items() on an undefined
            // x fails.
            if (v.isUndefined())
                return Value::from(Array {});
            if (v.kind != Value::Kind::Object)
                in.fail(offset, "items() needs a mapping, not " + typeName(v));
            CallArgs none;
            return in.callMethod(v, "items", none);
        };
        t["string"] = [](FilterCall& call) -> Value {
            Interpreter& in = call.in;
            Value& v = call.v;
            const std::size_t offset = call.offset;
            return Value::from(in.text(v, offset));
        };
        t["safe"] = [](FilterCall& call) -> Value {
            Interpreter& in = call.in;
            const std::string& name = call.name;
            Value& v = call.v;
            const std::size_t offset = call.offset;
            // "safe" returns the value untouched, since emit() writes text without escaping. The
            // other names that share this function go on to escape.
            if (name == "safe")
                return v;
            std::string out;
            // Goes through the original text one character at a time, so the ampersands it inserts
            // are not escaped again in the same pass. Applying the filter twice does escape twice.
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
        };
        t["escape"] = t["safe"];
        t["e"] = t["safe"];
        t["forceescape"] = t["safe"];
        // Python's int(): 64-bit here, so a value beyond 64 bits (a big integer in Python) and
        // ±inf (an OverflowError in Python) end the render naming the value; text that is no
        // number, and nan, give the default as in Jinja.
        t["int"] = [](FilterCall& call) -> Value {
            Value& v = call.v;
            CallArgs& a = call.a;
            // Gives the truncated integer, or nothing if the number has none. A value that does
            // not fit ends the render here, since fail() does not return.
            const auto fromDouble = [&](double d) -> std::optional<Value> {
                std::int64_t x = 0;
                switch (truncateToInt(d, x)) {
                case NumberText::Ok:
                    return Value::from(x);
                case NumberText::OutOfRange:
                    call.in.fail(call.offset, "int(): " + toString(Value::from(d)) + " is larger than 64 bits can hold");
                case NumberText::Invalid:
                    break;
                }
                return std::nullopt;
            };
            if (v.kind == Value::Kind::Float) {
                if (auto r = fromDouble(v.number))
                    return *r;
            } else if (v.isNumber()) {
                // What remains of the numbers is Int, returned as it is, and Bool, which becomes 0
                // or 1.
                return Value::from(asInt(v));
            } else if (v.isString()) {
                const std::string t = stripChars(v.string, {}, true, true);
                std::int64_t x = 0;
                // Text that is not an integer breaks out of the switch to be tried as a float.
                // Text that is an integer but too large fails here, so it cannot slip through as a
                // rounded double.
                switch (parsePyInt(t, x)) {
                case NumberText::Ok:
                    return Value::from(x);
                case NumberText::OutOfRange:
                    call.in.fail(call.offset,
                        "int(): '" + (t.size() <= 24 ? t : t.substr(0, 20) + "…") + "' ("
                            + std::to_string(t.size()) + " characters) is larger than 64 bits can hold");
                case NumberText::Invalid:
                    break;
                }
                // Jinja's fallback: "42.23"|int is 42.
                double d = 0.0;
                if (parsePyFloat(t, d) == NumberText::Ok)
                    if (auto r = fromDouble(d))
                        return *r;
            }
            // Reached by text that is no number, by nan and by values such as lists or None;
            // without an argument the result is 0.
            return a.get(0, "default", Value::from(0));
        };
        // Python's float(): "1e99999" is inf, "1e-99999" is 0.0; text that is no number gives the
        // default.
        t["float"] = [](FilterCall& call) -> Value {
            Value& v = call.v;
            CallArgs& a = call.a;
            // An Int or Bool becomes a Float as well, so 3 gives 3.0 and true gives 1.0.
            if (v.isNumber())
                return Value::from(asDouble(v));
            if (v.isString()) {
                double d = 0.0;
                if (parsePyFloat(stripChars(v.string, {}, true, true), d) == NumberText::Ok)
                    return Value::from(d);
            }
            return a.get(0, "default", Value::from(0.0));
        };
        t["abs"] = [](FilterCall& call) -> Value {
            Interpreter& in = call.in;
            Value& v = call.v;
            const std::size_t offset = call.offset;
            if (!v.isNumber())
                in.fail(offset, "abs() needs a number");
            // The kind is kept: an Int gives an Int and a Float gives a Float. A Bool comes out as
            // an Int.
            return v.kind == Value::Kind::Float ? Value::from(std::fabs(v.number))
                                                : Value::from(std::int64_t(std::llabs(asInt(v))));
        };
        t["round"] = [](FilterCall& call) -> Value {
            Value& v = call.v;
            CallArgs& a = call.a;
            const std::int64_t precision = a.get(0, "precision", Value::from(0)).integer;
            // Moves the wanted digits in front of the decimal point, rounds and moves them back:
            // 3.14159 with precision 2 becomes 314.159, then 314, then 3.14. The result is a Float
            // even for precision 0.
            const double scale = std::pow(10.0, double(precision));
            return Value::from(std::round(asDouble(v) * scale) / scale);
        };
        t["sum"] = [](FilterCall& call) -> Value {
            Interpreter& in = call.in;
            Value& v = call.v;
            CallArgs& a = call.a;
            const std::size_t offset = call.offset;
            // Adding goes through binary(), so integers stay integers and overflow is reported.
            // Starting from the integer 0 makes a list of strings fail, as Python's sum() does.
            Value total = a.get(1, "start", Value::from(0));
            const Value attr = a.get(0, "attribute");
            for (const Value& item : in.iterate(v, offset))
                total = in.binary(
                    "+", total, attr.isUndefined() ? item : in.subscript(item, attr, offset), offset);
            return total;
        };
        t["min"] = [](FilterCall& call) -> Value {
            Interpreter& in = call.in;
            const std::string& name = call.name;
            Value& v = call.v;
            const std::size_t offset = call.offset;
            const auto items = in.iterate(v, offset);
            if (items.empty())
                return {};
            Value best = items[0];
            // The first item is also compared with itself, which changes nothing. As the
            // comparison is strict, the earliest of several equal items is the one returned.
            for (const Value& item : items)
                if (in.binary(name == "min" ? "<" : ">", item, best, offset).boolean)
                    best = item;
            return best;
        };
        t["max"] = t["min"];
        t["unique"] = [](FilterCall& call) -> Value {
            Interpreter& in = call.in;
            Value& v = call.v;
            const std::size_t offset = call.offset;
            Array out;
            for (const Value& item : in.iterate(v, offset)) {
                bool seen = false;
                // Once `seen` is true, || skips the remaining comparisons. The first of several
                // equal items is kept, and equality is that of ==, so 1 and 1.0 count as the same.
                for (const Value& x : out)
                    seen = seen || in.same(x, item, offset);
                if (!seen)
                    out.push_back(item);
            }
            return Value::from(std::move(out));
        };
        t["sort"] = [](FilterCall& call) -> Value {
            Interpreter& in = call.in;
            const std::string& name = call.name;
            Value& v = call.v;
            CallArgs& a = call.a;
            const std::size_t offset = call.offset;
            std::vector<Value> items;
            if (name == "dictsort") {
                CallArgs none;
                // dictsort works on the pairs from items(), so its result is a list of pairs; sort
                // uses whatever iterate() gives, which for a dict is the keys.
                items = *in.callMethod(v, "items", none).array;
            } else {
                items = in.iterate(v, offset);
            }
            // The two filters take `reverse` at different positions: first for sort, third for
            // dictsort. As a keyword it is the same for both.
            const bool reverse = a.get(name == "sort" ? 0 : 2, "reverse", Value::from(false)).truthy();
            const Value attr = a.get(2, "attribute");
            auto key = [&](const Value& x) {
                // Pairs are ordered by their key. Item 0 always exists, since items() makes lists
                // of two.
                if (name == "dictsort")
                    return (*x.array)[0];
                return attr.isUndefined() ? x : in.subscript(x, attr, offset);
            };
            std::stable_sort(items.begin(), items.end(), [&](const Value& x, const Value& y) {
                // Reversing swaps the operator and does not turn the result round, so equal items
                // keep their original order either way. Items that cannot be compared, such as a
                // number and a string, end the render from inside the sort.
                return in.binary(reverse ? ">" : "<", key(x), key(y), offset).boolean;
            });
            return Value::from(Array(std::move(items)));
        };
        t["dictsort"] = t["sort"];
        t["map"] = [](FilterCall& call) -> Value {
            Interpreter& in = call.in;
            Value& v = call.v;
            CallArgs& a = call.a;
            const std::size_t offset = call.offset;
            Array out;
            // The first positional argument of map() is a filter name, so `attribute` is meant as
            // a keyword: with fewer than 100 positional arguments, get() finds nothing at index 99
            // and looks up the name.
            const Value attr = a.get(99, "attribute");
            for (const Value& item : in.iterate(v, offset)) {
                in.countIteration(offset);
                if (!attr.isUndefined()) {
                    Value r = in.subscript(item, attr, offset);
                    // The default replaces attributes that are missing, not those that are present
                    // and None. If no default is given the entry stays undefined, and the list
                    // keeps its length.
                    if (r.isUndefined())
                        r = a.get(99, "default");
                    out.push_back(r);
                } else {
                    if (a.args.empty() || !a.args[0].isString())
                        in.fail(offset, "map() needs a filter name or attribute=");
                    CallArgs rest;
                    rest.offset = offset;
                    // Arguments after the filter name belong to that filter: map('replace', 'a',
                    // 'b') runs replace('a', 'b') on each item.
                    rest.args.assign(a.args.begin() + 1, a.args.end());
                    out.push_back(in.filter(a.args[0].string, item, rest, offset));
                }
            }
            return Value::from(std::move(out));
        };
        t["select"] = [](FilterCall& call) -> Value {
            Interpreter& in = call.in;
            const std::string& name = call.name;
            Value& v = call.v;
            CallArgs& a = call.a;
            const std::size_t offset = call.offset;
            // One function serves four filters, told apart by name: the ending says whether an
            // attribute is tested, the beginning whether matching items are kept or dropped.
            const bool byAttr = name.ends_with("attr");
            const bool keep = name.starts_with("select");
            Array out;
            for (const Value& item : in.iterate(v, offset)) {
                in.countIteration(offset);
                // `k` is where the test name stands among the arguments. In selectattr('role',
                // 'equalto', 'user') argument 0 is the attribute, so k is 1, the test is
                // 'equalto', and 'user' is handed on to it.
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
                    // Without a test name the item, or its attribute, is judged by its truth
                    // value.
                    r = subject.truthy();
                }
                // For the reject filters `keep` is false, so an item stays when its test failed.
                // The item itself goes into the result, not the attribute that was tested.
                if (r == keep)
                    out.push_back(item);
            }
            return Value::from(std::move(out));
        };
        t["reject"] = t["select"];
        t["selectattr"] = t["select"];
        t["rejectattr"] = t["select"];
        t["indent"] = [](FilterCall& call) -> Value {
            Interpreter& in = call.in;
            CallArgs& a = call.a;
            const std::size_t offset = call.offset;
            const std::string& s = call.needString("indent");
            const Value width = a.get(0, "width", Value::from(4));
            // Tested before the padding is built, because a huge width would allocate that many
            // spaces at once. checkSize() throws here, since the width is already known to be
            // above the limit.
            if (!width.isString() && width.integer > std::int64_t(in.limits.maxOutputBytes))
                in.checkSize(std::size_t(width.integer), offset);
            // A string is used as the padding itself, and a negative width gives no padding.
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
                // "a\n\nb" with a width of 2 becomes "a\n\n  b": the first line is skipped unless
                // `first` is set, and the empty line stays empty unless `blank` is set.
                if ((!isFirst || first) && (blank || !line.empty()))
                    out += pad;
                out += line;
                isFirst = false;
                in.checkSize(out.size(), offset);
                // No further newline means this was the last line. Leaving before the newline is
                // added keeps the number of line breaks as it was.
                if (nl == std::string::npos)
                    break;
                out += '\n';
                start = nl + 1;
            }
            in.spend(out.size(), offset);
            return Value::from(std::move(out));
        };
        t["wordcount"] = [](FilterCall& call) -> Value {
            Interpreter& in = call.in;
            const std::size_t offset = call.offset;
            CallArgs none;
            // Uses the white-space form of split(), so words are runs of other characters, and a
            // string of blanks counts 0.
            return Value::from(std::int64_t(
                in.split(call.needString("wordcount"), {}, Value::from(-1), false, offset).array->size()));
        };
        return t;
    }();
    return table;
}

// Builds the functions a template can call by name. The date and time are fixed when the list is
// made, so every strftime_now() in a render that uses it reports the same moment.
Object builtinGlobals(const CalendarDate& date, int hour, int minute, int second)
{
    Object g;
    g.emplace_back("raise_exception", Value::from(Function([](Interpreter& in, CallArgs& a) -> Value {
        // The message is turned into text, so a template may pass a value that is no string.
        const std::string message = in.text(a.get(0, "message"), a.offset);
        const auto [line, column] = lineColumn(in.source, a.offset);
        // Thrown directly and not through fail(), so the wording says that the template itself
        // refused the input; the line and column of the call are still attached.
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
        // The kinds are checked first, because the code below reads the integer field directly.
        // Bool is refused as well.
        for (const Value& v : a.args)
            if (v.kind != Value::Kind::Int)
                in.fail(a.offset, "range() needs integers");
        std::int64_t start = 0, stop = 0, step = 1;
        // A single argument is the stop, as in Python: range(3) gives 0, 1, 2.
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
        // range(10, 0, -3) has a count of 10 / 3, rounded up to 4, for 10, 7, 4, 1. The cap before
        // the cast keeps the number within what the counter's type can hold. A count of zero or
        // less is charged nothing and gives an empty list.
        if (count > 0)
            in.countIterations(std::size_t(std::min<long double>(std::ceil(count), 1e18L)), a.offset);
        Array out;
        for (std::int64_t i = start; step > 0 ? i < stop : i > stop; i += step)
            out.push_back(Value::from(i));
        return Value::from(std::move(out));
    })));
    g.emplace_back("namespace", Value::from(Function([](Interpreter&, CallArgs& a) -> Value {
        Object o;
        // Entries of a dict given as an argument are copied in, so setting an attribute later
        // changes the namespace and not that dict.
        for (const Value& v : a.args)
            if (v.kind == Value::Kind::Object)
                o.insert(o.end(), v.object->begin(), v.object->end());
        for (auto& kv : a.kwargs)
            o.push_back(kv);
        Value ns = Value::from(std::move(o));
        // The flag belongs to the Value and is copied along with it. `set ns.x = ...` tests it, so
        // without it the object would be treated as an ordinary dict.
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
    // A new interpreter for each render: the counters start at zero, and variables from an earlier
    // render are gone.
    Interpreter in(source, limits);
    // Scope 0 holds the globals and the push after them opens the top level as scope 1. `base`
    // starts at 1 and lookup() treats both as visible from macros, so this order has to stay. A
    // top-level `set` shadows a global and leaves it intact.
    in.scopes.emplace_back();
    for (const auto& [k, v] : globals)
        in.scopes[0][k] = v;
    in.scopes.emplace_back();
    std::string out;
    // Has to be set before exec(), because emit() writes through this pointer without testing it.
    // If the render throws, the text gathered so far is discarded with `out`.
    in.out = &out;
    in.exec(root);
    return out;
}

} // namespace

namespace {

// Parsing takes memory and time in proportion to the source (tens of bytes of tree per byte).
std::string_view checkedSource(std::string_view source)
{
    // Called while m_source is being initialised, so an oversized template is refused before it is
    // copied, lexed or parsed.
    if (source.size() > kMaxTemplateBytes)
        throw TemplateError("chat template of " + std::to_string(source.size()) + " bytes is larger than "
            + std::to_string(kMaxTemplateBytes) + " bytes (template size limit)");
    return source;
}

} // namespace

Template::Template(std::string_view source)
    : m_source(checkedSource(source))
{
    // Lexes the stored copy and not the argument, so the caller's text may go away after
    // construction. The same copy later turns offsets into lines and columns.
    auto items = lex(m_source);
    m_root = parse(m_source, items, 200);
}

// Defined here and not in the header, because destroying or moving the unique_ptr needs the
// complete Node type, which the header only declares.
Template::~Template() = default;
Template::Template(Template&&) noexcept = default;

std::string Template::render(const Object& globals, const TemplateLimits& limits) const
{
    // The tree is passed as const and the working state lives in the interpreter, so one parsed
    // template can be rendered many times with different globals and limits.
    return renderTemplate(*m_root, m_source, globals, limits);
}

} // namespace orisona::jinja
