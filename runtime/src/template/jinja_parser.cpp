// Recursive-descent parser with Jinja's operator precedence, lowest first: conditional
// expression, or, and, not, comparisons (==, !=, <, <=, >, >=, in, not in), + and -, ~,
// * / // %, **, unary minus, then postfix (attribute, subscript, call) with filters and
// tests applied last (so `x | trim + y` is `(x | trim) + y`).
#include "template/jinja_internal.h"

#include <charconv>
#include <cstdlib>

namespace orisona::jinja {
namespace {

using Type = Template::Node::Type;

// Turns the lexer's items into a tree of nodes by recursive descent. parseBody walks the items in
// order, passing statements to a method of their own, and these call parseBody again for nested
// blocks. Expressions descend one precedence level per method, from parseOr down to parsePrimary.
// All methods share a cursor: m_item picks the item, m_toks points to its tokens and m_pos is the
// next token. A method that consumes a tag must check that it has ended and step m_item past it.
// Errors leave through syntaxError with a source offset.
NodePtr makeNode(Type type, std::size_t offset)
{
    auto n = std::make_unique<Template::Node>();
    n->type = type;
    n->offset = offset;
    return n;
}

// Good for one run, since the cursor isn't reset. It refers to the source and the items without
// owning them, so both must outlive it.
class Parser {
public:
    Parser(std::string_view source, std::vector<Item>& items, int maxDepth)
        : m_src(source)
        , m_items(items)
        , m_maxDepth(maxDepth)
    {
    }

    // With no end words, the body runs to the last item. A stray "endif" at this level is then
    // reported as an unknown statement.
    NodePtr parseTemplate()
    {
        std::string end;
        auto body = parseBody({}, end);
        return body;
    }

private:
    // ---- statements ----

    // Parses items until a statement whose first word is in `enders` (returned in `ender`, with
    // m_pos at that statement's tokens); at the top level (no enders) until the end.
    NodePtr parseBody(const std::vector<std::string_view>& enders, std::string& ender)
    {
        // Nested blocks recurse through here, so their depth is counted together with that of
        // expressions.
        DepthGuard guard(*this, m_items.empty() ? 0 : currentOffset());
        auto body = makeNode(Type::Body, currentOffset());
        while (m_item < m_items.size()) {
            Item& it = m_items[m_item];
            if (it.kind == Item::Text) {
                auto n = makeNode(Type::Text, it.offset);
                // The text is moved, not copied, which leaves the item empty; the same items can't
                // be parsed a second time.
                n->name = std::move(it.text);
                body->kids.push_back(std::move(n));
                ++m_item;
                continue;
            }
            // Points the token helpers at this item. They dereference m_toks, so none of them may
            // be used before this has happened.
            m_toks = &it.toks;
            m_pos = 0;
            if (it.kind == Item::Expr) {
                auto n = makeNode(Type::Output, it.offset);
                n->kids.push_back(parseExpression());
                expectEndOfTag();
                body->kids.push_back(std::move(n));
                ++m_item;
                continue;
            }
            const Tok& first = it.toks[0];
            if (first.kind != Tok::Name)
                error(first.offset, "expected a statement name");
            // An end word is left unconsumed: m_item stays on its tag and the caller steps over
            // it. A word that ends some other block isn't in the list and goes on to
            // parseStatement, which rejects it, as with "endif" directly inside a "for".
            for (std::string_view e : enders)
                if (first.text == e) {
                    ender = first.text;
                    return body;
                }
            body->kids.push_back(parseStatement());
        }
        // The items ran out inside a block. The error points at the start of the innermost open
        // block, where the mistake is easier to find than at the end of the source.
        if (!enders.empty()) {
            std::string list;
            for (std::string_view e : enders)
                list += (list.empty() ? "" : " or ") + std::string("{% ") + std::string(e) + " %}";
            error(m_blockStart.empty() ? m_src.size() : m_blockStart.back(),
                "this block is never closed: expected " + list);
        }
        return body;
    }

