#pragma once

#include <QColor>
#include <QList>
#include <QString>
#include <QStringView>

// The look of an assistant reply: quotations in italics, verse references semibold in the accent
// colour, everything else plain. Content is never read as Markdown or HTML.
namespace StyledReply {

enum class Style { plain, quotation, reference };

// A run of the reply's text (UTF-16 offsets) drawn in one style.
struct Span {
    qsizetype start = 0;
    qsizetype length = 0;
    Style style = Style::plain;
    bool operator==(const Span&) const = default;
};

// The text cut into consecutive runs covering all of it, adjacent runs differing in style.
// Quotations are found first; references are found second and win where both overlap, so a
// reference inside a quotation is a reference run. Empty text gives no runs.
QList<Span> spans(QStringView text);

// Rich text (the Qt HTML subset) of `text` with its runs styled; every character of the text
// shows as typed (markup escaped, white space and line breaks kept).
QString toHtml(const QString& text, const QColor& referenceColor);

} // namespace StyledReply
