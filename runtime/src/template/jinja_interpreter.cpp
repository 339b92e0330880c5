// The tree-walking evaluator: statements and expressions, and the render of a template.
#include "template/jinja_interpreter.h"

#include "tokenizer/utf8.h"

#include <algorithm>
#include <optional>

namespace orisona::jinja {

// ---- statements ----

Flow Interpreter::exec(const Node& n)
{
    step(n.offset);
    switch (n.type) {
    // A break or continue stops the rest of the body at once and is handed upward, through any
    // enclosing If, until execFor() acts on it.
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
            emit(text(v, n.offset), n.offset);
        return Flow::Normal;
    }
    // Kids alternate between condition and body, and an odd count means a final else body. With
    // if, elif and else there are 5 kids: conditions at 0 and 2, bodies at 1 and 3, else at 4.
    // Conditions after the first true one are not evaluated.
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
        // The copy in target shares its object with the variable, so the change is seen wherever
        // that namespace is held. This lets a loop body pass results to code after the loop.
        if (!n.attr.empty()) {
            Value target = lookup(n.names[0]);
            if (target.kind != Value::Kind::Object || !target.isNamespace)
                fail(n.offset,
                    "cannot set attribute '" + n.attr + "' of '" + n.names[0]
                        + "', which is not a namespace()");
            // An existing attribute is replaced in place; a new one goes at the end, so entries
            // keep the order in which they were first set.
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
    // The body's output becomes a value instead of being printed. Kid 0 is the body and the kids
    // after it are filters, applied in order, each to the result of the one before.
    case Type::SetBlock: {
        Value v = Value::from(capture(*n.kids[0]));
        for (std::size_t i = 1; i < n.kids.size(); ++i)
            v = filterNode(*n.kids[i], std::move(v));
        assign(n.names[0], std::move(v));
        return Flow::Normal;
    }
    // A macro is an ordinary variable holding a function, so this statement has to run before a
    // call can find the name.
    case Type::Macro:
        assign(n.name, makeMacro(n));
        return Flow::Normal;
    // Works like SetBlock, but the filtered text is printed and not stored.
    case Type::FilterBlock: {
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
    // Node types not handled above are treated as expressions, and their value is printed.
    default:
        emit(text(eval(n), n.offset), n.offset);
        return Flow::Normal;
    }
}

// Runs a body with output redirected to a local buffer. The previous target is kept in a local
// variable, so captures can nest, as when a macro is called inside a set block.
std::string Interpreter::capture(const Node& body)
{
    std::string buffer;
    std::string* saved = out;
    out = &buffer;
    try {
        exec(body);
    } catch (...) {
        // Without this, out would still point at the buffer after the buffer is destroyed.
        out = saved;
        throw;
    }
    out = saved;
    spend(buffer.size(), body.offset);
    return buffer;
}

// The number of items must match the names exactly. Anything iterate() accepts can be unpacked, so
// the string "ab" fills two names, while an undefined value has 0 items and fails.
void Interpreter::unpack(const Node& n, const std::vector<std::string>& names, const Value& v)
{
    const std::vector<Value> items = iterate(v, n.offset);
    if (items.size() != names.size())
        fail(n.offset,
            "cannot unpack " + std::to_string(items.size()) + " values into " + std::to_string(names.size())
                + " names");
    for (std::size_t i = 0; i < names.size(); ++i)
        assign(names[i], items[i]);
}

// Returns a copy of the items, so a list that changes while a loop runs does not disturb the walk.
// An object gives its keys, a string its characters, and an undefined value nothing, which sends a
// for loop to its else branch.
std::vector<Value> Interpreter::iterate(const Value& v, std::size_t offset)
{
    // Charged before the copy is made: the items a loop visits are its iterations.
    std::vector<Value> items;
    switch (v.kind) {
    case Value::Kind::Undefined:
        break;
    case Value::Kind::Array:
        countCopy(*v.array, offset);
        items = *v.array;
        break;
    case Value::Kind::Object:
        countIterations(v.object->size(), offset);
        for (const auto& [k, x] : *v.object) {
            touch(k.size(), offset);
            items.push_back(Value::from(k));
        }
        break;
    case Value::Kind::String: {
        // The count is in characters, as that is how many items result, while the touch below goes
        // by bytes.
        countIterations(pyLength(v), offset);
        touch(v.string.size(), offset);
        std::size_t pos = 0;
        while (pos < v.string.size()) {
            const std::size_t start = pos;
            utf8::next(v.string, pos);
            // Each item is cut from the bytes utf8::next() has just passed, so a two-byte letter
            // such as "é" stays one item.
            items.push_back(Value::from(v.string.substr(start, pos - start)));
        }
        break;
    }
    default:
        fail(offset, "'" + typeName(v) + "' object is not iterable");
    }
    return items;
}

Flow Interpreter::execFor(const Node& n)
{
    // Evaluated before the loop's scope is pushed, so in "for x in x" the second x is the outer
    // variable. Kid 1 is the body; kid 2 (else) and kid 3 (filter) may be null.
    const Value seq = eval(*n.kids[0]);
    std::vector<Value> items = iterate(seq, n.offset);
    const Node* body = n.kids[1].get();
    const Node* elseBody = n.kids[2].get();
    const Node* filter = n.kids[3].get();
    scopes.emplace_back();
    // Pops the scope on every way out, including an exception thrown from the body or the filter.
    struct Pop {
        Interpreter& in;
        ~Pop() { in.scopes.pop_back(); }
    } pop { *this };
    // The filter runs over all items before the first pass, because loop.length, loop.last and
    // loop.nextitem must count only the kept ones. For [1, 2, 3, 4] with x > 2, the length is 2.
    // This loop's own loop variable is not bound yet at this point.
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
    // One object serves the whole loop: loopValue points to it and each pass replaces its
    // contents, so a reference to loop kept by the template shows the latest pass.
    auto loop = std::make_shared<Object>();
    Value loopValue;
    loopValue.kind = Value::Kind::Object;
    loopValue.object = loop;
    // With 3 items, the first pass has index 1, revindex 3 and revindex0 2; the last has index 3,
    // revindex 1 and revindex0 0. At either end, the missing previtem or nextitem is undefined.
    for (std::size_t i = 0; i < length; ++i) {
        bindTargets(n, items[i]);
        // The pass number is captured by value and wraps around the arguments: with two values,
        // passes 0, 1 and 2 give the first, the second and the first again. The empty check also
        // prevents a modulo by zero.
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
        // Bound anew on each pass, so a body that has overwritten the name in this scope gets the
        // real loop back on the next one.
        scopes.back()["loop"] = loopValue;
        const Flow f = exec(*body);
        // Continue needs no case of its own, since by then exec() has already skipped the rest of
        // the body.
        if (f == Flow::Break)
            break;
    }
    // The length is taken after filtering, so else also runs when the filter rejects every item.
    // Leaving the loop by break does not trigger it.
    if (length == 0 && elseBody) {
        scopes.back().erase("loop");
        exec(*elseBody);
    }
    return Flow::Normal;
}

// A single name takes the item whole, even if it is a list: [1, 2] goes to x as a list, but is
// split for "k, v".
void Interpreter::bindTargets(const Node& n, const Value& item)
{
    if (n.names.size() == 1)
        assign(n.names[0], item);
    else
        unpack(n, n.names, item);
}

Value Interpreter::makeMacro(const Node& n)
{
    // The function keeps a bare pointer into the parsed tree, so the Template must outlive every
    // value that holds the macro.
    const Node* def = &n;
    return Value::from(Function([def](Interpreter& in, CallArgs& a) -> Value {
        // A macro may call itself, so each call takes a level of depth just as eval() does.
        DepthGuard guard(in, def->offset);
        Scope scope;
        if (a.args.size() > def->names.size())
            in.fail(a.offset,
                "macro '" + def->name + "' takes " + std::to_string(def->names.size()) + " arguments, "
                    + std::to_string(a.args.size()) + " given");
        // Each parameter is filled from the positional argument, else the keyword argument, else
        // its default. Defaults are evaluated at each call that needs them, not when the macro is
        // defined.
        for (std::size_t i = 0; i < def->names.size(); ++i) {
            const std::string& p = def->names[i];
            if (i < a.args.size()) {
                scope[p] = a.args[i];
            } else if (const Value* kw = a.keyword(p)) {
                scope[p] = *kw;
            } else {
                // Bound even without a value, so that a missing argument reads as undefined and
                // not as some outer variable of the same name.
                scope[p] = Value {};
                for (const auto& [name, expr] : def->kwargs)
                    if (name == p)
                        scope[p] = in.eval(*expr);
            }
        }
        // The base is the index of this call's own scope: with 3 scopes before the push it becomes
        // 3. It is saved per call because macros can call each other, and both exits below must
        // restore it together with the scope stack.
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

Value Interpreter::eval(const Node& n)
{
    // Held until the node and all its children are done, so the depth follows the real nesting of
    // the expression and is given back on return or on an exception.
    DepthGuard guard(*this, n.offset);
    step(n.offset);
    Value v = evalNode(n);
    if (v.kind == Value::Kind::String)
        touch(v.string.size(), n.offset);
    return v;
}

Value Interpreter::evalNode(const Node& n)
{
    switch (n.type) {
    case Type::Literal:
        return n.literal;
    case Type::Name:
        return lookup(n.name);
    // Lists and tuples both become arrays, so templates cannot tell them apart afterwards.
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
            // The duplicate search below walks all entries so far, so its cost is charged first; a
            // large literal would otherwise do quadratic work for a linear charge.
            step(n.offset, o.size());
            bool replaced = false;
            // A repeated key takes the later value but keeps its first position: {'a': 1, 'b': 2,
            // 'a': 3} gives a = 3, then b = 2.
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
        // The local copy of the function value keeps the callee alive even if the call reassigns
        // the variable it came from.
        const Value fn = eval(*n.kids[0]);
        CallArgs args = evalArgs(n, 1);
        if (fn.kind != Value::Kind::Function) {
            // Only a plain name or an attribute can be quoted in the message; other callees, such
            // as the result of another call, have no name to show.
            const std::string what = n.kids[0]->type == Type::Name ? "'" + n.kids[0]->name + "'"
                : n.kids[0]->type == Type::Attr                    ? "'" + n.kids[0]->name + "'"
                                                                   : "this value";
            fail(n.offset, what + (fn.isUndefined() ? " is undefined" : " is not callable"));
        }
        // Builtins, loop.cycle and macros share this signature, so the call needs no case for
        // each.
        return (*fn.function)(*this, args);
    }
    case Type::Filter:
        return filterNode(n, eval(*n.kids[0]));
    // Kid 0 is the value under test and the kids after it are arguments. The flag stands for "is
    // not" and inverts the result.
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
    // And and Or return one of the operands, not a boolean, and evaluate the right one only if the
    // left does not decide: an empty string or 'x' gives 'x'.
    case Type::And: {
        Value l = eval(*n.kids[0]);
        return l.truthy() ? eval(*n.kids[1]) : l;
    }
    case Type::Or: {
        Value l = eval(*n.kids[0]);
        return l.truthy() ? l : eval(*n.kids[1]);
    }
    // Kids follow the written order "A if C else B", so the condition is kid 1. Only the chosen
    // side is evaluated, and without an else the result is undefined.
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

// Positional arguments are evaluated first, then keyword arguments, each in stored order. firstKid
// skips the callee or the filtered value, and the offset lets the called function report errors at
// the call.
CallArgs Interpreter::evalArgs(const Node& n, std::size_t firstKid)
{
    CallArgs a;
    a.offset = n.offset;
    for (std::size_t i = firstKid; i < n.kids.size(); ++i)
        a.args.push_back(eval(*n.kids[i]));
    for (const auto& [k, e] : n.kwargs)
        a.kwargs.emplace_back(k, eval(*e));
    return a;
}

// The input arrives as v and kid 0 is not read here. That lets the filters of set and filter
// blocks, whose input is captured text, share this path with filters in expressions.
Value Interpreter::filterNode(const Node& f, Value v)
{
    CallArgs args = evalArgs(f, 1);
    return filter(f.name, std::move(v), args, f.offset);
}

namespace {

std::string renderTemplate(
    const Node& root, std::string_view source, const Object& globals, const TemplateLimits& limits)
{
    // Each render gets its own interpreter, so scopes and limit counters start afresh.
    Interpreter in(source, limits);
    in.scopes.emplace_back();
    // Globals fill scope 0 and the template's own variables get the scope above it. If a name
    // occurs twice in the list, the later entry wins.
    for (const auto& [k, v] : globals)
        in.scopes[0][k] = v;
    in.scopes.emplace_back();
    std::string out;
    // Must be set before exec(), as it is where output goes while no capture is active.
    in.out = &out;
    in.exec(root);
    return out;
}

} // namespace

namespace {

// Parsing takes memory and time in proportion to the source (tens of bytes of tree per byte).
std::string_view checkedSource(std::string_view source)
{
    // Called from the constructor's initializer, so an oversized source is refused before it is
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
    // Lexing and parsing use the stored copy, the same text render() later hands to the
    // interpreter, so node offsets fit it when an error is located.
    auto items = lex(m_source);
    m_root = parse(m_source, items, 200);
}

// Defaulted here, where Template::Node is a complete type, because deleting the tree needs its
// definition.
Template::~Template() = default;
Template::Template(Template&&) noexcept = default;

// Only reads the parsed tree, so a template parsed once can be rendered many times with different
// globals and limits.
std::string Template::render(const Object& globals, const TemplateLimits& limits) const
{
    return renderTemplate(*m_root, m_source, globals, limits);
}

} // namespace orisona::jinja