    // Reads the first word and hands over with m_pos on the token after it. Each branch must leave
    // m_item past everything it used, otherwise parseBody would see the same tag again.
    NodePtr parseStatement()
    {
        const Tok& first = next();
        const std::string word = first.text;
        const std::size_t at = first.offset;
        if (word == "if")
            return parseIf(at);
        if (word == "for")
            return parseFor(at);
        if (word == "set")
            return parseSet(at);
        if (word == "macro")
            return parseMacro(at);
        if (word == "filter")
            return parseFilterBlock(at);
        if (word == "break" || word == "continue") {
            // Checked while parsing, so a misplaced one is reported even if it would never be
            // executed.
            if (m_loopDepth == 0)
                error(at, "'" + word + "' outside a loop");
            expectEndOfTag();
            ++m_item;
            return makeNode(word == "break" ? Type::Break : Type::Continue, at);
        }
        if (word == "generation") {
            // transformers' marker of the assistant's part; it renders its body unchanged.
            expectEndOfTag();
            ++m_item;
            // No node type of its own is needed: the body becomes an ordinary child of the
            // surrounding one.
            return parseBlockBody(at, { "endgeneration" });
        }
        // Known Jinja statements get a message of their own, so they aren't mistaken for typing
        // errors.
        if (word == "call" || word == "include" || word == "import" || word == "from" || word == "extends"
            || word == "block")
            error(at, "'" + word + "' statements are not supported in chat templates");
        error(at, "unknown statement '" + word + "'");
    }

    // The body of a block up to its single end tag, which is consumed.
    NodePtr parseBlockBody(std::size_t at, std::vector<std::string_view> enders)
    {
        // Remembered while the block is open so that an unclosed block can be reported at its
        // opening tag. Callers must have consumed that tag already.
        m_blockStart.push_back(at);
        std::string ender;
        auto body = parseBody(enders, ender);
        m_blockStart.pop_back();
        m_toks = &m_items[m_item].toks;
        // parseBody stopped at the end word, which is token 0; anything after it must be an error.
        m_pos = 1;
        expectEndOfTag();
        ++m_item;
        return body;
    }

    // The children alternate between condition and body, with a last body for "else". The count
    // tells the cases apart: if and elif give 4 children, if, elif and else give 5, so an odd
    // count means there is an else.
    NodePtr parseIf(std::size_t at)
    {
        auto n = makeNode(Type::If, at);
        n->kids.push_back(parseExpression());
        expectEndOfTag();
        ++m_item;
        m_blockStart.push_back(at);
        while (true) {
            std::string ender;
            // A single loop handles a chain of "elif" tags, so a long chain doesn't nest and
            // doesn't use up depth.
            n->kids.push_back(parseBody({ "elif", "else", "endif" }, ender));
            m_toks = &m_items[m_item].toks;
            m_pos = 1;
            if (ender == "elif") {
                n->kids.push_back(parseExpression());
                expectEndOfTag();
                ++m_item;
                continue;
            }
            expectEndOfTag();
            ++m_item;
            if (ender == "else") {
                std::string end2;
                // After "else" only "endif" is accepted, so a second "else" or a later "elif" is
                // an error.
                n->kids.push_back(parseBody({ "endif" }, end2));
                m_toks = &m_items[m_item].toks;
                m_pos = 1;
                expectEndOfTag();
                ++m_item;
            }
            break;
        }
        m_blockStart.pop_back();
        return n;
    }

