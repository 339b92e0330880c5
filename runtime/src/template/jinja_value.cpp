// Values: Python's truth, str() and repr(), transformers' tojson, and JSON input.
#include "template/jinja_internal.h"

#include "tokenizer/utf8.h"

#include <simdjson.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>

namespace orisona::jinja {

// Each kind is tested against its own empty or zero value. NaN counts as true because it compares
// unequal to 0.0, while -0.0 counts as false. Arrays and objects are dereferenced unchecked, so a
// Value of those kinds must hold its container.
bool Value::truthy() const
{
    switch (kind) {
    case Kind::Undefined:
    case Kind::None:
        return false;
    case Kind::Bool:
        return boolean;
    case Kind::Int:
        return integer != 0;
    case Kind::Float:
        return number != 0.0;
    case Kind::String:
        return !string.empty();
    case Kind::Array:
        return !array->empty();
    case Kind::Object:
        return !object->empty();
    case Kind::Function:
        return true;
    }
    return false;
}

// Scans the pairs in order and returns a pointer into the object's own storage, so it must not be
// kept across a change to that object. A missing key and a value that is not an object both give
// nullptr.
const Value* Value::member(std::string_view key) const
{
    if (kind != Kind::Object)
        return nullptr;
    for (const auto& [k, v] : *object)
        if (k == key)
            return &v;
    return nullptr;
}

namespace {

bool isDigitChar(char c)
{
    return c >= '0' && c <= '9';
}

// Digits grouped as Python writes them: a digit, then digits each optionally after one '_'.
// Appends the digits to `out` and returns the characters read (0 when there is no digit).
std::size_t readDigitPart(std::string_view s, std::size_t i, std::string& out)
{
    const std::size_t start = i;
    if (i >= s.size() || !isDigitChar(s[i]))
        return 0;
    out.push_back(s[i++]);
    while (i < s.size()) {
        if (isDigitChar(s[i])) {
            // An underscore is consumed only when a digit follows, and the next pass appends that
            // digit. "1_000" appends "1000" and returns 5; "1__0" stops after the first digit and
            // returns 1, which callers then see as leftover text.
            out.push_back(s[i++]);
        } else if (s[i] == '_' && i + 1 < s.size() && isDigitChar(s[i + 1])) {
            ++i;
        } else {
            break;
        }
    }
    return i - start;
}

bool equalsIgnoringCase(std::string_view a, std::string_view lower)
{
    if (a.size() != lower.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if ((a[i] >= 'A' && a[i] <= 'Z' ? char(a[i] - 'A' + 'a') : a[i]) != lower[i])
            return false;
    return true;
}

} // namespace

// Accepts an optional sign and one digit group spanning the whole text; surrounding spaces make it
// Invalid. `out` is written only when the result is Ok.
NumberText parsePyInt(std::string_view text, std::int64_t& out)
{
    std::size_t i = 0;
    std::string digits;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        // A minus goes into the digits so that from_chars sees the signed number and can accept
        // -9223372036854775808, whose positive form does not fit. A plus is dropped because
        // from_chars rejects it.
        if (text[i] == '-')
            digits.push_back('-');
        ++i;
    }
    const std::size_t read = readDigitPart(text, i, digits);
    if (read == 0 || i + read != text.size())
        return NumberText::Invalid;
    std::int64_t v = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
    if (ec == std::errc::result_out_of_range)
        return NumberText::OutOfRange;
    if (ec != std::errc() || end != digits.data() + digits.size())
        return NumberText::Invalid;
    out = v;
    return NumberText::Ok;
}

// Rebuilds the number in `clean` without underscores or leading sign, checks the grammar by hand,
// and leaves the conversion to from_chars. Overflow and underflow are still Ok, giving infinity or
// zero; `out` stays untouched on Invalid.
NumberText parsePyFloat(std::string_view text, double& out)
{
    std::size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    const std::string_view rest = text.substr(i);
    if (equalsIgnoringCase(rest, "inf") || equalsIgnoringCase(rest, "infinity")) {
        out = negative ? -HUGE_VAL : HUGE_VAL;
        return NumberText::Ok;
    }
    if (equalsIgnoringCase(rest, "nan")) {
        out = negative ? -std::nan("") : std::nan("");
        return NumberText::Ok;
    }
    // Mantissa digits before and after the point, then an optional exponent.
    std::string clean;
    std::size_t intDigits = 0;
    std::size_t read = readDigitPart(text, i, clean);
    // Counted from `clean` rather than `read`, because `read` includes underscores. The later
    // search for the first significant digit indexes into `clean`, so the counts must match its
    // positions.
    intDigits = clean.size();
    i += read;
    std::size_t fracDigits = 0;
    if (i < text.size() && text[i] == '.') {
        ++i;
        clean.push_back('.');
        read = readDigitPart(text, i, clean);
        fracDigits = clean.size() - intDigits - 1;
        i += read;
    }
    // One side of the point may be empty, so "5." and ".5" pass, but "." alone or a bare sign does
    // not.
    if (intDigits == 0 && fracDigits == 0)
        return NumberText::Invalid;
    // The exponent's value saturates: anything past a billion already over- or underflows.
    std::int64_t exponent = 0;
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        clean.push_back('e');
        ++i;
        bool expNegative = false;
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
            expNegative = text[i] == '-';
            clean.push_back(text[i]);
            ++i;
        }
        std::string expDigits;
        read = readDigitPart(text, i, expDigits);
        if (read == 0)
            return NumberText::Invalid;
        i += read;
        clean += expDigits;
        // Clamping at every step keeps the product far below the int64 limit however many exponent
        // digits are given.
        for (char c : expDigits)
            exponent = std::min<std::int64_t>(exponent * 10 + (c - '0'), 1'000'000'000);
        if (expNegative)
            exponent = -exponent;
    }
    if (i != text.size())
        return NumberText::Invalid;

