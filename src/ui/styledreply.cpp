/*
 * Turns a reply into styled runs and then into Qt rich text. `spans` gives each UTF-16 unit a
 * style, lets two pattern passes overwrite that list, and merges equal neighbours into runs.
 * `toHtml` walks the runs in order, escapes each slice and wraps it in the markup of its style.
 * The compiled patterns are the only state kept between calls.
 */
#include "styledreply.h"

#include "scripture/regexview.h"

#include <QRegularExpression>

using namespace Qt::StringLiterals;

namespace StyledReply {

namespace {

// Compiled once per process; an invalid pattern leaves its pass out.
const QRegularExpression& quotationPattern()
{
    // The inside excludes both closing marks, so a match ends at the first one. The marks belong
    // to the match and turn italic too.
    static const QRegularExpression pattern(u"[“\"][^”\"]{2,400}[”\"]"_s);
    return pattern;
}

const QRegularExpression& referencePattern()
{
    // “1 John 4:7–8” uses the optional leading number and the verse range; “Song of Songs 2:1”
    // needs the optional “of”.
    static const QRegularExpression pattern(
        u"(?:[1-3]\\s)?[A-Z][a-z]+(?:\\s(?:of\\s)?[A-Z][a-z]+){0,2}\\s\\d{1,3}:\\d{1,3}(?:[–-]\\d{1,3})?"_s);
    return pattern;
}

void mark(QList<Style>& styles, QStringView text, const QRegularExpression& pattern, Style style)
{
    if (!pattern.isValid())
        return;
    auto matches = regexGlobalMatchView(pattern, text);
    while (matches.hasNext()) {
        const auto match = matches.next();
        const qsizetype start = match.capturedStart();
        const qsizetype end = match.capturedEnd();
        if (start < 0 || end > styles.size() || end <= start)
            continue;
        for (qsizetype i = start; i < end; ++i)
            styles[i] = style;
    }
}

QString escaped(QStringView text)
{
    QString out;
    out.reserve(text.size() + text.size() / 8);
    for (const QChar c : text) {
        switch (c.unicode()) {
        case u'&':
            out += u"&amp;";
            break;
        case u'<':
            out += u"&lt;";
            break;
        case u'>':
            out += u"&gt;";
            break;
        case u'"':
            out += u"&quot;";
            break;
        case u'\n':
            out += u"<br/>";
            break;
        // Dropped, so a CR LF pair gives one break, from its LF.
        case u'\r':
            break;
        default:
            out += c;
        }
    }
    return out;
}

} // namespace

QList<Span> spans(QStringView text)
{
    QList<Style> styles(text.size(), Style::plain);
    mark(styles, text, quotationPattern(), Style::quotation);
    mark(styles, text, referencePattern(), Style::reference);

    QList<Span> runs;
    for (qsizetype i = 0; i < styles.size(); ++i) {
        // For `See “Hi”` the runs are {0, 4, plain} and {4, 4, quotation}.
        if (!runs.isEmpty() && runs.last().style == styles[i])
            ++runs.last().length;
        else
            runs.append({ i, 1, styles[i] });
    }
    return runs;
}

QString toHtml(const QString& text, const QColor& referenceColor)
{
    // pre-wrap keeps runs of spaces; line breaks become <br/>.
    QString html = u"<span style=\"white-space:pre-wrap\">"_s;
    for (const Span& span : spans(text)) {
        const QString part = escaped(QStringView(text).mid(span.start, span.length));
        switch (span.style) {
        case Style::plain:
            html += part;
            break;
        case Style::quotation:
            html += u"<i>"_s + part + u"</i>"_s;
            break;
        case Style::reference:
            // `arg` fills the colour in before the reply's text is appended, so a “%1” typed in
            // the reply is left alone.
            html += u"<span style=\"font-weight:600; color:%1\">"_s.arg(referenceColor.name()) + part
                + u"</span>"_s;
            break;
        }
    }
    html += u"</span>"_s;
    return html;
}

} // namespace StyledReply