    // The children are stored in the fixed order iterable, body, else body, filter. The last two
    // are null when absent, but their places are always filled.
    NodePtr parseFor(std::size_t at)
    {
        auto n = makeNode(Type::For, at);
        // Takes one or more names separated by commas, as in "for k, v in d.items()".
        do {
            const Tok& t = next();
            if (t.kind != Tok::Name)
                error(t.offset, "expected a loop variable name");
            n->names.push_back(t.text);
        } while (acceptOp(","));
        const Tok& in = next();
        if (in.kind != Tok::Name || in.text != "in")
            error(in.offset, "expected 'in'");
        // Conditional expressions are switched off here. Otherwise "for x in a if x" would read
        // the "if" as the start of a conditional value and not as the loop's filter.
        n->kids.push_back(parseExpression(/*noCondExpr=*/true));
        NodePtr filter;
        if (acceptName("if"))
            filter = parseExpression();
        if (acceptName("recursive"))
            error(at, "recursive loops are not supported");
        expectEndOfTag();
        ++m_item;
        m_blockStart.push_back(at);
        ++m_loopDepth;
        std::string ender;
        n->kids.push_back(parseBody({ "else", "endfor" }, ender));
        // Lowered before the else body is parsed, because that body isn't part of the loop: a
        // "break" there must belong to an outer loop or is an error.
        --m_loopDepth;
        m_toks = &m_items[m_item].toks;
        m_pos = 1;
        expectEndOfTag();
        ++m_item;
        NodePtr elseBody;
        if (ender == "else") {
            std::string end2;
            elseBody = parseBody({ "endfor" }, end2);
            m_toks = &m_items[m_item].toks;
            m_pos = 1;
            expectEndOfTag();
            ++m_item;
        }
        m_blockStart.pop_back();
        // Pushed even when null, so that the filter keeps its position.
        n->kids.push_back(std::move(elseBody));
        n->kids.push_back(std::move(filter));
        return n;
    }

    // Covers three forms: one or more names with "=", one attribute with "=", and a block whose
    // rendered body becomes the value. Which one it is shows only at the "=", so the targets are
    // read first.
    NodePtr parseSet(std::size_t at)
    {
        const Tok& t = next();
        if (t.kind != Tok::Name)
            error(t.offset, "expected a variable name after 'set'");
        std::vector<std::string> names { t.text };
        std::string attr;
        // An attribute target and a list of names exclude each other: after "ns.x" a comma isn't
        // accepted as another target.
        if (acceptOp(".")) {
            const Tok& a = next();
            if (a.kind != Tok::Name)
                error(a.offset, "expected an attribute name");
            attr = a.text;
        } else {
            while (acceptOp(",")) {
                const Tok& more = next();
                if (more.kind != Tok::Name)
                    error(more.offset, "expected a variable name");
                names.push_back(more.text);
            }
        }
        if (acceptOp("=")) {
            auto n = makeNode(Type::Set, at);
            n->names = std::move(names);
            n->attr = std::move(attr);
            // The right side may be a bare tuple, so "set a, b = 1, 2" needs no parentheses.
            n->kids.push_back(parseTupleOrExpression());
            expectEndOfTag();
            ++m_item;
            return n;
        }
        if (names.size() != 1 || !attr.empty())
            error(at, "a block 'set' assigns one plain variable");
        auto n = makeNode(Type::SetBlock, at);
        n->names = std::move(names);
        // Filters stand in the opening tag and so are parsed before the body, in the order they
        // are written.
        while (acceptOp("|"))
            n->kids.push_back(parseFilterCall(at));
        expectEndOfTag();
        ++m_item;
        // The body is put in front of the filters already collected, giving the same layout as a
        // filter block: child 0 is the body, the rest are filters.
        n->kids.insert(n->kids.begin(), parseBlockBody(at, { "endset" }));
        return n;
    }

    // All parameters go into "names", and those with a default also into "kwargs". For "m(a, b=2)"
    // that is the names a and b and one entry for b.
    NodePtr parseMacro(std::size_t at)
    {
        auto n = makeNode(Type::Macro, at);
        const Tok& name = next();
        if (name.kind != Tok::Name)
            error(name.offset, "expected a macro name");
        n->name = name.text;
        expectOp("(");
        if (!acceptOp(")")) {
            do {
                // A name must follow each comma, so a trailing comma is an error here, although
                // parseArguments allows one in a call.
                const Tok& p = next();
                if (p.kind != Tok::Name)
                    error(p.offset, "expected a parameter name");
                n->names.push_back(p.text);
                if (acceptOp("="))
                    n->kwargs.emplace_back(p.text, parseExpression());
            } while (acceptOp(","));
            expectOp(")");
        }
        expectEndOfTag();
        ++m_item;
        n->kids.push_back(parseBlockBody(at, { "endmacro" }));
        return n;
    }

    NodePtr parseFilterBlock(std::size_t at)
    {
        auto n = makeNode(Type::FilterBlock, at);
        // Holds the first place for the body, which can only be parsed after the filters in the
        // opening tag.
        n->kids.push_back(nullptr);
        do
            n->kids.push_back(parseFilterCall(at));
        while (acceptOp("|"));
        expectEndOfTag();
        ++m_item;
        n->kids[0] = parseBlockBody(at, { "endfilter" });
        return n;
    }