    double v = 0.0;
    const auto [end, ec] = std::from_chars(clean.data(), clean.data() + clean.size(), v);
    if (ec == std::errc::result_out_of_range) {
        // Too large or too small for a double: the decimal position of the first significant
        // digit tells which (Python gives inf or 0.0).
        std::int64_t magnitude = exponent;
        // With "1e400" the digit is at index 0 of one integer digit, so the magnitude is 400 + 1 =
        // 401 and the result is infinity. With "0.001e-400" it is at index 4, so the magnitude is
        // -400 - (4 - 1 - 1) = -402 and the result is 0.0. The bound on the fraction keeps a digit
        // found in the exponent from being counted.
        const std::size_t first = clean.find_first_of("123456789");
        if (first < intDigits)
            magnitude += std::int64_t(intDigits - first);
        else if (first != std::string::npos && first < intDigits + 1 + fracDigits)
            magnitude -= std::int64_t(first - intDigits - 1);
        v = magnitude > 0 ? HUGE_VAL : 0.0;
    } else if (ec != std::errc() || end != clean.data() + clean.size()) {
        return NumberText::Invalid;
    }
    // The sign is applied last so that it also reaches the infinity or zero chosen above, and
    // "-0.0" keeps its negative zero.
    out = negative ? -v : v;
    return NumberText::Ok;
}

// Drops the fraction toward zero, so -2.7 becomes -2. NaN is Invalid, while infinities are
// OutOfRange.
NumberText truncateToInt(double d, std::int64_t& out)
{
    if (std::isnan(d))
        return NumberText::Invalid;
    const double t = std::trunc(d);
    // 2^63 is exact in a double; every double below it (and at or above -2^63) fits.
    if (!(t < 9223372036854775808.0 && t >= -9223372036854775808.0))
        return NumberText::OutOfRange;
    out = std::int64_t(t);
    return NumberText::Ok;
}

