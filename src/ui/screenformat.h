#pragma once

#include <QDateTime>
#include <QLocale>
#include <QObject>
#include <QString>
#include <QUrl>
#include <QtQml/qqmlregistration.h>

// Dates and times of the history and journal screens, the settings screen's version line, and
// the desktop actions of the screens (copying a reply, opening the installer address, quitting).
//
// The static functions take the moment and the locale explicitly (tests pin both); the QML
// methods use the wall clock and the system locale, read afresh on every call. Calendar days are
// those of the time zone of `now`.
class ScreenFormat : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON

public:
    using QObject::QObject;

    // "Today", "Yesterday", the weekday name in full when the day lies fewer than 7 days back (or
    // in the future), otherwise the abbreviated month and day without the year. Only the weekday
    // and month names follow `locale`; "Today" and "Yesterday" are always English.
    static QString dayLabel(const QDateTime& date, const QDateTime& now, const QLocale& locale);
    // Time of day in the locale's short time style, no date ("9:41 PM", "21:41").
    static QString timeOfDay(const QDateTime& date, const QDateTime& now, const QLocale& locale);
    // Abbreviated month name, day and year in the locale's order, no time ("Dec 5, 2026",
    // "5. Dez. 2026").
    static QString abbreviatedDate(const QDateTime& date, const QDateTime& now, const QLocale& locale);

    // Date patterns (QLocale::toString syntax) derived from the locale's long date format: the
    // weekday dropped and full month names made abbreviated; monthDayPattern also drops the
    // year with the text that ties it to the rest.
    static QString monthDayPattern(const QLocale& locale);
    static QString abbreviatedDatePattern(const QLocale& locale);

    // "<version> (<build>)", each part falling back to "1.0" and "1" when empty.
    static QString appVersionText(const QString& version, const QString& build);

    // True when `url` may be handed to the desktop's URL handler as an installer address: a
    // well-formed https address with a host.
    static bool isOpenableInstallerUrl(const QUrl& url);
    // Hands `url` to the desktop's URL handler when isOpenableInstallerUrl; returns whether it did.
    static bool openInstallerUrl(const QUrl& url);

    // The QML face: wall clock, system locale, the build's version.
    Q_INVOKABLE QString dayLabel(const QDateTime& date) const;
    Q_INVOKABLE QString timeOfDay(const QDateTime& date) const;
    Q_INVOKABLE QString abbreviatedDate(const QDateTime& date) const;
    Q_INVOKABLE QString appVersionText() const;
    // Hands an https installer address to the desktop's URL handler; refuses anything else.
    // Returns whether it was handed over.
    Q_INVOKABLE bool openInstaller(const QUrl& url) const;
    Q_INVOKABLE void quitApplication() const;
    // Puts `text` on the clipboard as plain text (and on the X11 selection where there is one).
    Q_INVOKABLE static void copyText(const QString& text);
};