    // A filter application without its operand ("name(args)"), operand filled in at render.
    NodePtr parseFilterCall(std::size_t at)
    {
        const Tok& t = next();
        if (t.kind != Tok::Name)
            error(t.offset, "expected a filter name");
        auto f = makeNode(Type::Filter, t.offset);
        f->name = t.text;
        // The empty first child keeps the operand's place, so arguments start at child 1 just as
        // in a filter written after "|".
        f->kids.push_back(nullptr);
        if (acceptOp("("))
            parseArguments(*f);
        (void)at;
        return f;
    }

    // ---- expressions ----

    struct DepthGuard {
        Parser& p;
        DepthGuard(Parser& parser, std::size_t offset)
            : p(parser)
        {
            // Bounds the recursion and with it the use of the native stack. One pair of
            // parentheses costs two levels, as it passes through parseExpression and parseUnary:
            // "{{ ((1)) }}" reaches 7, namely 1 for the body and 3 times 2 for the expressions.
            if (++p.m_depth > p.m_maxDepth)
                p.error(offset, "nested too deeply");
        }
        // Gives the level back on each way out of the method, including early returns.
        ~DepthGuard() { --p.m_depth; }
    };

    // A single expression without a comma comes back unchanged; the tuple node exists only once a
    // comma has been seen.
    NodePtr parseTupleOrExpression()
    {
        const std::size_t at = peekOffset();
        auto first = parseExpression();
        if (!peekOp(","))
            return first;
        auto t = makeNode(Type::Tuple, at);
        t->kids.push_back(std::move(first));
        while (acceptOp(",")) {
            // Allows a trailing comma, so "1," at the end of a tag is a tuple of one.
            if (atEnd())
                break;
            t->kids.push_back(parseExpression());
        }
        return t;
    }

    // The entry for a full expression, and the point through which brackets, arguments and
    // subscripts recurse. The flag stops before an "if" and leaves it to the caller.
    NodePtr parseExpression(bool noCondExpr = false)
    {
        DepthGuard guard(*this, peekOffset());
        auto expr = parseOr();
        if (noCondExpr)
            return expr;
        while (peekName("if")) {
            const std::size_t at = next().offset;
            auto n = makeNode(Type::Cond, at);
            // The children are in source order: value, condition, alternative. The condition is
            // child 1, not child 0.
            n->kids.push_back(std::move(expr));
            n->kids.push_back(parseOr());
            // The alternative is a full expression, so "a if b else c if d else e" takes "c if d
            // else e" as its last part. Without an "else" this child is null.
            n->kids.push_back(acceptName("else") ? parseExpression() : nullptr);
            expr = std::move(n);
        }
        return expr;
    }

    NodePtr parseOr()
    {
        auto left = parseAnd();
        // A loop instead of recursion, which groups to the left: "a or b or c" becomes "(a or b)
        // or c". The levels below follow the same pattern.
        while (peekName("or")) {
            auto n = makeNode(Type::Or, next().offset);
            n->kids.push_back(std::move(left));
            n->kids.push_back(parseAnd());
            left = std::move(n);
        }
        return left;
    }

    NodePtr parseAnd()
    {
        auto left = parseNot();
        while (peekName("and")) {
            auto n = makeNode(Type::And, next().offset);
            n->kids.push_back(std::move(left));
            n->kids.push_back(parseNot());
            left = std::move(n);
        }
        return left;
    }

    // Binds looser than comparisons: "not a == b" is "not (a == b)". Repeated "not" recurses, so
    // it has a guard of its own.
    NodePtr parseNot()
    {
        if (peekName("not")) {
            DepthGuard guard(*this, peekOffset());
            auto n = makeNode(Type::Not, next().offset);
            n->kids.push_back(parseNot());
            return n;
        }
        return parseCompare();
    }