namespace {

// Python's repr() of a float: the shortest digits that read back exactly, in fixed notation
// for exponents -4..15 and scientific otherwise, always with a '.' or an exponent.
std::string floatRepr(double d)
{
    if (std::isnan(d))
        return "nan";
    if (std::isinf(d))
        return d > 0 ? "inf" : "-inf";
    char buf[64];
    // Without a precision argument to_chars produces the shortest text that reads back to the same
    // double. The rest only rearranges those digits, so no rounding happens later.
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    std::string sci(buf, end);
    const auto e = sci.find('e');
    // to_chars writes a finite double's exponent as at most three digits with a sign.
    int exponent = 0;
    const char* expBegin = sci.data() + e + 1;
    // from_chars for integers does not accept a leading plus, so it is skipped; a minus is left in
    // place.
    if (*expBegin == '+')
        ++expBegin;
    std::from_chars(expBegin, sci.data() + sci.size(), exponent);
    std::string mantissa = sci.substr(0, e);
    const bool negative = mantissa[0] == '-';
    if (negative)
        mantissa.erase(0, 1);
    std::string digits;
    for (char c : mantissa)
        if (c != '.')
            digits.push_back(c);
    std::string out = negative ? "-" : "";
    if (exponent >= -4 && exponent < 16) {
        if (exponent < 0) {
            // For 0.00012 the digits are "12" and the exponent is -4, so three zeros follow "0.".
            out.append("0.").append(std::size_t(-exponent - 1), '0').append(digits);
        } else if (std::size_t(exponent) + 1 >= digits.size()) {
            // All digits lie before the point here: 100.0 has digits "1" and exponent 2, giving
            // "1", two zeros and ".0".
            out.append(digits).append(std::size_t(exponent) + 1 - digits.size(), '0').append(".0");
        } else {
            // The point falls inside the digits: 1234.5 has digits "12345" and exponent 3, so four
            // digits go before it.
            out.append(digits, 0, std::size_t(exponent) + 1)
                .append(".")
                .append(digits, std::size_t(exponent) + 1);
        }
        return out;
    }
    out.append(digits, 0, 1);
    if (digits.size() > 1)
        out.append(".").append(digits, 1);
    char exp[16];
    // The exponent has a sign and at least two digits, as in "1e-05" and "1e+16".
    std::snprintf(exp, sizeof exp, "e%c%02d", exponent < 0 ? '-' : '+', std::abs(exponent));
    return out + exp;
}

// Python's repr() of a string: single quotes unless the text holds ' and no ".
std::string stringRepr(const std::string& s)
{
    const char quote = (s.find('\'') != std::string::npos && s.find('"') == std::string::npos) ? '"' : '\'';
    std::string out(1, quote);
    // Bytes are read as unsigned so that those of multibyte UTF-8 characters are not taken for
    // control characters; they are copied unchanged.
    for (unsigned char c : s) {
        switch (c) {
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            // Only the chosen quote is escaped. Text with both kinds is wrapped in single quotes,
            // so its double quotes stay bare.
            if (c == static_cast<unsigned char>(quote)) {
                out.push_back('\\');
                out.push_back(char(c));
            } else if (c < 0x20 || c == 0x7F) {
                char buf[8];
                std::snprintf(buf, sizeof buf, "\\x%02x", c);
                out += buf;
            } else {
                out.push_back(char(c));
            }
        }
    }
    out.push_back(quote);
    return out;
}

// Text of values grows with their size, and nested lists may share items (a list holding the
// same list twice, 200 levels deep, is 2^200 items as text): every append is checked against
// `limit`.
struct Budget {
    std::size_t limit;
    void check(const std::string& out, std::size_t more = 0) const
    {
        // The order matters: the first test guarantees that the subtraction cannot wrap, and
        // subtracting avoids the overflow that adding `more` to the size could cause.
        if (out.size() > limit || more > limit - out.size())
            throw TemplateError(
                "a value's text is larger than " + std::to_string(limit) + " bytes (output limit)");
    }
};

// Appends the form a value takes inside a container, where strings are quoted. Scalars go to
// toString, which sends only arrays and objects back here, so the two do not loop.
void repr(std::string& out, const Value& v, const Budget& budget)
{
    switch (v.kind) {
    case Value::Kind::String:
        out += stringRepr(v.string);
        break;
    case Value::Kind::Array:
        out += '[';
        for (std::size_t i = 0; i < v.array->size(); ++i) {
            out += i ? ", " : "";
            repr(out, (*v.array)[i], budget);
        }
        out += ']';
        break;
    case Value::Kind::Object: {
        // A namespace prints as a fixed word and its members are not walked.
        if (v.isNamespace) {
            out += "<Namespace>";
            break;
        }
        out += '{';
        bool first = true;
        for (const auto& [k, x] : *v.object) {
            out.append(first ? "" : ", ").append(stringRepr(k)).append(": ");
            repr(out, x, budget);
            first = false;
        }
        out += '}';
        break;
    }
    default:
        out += toString(v);
    }
    // Nested calls run this check after each item, so a list that expands enormously is stopped
    // partway rather than after the text is built.
    budget.check(out);
}

void jsonString(std::string& out, const std::string& s)
{
    out.push_back('"');
    for (unsigned char c : s) {
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\b':
            out += "\\b";
            break;
        case '\f':
            out += "\\f";
            break;
        default:
            if (c < 0x20) {
                char buf[8];
                std::snprintf(buf, sizeof buf, "\\u%04x", c);
                out += buf;
            } else {
                out.push_back(char(c));
            }
        }
    }
    out.push_back('"');
}

