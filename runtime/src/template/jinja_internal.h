#pragma once
// Internals of the Jinja interpreter shared by its lexer, parser and evaluator.
#include "template/jinja.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace orisona::jinja {

struct Tok {
    enum Kind { Name, Int, Float, String, Op };
    Kind kind = Op;
    std::string text; // identifier, number, unescaped string or operator
    std::size_t offset = 0; // in the source
};

struct Item {
    enum Kind { Text, Expr, Stmt, Comment };
    Kind kind = Text;
    std::string text; // Text only, whitespace control applied
    std::vector<Tok> toks; // Expr and Stmt
    std::size_t offset = 0;
};

std::vector<Item> lex(std::string_view source);
std::pair<int, int> lineColumn(std::string_view source, std::size_t offset);
[[noreturn]] void syntaxError(std::string_view source, std::size_t offset, const std::string& message);
// Lengths of the leading / trailing white space (Python's str.isspace) of UTF-8 text.
std::size_t pySpacePrefix(std::string_view s);
std::size_t pySpaceSuffix(std::string_view s);

// Python's int(text) and float(text) on text already stripped of white space, within what a
// Value holds: digits may be grouped by single underscores, float() also takes "inf",
// "infinity" and "nan" in any case. A float too large is ±inf and one too small ±0.0, as in Python;
// an integer outside 64 bits is OutOfRange (Python's would be a big integer).
enum class NumberText { Ok, Invalid, OutOfRange };
NumberText parsePyInt(std::string_view text, std::int64_t& out);
NumberText parsePyFloat(std::string_view text, double& out);
// The double `d` as a 64-bit integer, truncated toward zero (Python's int(d)); OutOfRange for
// ±inf and values beyond 64 bits, Invalid for nan.
NumberText truncateToInt(double d, std::int64_t& out);

using NodePtr = std::unique_ptr<Template::Node>;

struct Template::Node {
    enum class Type {
        // statements
        Body,
        Text,
        Output,
        If,
        For,
        Set,
        SetBlock,
        Macro,
        Break,
        Continue,
        FilterBlock,
        // expressions
        Literal,
        Name,
        Attr,
        Index,
        Slice,
        Call,
        Filter,
        Test,
        Unary,
        Binary,
        And,
        Or,
        Not,
        Cond,
        List,
        Tuple,
        Dict
    };
    Type type = Type::Body;
    std::size_t offset = 0;
    std::string name; // identifier, operator, filter/test/attribute name, or text
    std::string attr; // Set: attribute of a namespace target
    Value literal;
    bool flag = false; // Test: negated; For: has else; Slice: parts present are non-null kids
    std::vector<std::string> names; // For/Set targets, Macro parameters
    std::vector<NodePtr> kids;
    std::vector<std::pair<std::string, NodePtr>> kwargs; // Call/Filter keyword arguments, Macro defaults
};

// strftime with English month and day names (never the process locale's).
std::string formatDate(std::string_view format, const CalendarDate& date, int hour, int minute, int second);
// raise_exception, strftime_now (for `date` at the given time of day), range, namespace, dict.
Object builtinGlobals(const CalendarDate& date, int hour, int minute, int second);

// Parses lexed items into a Body node. `source` is for error positions.
NodePtr parse(std::string_view source, std::vector<Item>& items, int maxDepth);

} // namespace orisona::jinja
