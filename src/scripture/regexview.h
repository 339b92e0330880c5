#pragma once

#include <QRegularExpression>
#include <QStringView>

// Matching on a string view without copying it: Qt 6.5 added matchView()/globalMatchView() and
// Qt 6.8 deprecates the QStringView overloads of match()/globalMatch() that Qt 6.4 has instead.
inline QRegularExpressionMatch regexMatchView(const QRegularExpression& pattern, QStringView text,
                                              qsizetype offset = 0)
{
#if QT_VERSION >= QT_VERSION_CHECK(6, 5, 0)
    return pattern.matchView(text, offset);
#else
    return pattern.match(text, offset);
#endif
}

inline QRegularExpressionMatchIterator regexGlobalMatchView(const QRegularExpression& pattern, QStringView text,
                                                            qsizetype offset = 0)
{
#if QT_VERSION >= QT_VERSION_CHECK(6, 5, 0)
    return pattern.globalMatchView(text, offset);
#else
    return pattern.globalMatch(text, offset);
#endif
}