    NodePtr parseCompare()
    {
        auto left = parseMath1();
        // Comparisons chain to the left as ordinary binary nodes: "a < b < c" is read as "(a < b)
        // < c".
        while (true) {
            std::string op;
            std::size_t at = peekOffset();
            if (peekOp("==") || peekOp("!=") || peekOp("<") || peekOp("<=") || peekOp(">") || peekOp(">=")) {
                op = next().text;
            } else if (peekName("in")) {
                next();
                // Looks one token ahead, since "not" belongs to this level only if "in" follows.
                // Otherwise the cursor stays put and the word is left to the caller.
                op = "in";
            } else if (peekName("not") && m_pos + 1 < m_toks->size() && (*m_toks)[m_pos + 1].kind == Tok::Name
                && (*m_toks)[m_pos + 1].text == "in") {
                m_pos += 2;
                op = "notin";
            } else {
                return left;
            }
            auto n = makeNode(Type::Binary, at);
            n->name = op;
            n->kids.push_back(std::move(left));
            n->kids.push_back(parseMath1());
            left = std::move(n);
        }
    }

    // Shared by the arithmetic levels: reads an operand from the next tighter level, then folds in
    // operators from "ops" as long as they follow, grouping to the left. "10 - 4 - 3" becomes "(10
    // - 4) - 3", which is 3.
    NodePtr parseBinaryLevel(NodePtr (Parser::*nextLevel)(), std::initializer_list<std::string_view> ops)
    {
        auto left = (this->*nextLevel)();
        while (true) {
            std::string_view found;
            // Tokens are compared as a whole, so "/" doesn't match a "//" token and the order of
            // the list is irrelevant.
            for (std::string_view op : ops)
                if (peekOp(op))
                    found = op;
            if (found.empty())
                return left;
            auto n = makeNode(Type::Binary, next().offset);
            n->name = std::string(found);
            n->kids.push_back(std::move(left));
            n->kids.push_back((this->*nextLevel)());
            left = std::move(n);
        }
    }

    // "+" and "-" bind looser than "~", so a ~ 1 + 2 is read as (a ~ 1) + 2.
    NodePtr parseMath1() { return parseBinaryLevel(&Parser::parseConcat, { "+", "-" }); }
    NodePtr parseConcat() { return parseBinaryLevel(&Parser::parseMath2, { "~" }); }
    NodePtr parseMath2() { return parseBinaryLevel(&Parser::parsePow, { "*", "/", "//", "%" }); }
    NodePtr parsePow()
    {
        // Also groups to the left: 2 ** 3 ** 2 is (2 ** 3) ** 2 = 64. Its operands include their
        // sign, so -2 ** 2 is (-2) ** 2 = 4. The cast names the overload without parameters, which
        // is the one that applies filters.
        return parseBinaryLevel(static_cast<NodePtr (Parser::*)()>(&Parser::parseUnary), { "**" });
    }

    NodePtr parseUnary() { return parseUnary(true); }

    // As Jinja: a sign applies to its operand before filters, so `-1 | abs` is `(-1) | abs`.
    NodePtr parseUnary(bool withFilters)
    {
        DepthGuard guard(*this, peekOffset());
        NodePtr node;
        if (peekOp("-") || peekOp("+")) {
            const Tok& t = next();
            node = makeNode(Type::Unary, t.offset);
            node->name = t.text;
            // The operand is parsed without filters, so they stay for the outermost sign and wrap
            // the whole signed value. Attributes, subscripts and calls still bind tighter than the
            // sign.
            node->kids.push_back(parseUnary(false));
        } else {
            node = parsePostfix(parsePrimary());
        }
        if (!withFilters)
            return node;
        // Filters and tests bind to the operand before any binary operator.
        while (true) {
            if (acceptOp("|")) {
                const Tok& t = next();
                if (t.kind != Tok::Name)
                    error(t.offset, "expected a filter name after '|'");
                auto f = makeNode(Type::Filter, t.offset);
                f->name = t.text;
                f->kids.push_back(std::move(node));
                if (acceptOp("("))
                    parseArguments(*f);
                // A filter's result can be used further without parentheses: "x | split(',')[0]"
                // takes the first item of the result.
                node = parsePostfix(std::move(f));
            } else if (peekName("is")) {
                const std::size_t at = next().offset;
                auto test = makeNode(Type::Test, at);
                // The negation is kept as a flag on the test node, so "x is not none" makes no
                // separate Not node.
                test->flag = acceptName("not");
                const Tok& t = next();
                if (t.kind != Tok::Name)
                    error(t.offset, "expected a test name after 'is'");
                test->name = t.text;
                test->kids.push_back(std::move(node));
                if (acceptOp("(")) {
                    parseArguments(*test);
                } else if (!atEnd() && startsOperand()) {
                    // `x is divisibleby 3`: one argument without parentheses.
                    test->kids.push_back(parsePrimary());
                }
                // The test becomes the operand of the next round, so filters and further tests can
                // follow it.
                node = std::move(test);
            } else {
                return node;
            }
        }
    }

