// The globals every template sees: raise_exception, strftime_now, range, namespace and dict.
#include "template/jinja_interpreter.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace orisona::jinja {

namespace {

// Indexed with month - 1, so formatDate() needs a month from 1 to 12.
const char* const kMonths[] = { "January", "February", "March", "April", "May", "June", "July", "August",
    "September", "October", "November", "December" };
// Monday comes first, matching the weekday number formatDate() computes.
const char* const kWeekdays[]
    = { "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday", "Sunday" };

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d)
{
    // January and February count as the last months of the year before, which puts a leap day at
    // the very end of the shifted year.
    y -= m <= 2;
    // The 400-year cycle, rounded down: subtracting 399 first makes year -1 give -400 / 400 = -1,
    // where plain division would give 0.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = unsigned(y - era * 400);
    // Day of the shifted year, 0 on 1 March: for 1 January the month term is 10, so (1530 + 2) / 5
    // + 1 - 1 = 306.
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // A cycle has 146097 days, and 719468 moves day 0 from 1 March of year 0 to 1970-01-01. That
    // date gives era 4, yoe 369 and doe 135080, so 584388 + 135080 - 719468 = 0.
    return era * 146097 + std::int64_t(doe) - 719468;
}

} // namespace

// strftime with English names (the C library's would follow the process locale).
std::string formatDate(std::string_view format, const CalendarDate& date, int hour, int minute, int second)
{
    const std::int64_t days = daysFromCivil(date.year, unsigned(date.month), unsigned(date.day));
    // The remainder is negative for dates before 1970, and adding 7 keeps the index in range: day
    // -1 gives (-1 + 7 + 3) % 7 = 2, a Wednesday.
    const int weekday = int(((days % 7) + 7 + 3) % 7); // 1970-01-01 was a Thursday (3, Monday = 0)
    // Counted from 1, so 1 January is day 1.
    const int yday = int(days - daysFromCivil(date.year, 1, 1)) + 1;
    auto two = [](int v) {
        char b[12]; // any int: sign, ten digits, NUL
        std::snprintf(b, sizeof b, "%02d", v);
        return std::string(b);
    };
    std::string out;
    for (std::size_t i = 0; i < format.size(); ++i) {
        // A percent sign that ends the format has no conversion letter after it and is copied as
        // it stands.
        if (format[i] != '%' || i + 1 >= format.size()) {
            out.push_back(format[i]);
            continue;
        }
        char c = format[++i];
        bool noPad = false;
        // A minus drops the padding: on the 5th, "%d" gives "05" and "%-d" gives "5".
        if (c == '-' && i + 1 < format.size()) {
            noPad = true;
            c = format[++i];
        }
        auto num = [&](int v) { return noPad ? std::to_string(v) : two(v); };
        switch (c) {
        case 'd':
            out += num(date.day);
            break;
        // Padded to two columns with a space instead of a zero.
        case 'e':
            if (date.day < 10)
                out.push_back(' ');
            out += std::to_string(date.day);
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
        // Here Sunday is 0, so weekday 6 becomes 7 % 7 = 0; 'u' below runs from 1 for Monday to 7
        // for Sunday.
        case 'w':
            out += std::to_string((weekday + 1) % 7);
            break;
        case 'u':
            out += std::to_string(weekday + 1);
            break;
        // Three digits by default: 1 February is "032", or "32" with the minus.
        case 'j': {
            char b[12];
            std::snprintf(b, sizeof b, noPad ? "%d" : "%03d", yday);
            out += b;
            break;
        }
        case 'H':
            out += num(hour);
            break;
        case 'I':
            // The twelve-hour clock has no zero: hours 0 and 12 both give 12, and 13 gives 1.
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
        // An unknown letter is written back with its percent sign, so it shows in the output and
        // raises no error.
        default:
            out.push_back('%');
            out.push_back(c);
        }
    }
    return out;
}

Object builtinGlobals(const CalendarDate& date, int hour, int minute, int second)
{
    Object g;
    // Ends the render by throwing, with the call's offset turned into a line and column of the
    // template source.
    g.emplace_back("raise_exception", Value::from(Function([](Interpreter& in, CallArgs& a) -> Value {
        const std::string message = in.text(a.get(0, "message"), a.offset);
        const auto [line, column] = lineColumn(in.source, a.offset);
        throw TemplateError("the chat template refused the conversation: " + message, line, column);
    })));
    // The date and time are captured by value because the function is called long after
    // builtinGlobals() has returned. Repeated calls in a render therefore agree with each other.
    g.emplace_back("strftime_now",
        Value::from(Function([date, hour, minute, second](Interpreter& in, CallArgs& a) -> Value {
            const Value format = a.get(0, "format");
            if (!format.isString())
                in.fail(a.offset, "strftime_now() needs a format string");
            return Value::from(formatDate(format.string, date, hour, minute, second));
        })));
    g.emplace_back("range", Value::from(Function([](Interpreter& in, CallArgs& a) -> Value {
        // Checked ahead of the branches below, which read the integer field directly. A float such
        // as 3.0 is refused, not rounded.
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
        // Rounded up because a partial last step still yields an item: range(0, 10, 3) has 10 / 3
        // = 3.33, so 4 items (0, 3, 6, 9). The cap keeps the conversion to size_t in range, and a
        // range running the wrong way has no positive count and gives an empty list.
        if (count > 0)
            in.countIterations(std::size_t(std::min<long double>(std::ceil(count), 1e18L)), a.offset);
        Array out;
        for (std::int64_t i = start; step > 0 ? i < stop : i > stop; i += step)
            out.push_back(Value::from(i));
        return Value::from(std::move(out));
    })));
    // The entries are copied into a new object, so attributes added to the namespace later do not
    // appear in a dict passed as argument.
    g.emplace_back("namespace", Value::from(Function([](Interpreter&, CallArgs& a) -> Value {
        Object o;
        for (const Value& v : a.args)
            if (v.kind == Value::Kind::Object)
                o.insert(o.end(), v.object->begin(), v.object->end());
        for (auto& kv : a.kwargs)
            o.push_back(kv);
        Value ns = Value::from(std::move(o));
        // This mark is what lets a set statement assign to an attribute; exec() refuses any target
        // without it.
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

} // namespace orisona::jinja