// Appends `v` as JSON, with `level` giving the nesting depth for indentation. A negative indent
// keeps everything on one line; zero still breaks lines but adds no spaces. Namespaces are written
// like other objects.
void json(std::string& out, const Value& v, int indent, int level, const Budget& budget)
{
    auto newline = [&](int l) {
        if (indent < 0)
            return;
        out.push_back('\n');
        const std::size_t pad = std::size_t(indent) * std::size_t(l);
        // The padding is checked before it is appended, so a huge indent throws instead of
        // allocating first.
        budget.check(out, pad);
        out.append(pad, ' ');
    };
    budget.check(out);
    switch (v.kind) {
    case Value::Kind::Undefined:
    case Value::Kind::None:
        out += "null";
        return;
    case Value::Kind::Bool:
        out += v.boolean ? "true" : "false";
        return;
    case Value::Kind::Int:
        out += std::to_string(v.integer);
        return;
    case Value::Kind::Float:
        out += std::isnan(v.number) ? "NaN"
            : std::isinf(v.number)  ? (v.number > 0 ? "Infinity" : "-Infinity")
                                    : floatRepr(v.number);
        return;
    case Value::Kind::String:
        jsonString(out, v.string);
        return;
    case Value::Kind::Function:
        out += "null";
        return;
    case Value::Kind::Array:
        // Empty containers return early, otherwise indented output would put line breaks between
        // the brackets.
        if (v.array->empty()) {
            out += "[]";
            return;
        }
        out.push_back('[');
        for (std::size_t i = 0; i < v.array->size(); ++i) {
            // When indenting, a line break follows the comma, so the space is left out to avoid
            // trailing blanks.
            if (i)
                out += indent < 0 ? ", " : ",";
            newline(level + 1);
            json(out, (*v.array)[i], indent, level + 1, budget);
        }
        newline(level);
        out.push_back(']');
        return;
    case Value::Kind::Object:
        if (v.object->empty()) {
            out += "{}";
            return;
        }
        out.push_back('{');
        for (std::size_t i = 0; i < v.object->size(); ++i) {
            if (i)
                out += indent < 0 ? ", " : ",";
            newline(level + 1);
            jsonString(out, (*v.object)[i].first);
            out += ": ";
            json(out, (*v.object)[i].second, indent, level + 1, budget);
        }
        newline(level);
        out.push_back('}');
        return;
    }
}