    // Whether the next token can begin a test's bare argument (not an operator or keyword).
    bool startsOperand() const
    {
        // Reads the current token without a check, so the caller must have made sure that there is
        // one.
        const Tok& t = (*m_toks)[m_pos];
        if (t.kind == Tok::Name)
            return t.text != "and" && t.text != "or" && t.text != "if" && t.text != "else" && t.text != "not"
                && t.text != "in" && t.text != "is";
        // Numbers and strings qualify; among the operators only those that open a tuple or list
        // do.
        return t.kind != Tok::Op || t.text == "(" || t.text == "[";
    }

    // Reads one literal, name or bracketed form and nothing after it; attributes, subscripts and
    // calls are added by parsePostfix.
    NodePtr parsePrimary()
    {
        if (atEnd())
            error(peekOffset(), "expected an expression");
        const Tok& t = next();
        switch (t.kind) {
        case Tok::String: {
            auto n = makeNode(Type::Literal, t.offset);
            std::string s = t.text;
            // Adjacent string literals concatenate.
            while (!atEnd() && (*m_toks)[m_pos].kind == Tok::String)
                s += next().text;
            n->literal = Value::from(std::move(s));
            return n;
        }
        case Tok::Int: {
            auto n = makeNode(Type::Literal, t.offset);
            n->literal = Value::from(intLiteral(t));
            return n;
        }
        case Tok::Float: {
            // The lexer's float syntax is Python's; one too large is inf, as in Python.
            auto n = makeNode(Type::Literal, t.offset);
            double v = 0.0;
            if (parsePyFloat(t.text, v) != NumberText::Ok)
                error(t.offset, "malformed number '" + shortened(t.text) + "'");
            n->literal = Value::from(v);
            return n;
        }
        case Tok::Name: {
            // Starts as a literal for the constants in both spellings, Jinja's and Python's, and
            // is changed into a name node for other words. These words therefore can't be used as
            // variables.
            auto n = makeNode(Type::Literal, t.offset);
            if (t.text == "true" || t.text == "True")
                n->literal = Value::from(true);
            else if (t.text == "false" || t.text == "False")
                n->literal = Value::from(false);
            else if (t.text == "none" || t.text == "None")
                n->literal = Value::none();
            else {
                n->type = Type::Name;
                n->name = t.text;
            }
            return n;
        }
        case Tok::Op:
            break;
        }
        // Parentheses are either grouping or a tuple: "()" is an empty tuple, "(a)" just a, and
        // "(a,)" a tuple of one. It is the comma that decides.
        if (t.text == "(") {
            if (acceptOp(")"))
                return makeNode(Type::Tuple, t.offset);
            auto first = parseExpression();
            if (acceptOp(")"))
                return first;
            auto tuple = makeNode(Type::Tuple, t.offset);
            tuple->kids.push_back(std::move(first));
            while (acceptOp(",")) {
                if (peekOp(")"))
                    break;
                tuple->kids.push_back(parseExpression());
            }
            expectOp(")");
            return tuple;
        }
        if (t.text == "[") {
            auto list = makeNode(Type::List, t.offset);
            // Testing for the closing bracket at the top of each round accepts both an empty list
            // and a trailing comma.
            while (!acceptOp("]")) {
                list->kids.push_back(parseExpression());
                if (!acceptOp(",")) {
                    expectOp("]");
                    break;
                }
            }
            return list;
        }
        if (t.text == "{") {
            auto dict = makeNode(Type::Dict, t.offset);
            while (!acceptOp("}")) {
                // Keys and values alternate as children, so a dict with 2 entries has 4. Keys are
                // full expressions: a bare word there is a variable, not a string.
                dict->kids.push_back(parseExpression());
                expectOp(":");
                dict->kids.push_back(parseExpression());
                if (!acceptOp(",")) {
                    expectOp("}");
                    break;
                }
            }
            return dict;
        }
        error(t.offset, "unexpected '" + t.text + "'");
    }

