// The methods of str, list and dict a template may call (value.method(...)).
#include "template/jinja_interpreter.h"

#include "tokenizer/utf8.h"

#include <algorithm>

namespace orisona::jinja {

// Implements the calls a template makes on strings and dicts. method() binds a value and a name
// into a callable; running it enters callMethod(), which charges the interpreter's work counters,
// picks a branch by the value's kind and then by name, and returns from inside that branch. Some
// names are handed on to filter() or split(), so title, capitalize, replace and join behave as the
// filters do. A name that matches no branch falls through to the failure at the end.
Value Interpreter::method(const Value& obj, const std::string& name)
{
    // The callable holds its own copy of the value and of the name, so it can run after the
    // caller's reference has ended.
    Value self = obj;
    auto bound = [self, name](Interpreter& in, CallArgs& a) -> Value { return in.callMethod(self, name, a); };
    return Value::from(Function(bound));
}

// A chain of name tests in which a matching branch returns or fails. A new method belongs inside
// the branch of its kind, before the shared failure at the end.
Value Interpreter::callMethod(const Value& self, const std::string& name, CallArgs& a)
{
    step(a.offset);
    // The cost is charged by size before any name is looked at, since most string methods walk the
    // whole text. A dict pays for its full member count in the same way, even for a single "get".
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
            // One match is enough: "abc" with the options "x" and "ab" gives true. An empty list
            // of options gives false, while an empty option matches whatever the text is.
            for (const auto& o : options)
                if (name == "startswith" ? std::string_view(s).starts_with(o)
                                         : std::string_view(s).ends_with(o))
                    return Value::from(true);
            return Value::from(false);
        }
        // The two flags are left and right. "strip" differs from both compared names and so sets
        // both; "lstrip" clears only the right one and "rstrip" only the left one.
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
        // A missing maxsplit becomes -1, which split() takes as no limit.
        if (name == "split" || name == "rsplit")
            return split(
                s, a.get(0, "sep"), a.get(1, "maxsplit", Value::from(-1)), name == "rsplit", a.offset);
        if (name == "splitlines") {
            Array parts;
            std::size_t start = 0;
            for (std::size_t i = 0; i < s.size(); ++i)
                if (s[i] == '\n') {
                    // Charged per line found, on top of the size charged at entry.
                    countIteration(a.offset);
                    // A carriage return before the newline is cut off too: in "a\r\nb" the newline
                    // is at 2, so the length is 2 - 0 - 1 = 1 and the part is "a". Testing i >
                    // start first keeps s[i - 1] inside the current line and, at i = 0, inside the
                    // string.
                    parts.push_back(
                        Value::from(s.substr(start, i - start - (i > start && s[i - 1] == '\r'))));
                    start = i + 1;
                }
            // Text after the last newline counts only if there is some, so "a\n" gives one part
            // and an empty string gives none.
            if (start < s.size())
                parts.push_back(Value::from(s.substr(start)));
            return Value::from(std::move(parts));
        }
        if (name == "find" || name == "rfind" || name == "count" || name == "index") {
            const Value sub = a.get(0, "sub");
            if (!sub.isString())
                fail(a.offset, name + "() needs a string");
            if (name == "count") {
                // An empty needle fits before each character and at the end, so "abc" gives 4. It
                // must be answered here, because the loop below would never advance by a size of
                // 0.
                if (sub.string.empty())
                    return Value::from(std::int64_t(pyLength(self) + 1));
                std::int64_t c = 0;
                // The search resumes after the whole match, so matches don't overlap: "aaaa" holds
                // "aa" at 0 and 2, which makes 2.
                for (std::size_t p = s.find(sub.string); p != std::string::npos;
                     p = s.find(sub.string, p + sub.string.size()))
                    ++c;
                return Value::from(c);
            }
            const std::size_t p = name == "rfind" ? s.rfind(sub.string) : s.find(sub.string);
            if (p == std::string::npos) {
                // The one difference between "index" and "find": a miss is an error instead of -1.
                if (name == "index")
                    fail(a.offset, "substring not found");
                return Value::from(-1);
            }
            // The match is a byte position, but templates count characters. For "éa" and "a" the
            // byte position is 2, and the prefix "é" has length 1, so the result is 1.
            return Value::from(std::int64_t(pyLength(Value::from(s.substr(0, p)))));
        }
        // The roles are swapped for the filter: the iterable becomes its operand and this string,
        // the separator, its first argument.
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
            // The unsigned type matters: the character class functions of the C library are
            // undefined for negative values other than EOF.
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
                    // Digits and punctuation don't spoil the result but can't carry it either:
                    // "A1" is true, while "12" stays false because "cased" is never set.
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
            // Each pair is a two-element list, which a loop with two variables can unpack.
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
            // A key that isn't a string goes straight to the default. A member that is present is
            // returned as it is, even when its value is none.
            if (key.isString())
                if (const Value* v = self.member(key.string))
                    return *v;
            return a.get(1, "default", Value::none());
        }
    }
    // Also the end for kinds other than String and Object. fail() must not return, as there is no
    // value to give back after it.
    fail(a.offset, "'" + typeName(self) + "' object has no method '" + name + "'");
}

// Works in two modes: without a separator it collects words between runs of white space, otherwise
// it cuts at each exact match of the separator. Both fill "parts", which becomes the list at the
// end.
Value Interpreter::split(
    const std::string& s, const Value& sep, const Value& maxsplit, bool fromRight, std::size_t offset)
{
    std::int64_t limit = maxsplit.kind == Value::Kind::Int ? maxsplit.integer : -1;
    std::vector<std::string> parts;
    if (sep.isUndefined() || sep.isNone()) {
        // Runs of white space separate; leading and trailing white space is dropped.
        std::string current;
        bool inWord = false;
        std::vector<std::string> words;
        for (std::size_t pos = 0; pos < s.size();) {
            const std::size_t start = pos;
            utf8::next(s, pos);
            const std::string_view c = std::string_view(s).substr(start, pos - start);
            // A character is white space when the white-space prefix of its own bytes covers all
            // of them, which also handles characters of several bytes.
            const bool space = pySpacePrefix(c) == c.size();
            if (space) {
                // Only the first space after a word closes it, so further spaces in the run add no
                // empty parts.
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
        // With an empty separator the scans below would find a match without moving on and never
        // end.
        if (sep.string.empty())
            fail(offset, "empty separator");
        if (!fromRight) {
            std::size_t start = 0;
            while (true) {
                // A limit of 0 ends the search and leaves the rest whole: "a,b,c" with limit 1
                // gives "a" and "b,c". A negative limit is never decremented, so it never gets to
                // 0.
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
                // The size test comes first because the unsigned subtraction below would wrap. The
                // start given to rfind is the last place where a separator still ends at or before
                // "end".
                const std::size_t p = limit == 0 || end < sep.string.size()
                    ? std::string::npos
                    : s.rfind(sep.string, end - sep.string.size());
                if (p == std::string::npos) {
                    parts.push_back(s.substr(0, end));
                    // Parts were gathered from the right. "a,b,c" with limit 1 collects "c" and
                    // then "a,b", and the reversal restores reading order.
                    std::reverse(parts.begin(), parts.end());
                    break;
                }
                countIteration(offset);
                parts.push_back(s.substr(p + sep.string.size(), end - p - sep.string.size()));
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

} // namespace orisona::jinja