Value convert(simdjson::dom::element e, int depth)
{
    // The root has depth 0, so values down to depth 200 are accepted. This bounds the recursion
    // here and the nesting of the resulting Value.
    if (depth > 200)
        throw TemplateError("JSON input is nested too deeply");
    switch (e.type()) {
    case simdjson::dom::element_type::ARRAY: {
        Array a;
        simdjson::dom::array list;
        if (e.get(list))
            break;
        for (auto x : list)
            a.push_back(convert(x, depth + 1));
        return Value::from(std::move(a));
    }
    case simdjson::dom::element_type::OBJECT: {
        Object o;
        simdjson::dom::object object;
        if (e.get(object))
            break;
        for (auto [k, x] : object) {
            Value item = convert(x, depth + 1);
            bool replaced = false;
            // A repeated key keeps its first position but takes the last value:
            // {"a":1,"b":2,"a":3} becomes a: 3, b: 2. The scan runs for every key, so the cost
            // grows with the square of the object's size.
            for (auto& [key, old] : o)
                if (key == k) {
                    old = std::move(item);
                    replaced = true;
                }
            if (!replaced)
                o.emplace_back(std::string(k), std::move(item));
        }
        return Value::from(std::move(o));
    }
    case simdjson::dom::element_type::STRING: {
        std::string_view s;
        if (e.get(s))
            break;
        // The view points into memory owned by the parser, so the text is copied to outlive it.
        return Value::from(std::string(s));
    }
    case simdjson::dom::element_type::INT64: {
        std::int64_t i = 0;
        if (e.get(i))
            break;
        return Value::from(i);
    }
    // simdjson reports UINT64 only for integers above the int64 maximum. They become doubles and
    // may lose low digits.
    case simdjson::dom::element_type::UINT64:
    case simdjson::dom::element_type::DOUBLE: {
        double d = 0;
        if (e.get(d))
            break;
        return Value::from(d);
    }
    case simdjson::dom::element_type::BOOL: {
        bool b = false;
        if (e.get(b))
            break;
        return Value::from(b);
    }
    case simdjson::dom::element_type::NULL_VALUE:
        return Value::none();
    }
    return Value::none();
}

} // namespace

// A top-level string comes back as it is, without quotes, unlike a string inside a list. The limit
// applies only to arrays and objects.
std::string toString(const Value& v, std::size_t limit)
{
    switch (v.kind) {
    case Value::Kind::Undefined:
        return "";
    case Value::Kind::None:
        return "None";
    case Value::Kind::Bool:
        return v.boolean ? "True" : "False";
    case Value::Kind::Int:
        return std::to_string(v.integer);
    case Value::Kind::Float:
        return floatRepr(v.number);
    case Value::Kind::String:
        return v.string;
    case Value::Kind::Function:
        return "<function>";
    default: {
        std::string out;
        repr(out, v, Budget { limit });
        return out;
    }
    }
}

std::string toJson(const Value& v, int indent, std::size_t limit)
{
    std::string out;
    const Budget budget { limit };
    json(out, v, indent, 0, budget);
    // json checks the budget on entering each value, so this last check covers whatever was
    // appended after the final entry.
    budget.check(out);
    return out;
}

Value fromJson(std::string_view text)
{
    // The parser owns the parsed document that `root` refers to, so it has to live until convert
    // has copied everything out.
    simdjson::dom::parser parser;
    simdjson::dom::element root;
    // simdjson may read past the end of its input, so the text is first copied into a padded
    // buffer.
    if (auto err = parser.parse(simdjson::padded_string(text)).get(root))
        throw TemplateError(std::string("not valid JSON: ") + simdjson::error_message(err));
    return convert(root, 0);
}

} // namespace orisona::jinja