    // Wraps the node again for each suffix, so the last one ends up outermost: "a.b[0]" is an
    // index node around an attribute node around a.
    NodePtr parsePostfix(NodePtr node)
    {
        while (!atEnd()) {
            const Tok& t = (*m_toks)[m_pos];
            if (t.kind != Tok::Op)
                break;
            if (t.text == ".") {
                ++m_pos;
                const Tok& name = next();
                auto n = makeNode(Type::Attr, name.offset);
                if (name.kind == Tok::Name) {
                    n->name = name.text;
                } else if (name.kind == Tok::Int) {
                    n->type = Type::Index;
                    n->kids.push_back(std::move(node));
                    auto idx = makeNode(Type::Literal, name.offset);
                    idx->literal = Value::from(intLiteral(name));
                    n->kids.push_back(std::move(idx));
                    node = std::move(n);
                    continue;
                } else {
                    error(name.offset, "expected an attribute name after '.'");
                }
                n->kids.push_back(std::move(node));
                node = std::move(n);
            } else if (t.text == "[") {
                const std::size_t at = t.offset;
                ++m_pos;
                NodePtr parts[3];
                bool slice = false;
                // Reads up to three parts separated by colons, any of which may be missing.
                // "[1:2]" fills parts 0 and 1, "[::2]" only part 2, and "[:]" none, but the colon
                // still marks it as a slice.
                for (int k = 0; k < 3; ++k) {
                    if (!peekOp(":") && !peekOp("]"))
                        parts[k] = parseExpression();
                    if (k < 2 && acceptOp(":")) {
                        slice = true;
                        continue;
                    }
                    break;
                }
                expectOp("]");
                // A part may be missing only in a slice; "x[]" is an error.
                if (!slice && !parts[0])
                    error(at, "empty subscript");
                auto n = makeNode(slice ? Type::Slice : Type::Index, at);
                n->kids.push_back(std::move(node));
                n->kids.push_back(std::move(parts[0]));
                // A slice always has four children, some perhaps null, which the interpreter's
                // slice() relies on. A plain index has two.
                if (slice) {
                    n->kids.push_back(std::move(parts[1]));
                    n->kids.push_back(std::move(parts[2]));
                }
                node = std::move(n);
            } else if (t.text == "(") {
                ++m_pos;
                auto n = makeNode(Type::Call, t.offset);
                n->kids.push_back(std::move(node));
                parseArguments(*n);
                node = std::move(n);
            } else {
                break;
            }
        }
        return node;
    }

    // Arguments after "(" up to and including ")": positional kids and keyword arguments.
    void parseArguments(Template::Node& call)
    {
        // Expects "(" to be consumed already, and appends after the children the node has, so
        // child 0 stays the callee or operand. A trailing comma is accepted.
        while (!acceptOp(")")) {
            // A name counts as a keyword only if a "=" token comes right after it. "==" is a token
            // of its own, so "f(a == 1)" passes one positional argument.
            if (!atEnd() && (*m_toks)[m_pos].kind == Tok::Name && m_pos + 1 < m_toks->size()
                && (*m_toks)[m_pos + 1].kind == Tok::Op && (*m_toks)[m_pos + 1].text == "=") {
                std::string key = next().text;
                next();
                call.kwargs.emplace_back(std::move(key), parseExpression());
            } else {
                // As in Python, positional arguments may not follow keyword arguments.
                if (!call.kwargs.empty())
                    error(peekOffset(), "positional argument after keyword argument");
                call.kids.push_back(parseExpression());
            }
            if (!acceptOp(",")) {
                expectOp(")");
                break;
            }
        }
    }

    // ---- token helpers ----

    bool atEnd() const { return m_pos >= m_toks->size(); }
    std::size_t currentOffset() const
    {
        return m_item < m_items.size() ? m_items[m_item].offset : m_src.size();
    }
    // Also works at the end of a tag, where it gives the position after the last token, so that an
    // error about something absent still has a place to point to.
    std::size_t peekOffset() const
    {
        if (!atEnd())
            return (*m_toks)[m_pos].offset;
        return m_toks->empty() ? currentOffset() : m_toks->back().offset + m_toks->back().text.size();
    }
    // The reference stays valid while the cursor moves on, because the parser never changes the
    // token lists.
    const Tok& next()
    {
        if (atEnd())
            error(peekOffset(), "unexpected end of tag");
        return (*m_toks)[m_pos++];
    }
    bool peekOp(std::string_view op) const
    {
        return !atEnd() && (*m_toks)[m_pos].kind == Tok::Op && (*m_toks)[m_pos].text == op;
    }
    bool peekName(std::string_view name) const
    {
        return !atEnd() && (*m_toks)[m_pos].kind == Tok::Name && (*m_toks)[m_pos].text == name;
    }
    // The accept helpers move the cursor only on a match, so they can be tried one after another.
    bool acceptOp(std::string_view op)
    {
        if (!peekOp(op))
            return false;
        ++m_pos;
        return true;
    }
    bool acceptName(std::string_view name)
    {
        if (!peekName(name))
            return false;
        ++m_pos;
        return true;
    }
    void expectOp(std::string_view op)
    {
        if (!acceptOp(op))
            error(peekOffset(), "expected '" + std::string(op) + "'" + found());
    }
    // Called before a tag is left, so that leftover tokens are reported and not silently dropped.
    void expectEndOfTag()
    {
        if (!atEnd())
            error(peekOffset(), "unexpected '" + (*m_toks)[m_pos].text + "'; expected the end of the tag");
    }
    std::string found() const
    {
        return atEnd() ? " before the end of the tag" : ", found '" + (*m_toks)[m_pos].text + "'";
    }
    // A number as written in the template: digits the lexer read, which may exceed 64 bits
    // (Python would make a big integer; values here are 64-bit).
    std::int64_t intLiteral(const Tok& t) const
    {
        std::int64_t v = 0;
        // A number too large is told apart from a malformed one, so the message can give the real
        // reason. Both errors end in a function that doesn't return, so no case falls through.
        switch (parsePyInt(t.text, v)) {
        case NumberText::Ok:
            return v;
        case NumberText::OutOfRange:
            error(t.offset, "the integer " + shortened(t.text) + " is larger than 64 bits can hold");
        case NumberText::Invalid:
            break;
        }
        error(t.offset, "malformed number '" + shortened(t.text) + "'");
    }
    static std::string shortened(const std::string& text)
    {
        // Keeps messages readable: 30 digits are shown as the first 20 and a note of the length,
        // while up to 24 characters are shown in full.
        return text.size() <= 24 ? text : text.substr(0, 20) + "… (" + std::to_string(text.size()) + " characters)";
    }
    // Marked as not returning, which lets the callers go on without a return value after it.
    [[noreturn]] void error(std::size_t offset, const std::string& message) const
    {
        syntaxError(m_src, offset, message);
    }

    std::string_view m_src;
    // Not const, because parseBody moves the text out of the items.
    std::vector<Item>& m_items;
    std::size_t m_item = 0;
    const std::vector<Tok>* m_toks = nullptr;
    std::size_t m_pos = 0;
    // Opening offsets of the blocks being parsed, innermost last. A block that is completed
    // removes its own entry.
    std::vector<std::size_t> m_blockStart;
    // Counts the loop bodies around the current position; it is used only to accept or reject
    // "break" and "continue".
    int m_loopDepth = 0;
    // Shared by blocks and expressions and changed only through DepthGuard.
    int m_depth = 0;
    int m_maxDepth;
};

} // namespace

// The one entry point visible outside the file. The items are used up, as their text moves into
// the tree.
NodePtr parse(std::string_view source, std::vector<Item>& items, int maxDepth)
{
    Parser parser(source, items, maxDepth);
    return parser.parseTemplate();
}

} // namespace orisona::jinja
