/*
 * Formats dates, times and the version line for the screens and wraps a few desktop actions. Date
 * patterns come from the locale's long format: tokenize() splits it into fields and literals,
 * dropFields() removes the weekday and, for day labels, the year, and join() puts the rest
 * together with short month names. The methods for QML add the current time and system locale and
 * pass on to the static versions, which keep no state.
 */
#include "screenformat.h"

#include "services/updatechecker.h"

#include <QClipboard>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QGuiApplication>
#include <QTimeZone>

namespace {

// One piece of a QLocale date pattern: a run of one pattern letter, or literal text (quoted
// parts kept with their quotes).
struct PatternToken {
    QString text;
    bool isField = false;
    QChar letter() const { return isField ? text.front() : QChar(); }
};

bool isPatternLetter(QChar c)
{
    return c == u'd' || c == u'M' || c == u'y';
}

QList<PatternToken> tokenize(const QString& pattern)
{
    QList<PatternToken> tokens;
    // Neighbouring literal pieces are merged, so a field has at most one literal token on either
    // side after tokenizing. dropFields() relies on this when it looks just one token away.
    auto appendLiteral = [&tokens](const QString& text) {
        if (!tokens.isEmpty() && !tokens.back().isField)
            tokens.back().text += text;
        else
            tokens.append({ text, false });
    };
    for (qsizetype i = 0; i < pattern.size();) {
        const QChar c = pattern[i];
        if (c == u'\'') {
            const qsizetype end = pattern.indexOf(u'\'', i + 1);
            // An unclosed quote runs to the end of the pattern, which also guarantees that the
            // loop ends.
            const qsizetype stop = end < 0 ? pattern.size() : end + 1;
            appendLiteral(pattern.mid(i, stop - i));
            i = stop;
        } else if (isPatternLetter(c)) {
            qsizetype j = i;
            while (j < pattern.size() && pattern[j] == c)
                ++j;
            tokens.append({ pattern.mid(i, j - i), true });
            i = j;
        } else {
            appendLiteral(QString(c));
            ++i;
        }
    }
    return tokens;
}

// A literal made only of white space, punctuation and quoted words (", ", " 'de' ", ". ") joins
// fields; one holding unquoted letters ("日", "년 ") is part of the field beside it.
bool isJoiner(const QString& literal)
{
    bool quoted = false;
    for (QChar c : literal) {
        if (c == u'\'') {
            quoted = !quoted;
            continue;
        }
        // Letters count only outside quotes, so " 'de' " joins two fields while "月" belongs to its
        // number and has to stay with it.
        if (!quoted && c.isLetter())
            return false;
    }
    return true;
}

// Drops every field of `letter` whose run is at least `minLength` long, with the literal that
// ties it to its neighbours: a leading field takes the literal after it; any other field the
// joiner before it (a suffix such as "年" after a leading year goes with the year) and a
// trailing literal after it.
void dropFields(QList<PatternToken>& tokens, QChar letter, qsizetype minLength)
{
    // For "dddd, MMMM d, yyyy", dropping d runs of 3 or more removes "dddd, " and keeps the single
    // d. Dropping y then removes ", yyyy" and leaves "MMMM d".
    for (qsizetype i = 0; i < tokens.size();) {
        if (tokens[i].letter() != letter || tokens[i].text.size() < minLength) {
            ++i;
            continue;
        }
        // A field also counts as leading when only a joiner stands before it; that joiner is
        // removed with it, since from becomes 0.
        const bool first = i == 0 || (i == 1 && !tokens[0].isField && isJoiner(tokens[0].text));
        qsizetype from = i, to = i + 1;
        if (first) {
            // In "yyyy年M月d日" the year takes "年" along, leaving "M月d日".
            from = 0;
            if (to < tokens.size() && !tokens[to].isField)
                ++to;
        } else {
            if (from > 0 && !tokens[from - 1].isField && isJoiner(tokens[from - 1].text))
                --from;
            // Only a literal that ends the pattern goes too: "d. MMMM yyyy." becomes "d. MMMM"
            // without a stray full stop.
            if (to == tokens.size() - 1 && !tokens[to].isField && isJoiner(tokens[to].text))
                ++to;
        }
        tokens.remove(from, to - from);
        // The token after the removed range now sits at from, so the scan resumes there instead of
        // skipping it.
        i = from;
    }
}

QString join(const QList<PatternToken>& tokens)
{
    QString pattern;
    // Only a run of exactly four M is shortened; numeric months stay as they are. Trimming removes
    // spaces left at the ends by dropped fields.
    for (const PatternToken& token : tokens)
        pattern += token.isField && token.text == QLatin1String("MMMM") ? QStringLiteral("MMM") : token.text;
    return pattern.trimmed();
}

// Moves the moment into the time zone of now before taking the date. 23:30 UTC on 4 March is
// already 5 March when now is in UTC+2, so comparing unconverted dates could be a day off.
QDate calendarDay(const QDateTime& date, const QDateTime& now)
{
    return date.toTimeZone(now.timeZone()).date();
}

} // namespace

QString ScreenFormat::abbreviatedDatePattern(const QLocale& locale)
{
    QList<PatternToken> tokens = tokenize(locale.dateFormat(QLocale::LongFormat));
    // Runs of three or four d are weekday names and shorter ones the day of the month, so the
    // minimum of 3 keeps the day number.
    dropFields(tokens, u'd', 3);
    return join(tokens);
}

QString ScreenFormat::monthDayPattern(const QLocale& locale)
{
    QList<PatternToken> tokens = tokenize(locale.dateFormat(QLocale::LongFormat));
    dropFields(tokens, u'd', 3);
    dropFields(tokens, u'y', 1);
    return join(tokens);
}

QString ScreenFormat::dayLabel(const QDateTime& date, const QDateTime& now, const QLocale& locale)
{
    const QDate day = calendarDay(date, now);
    const QDate today = now.date();
    if (!day.isValid() || !today.isValid())
        return QString();
    const qint64 daysBack = day.daysTo(today);
    if (daysBack == 0)
        return QStringLiteral("Today");
    if (daysBack == 1)
        return QStringLiteral("Yesterday");
    // Looking back, 6 days still gives a weekday name and 7 gives the month and day, so the
    // weekday of today is not used for the same day last week.
    if (daysBack < 7)
        return locale.dayName(day.dayOfWeek(), QLocale::LongFormat);
    return locale.toString(day, monthDayPattern(locale));
}

QString ScreenFormat::timeOfDay(const QDateTime& date, const QDateTime& now, const QLocale& locale)
{
    return locale.toString(date.toTimeZone(now.timeZone()).time(), QLocale::ShortFormat);
}

QString ScreenFormat::abbreviatedDate(const QDateTime& date, const QDateTime& now, const QLocale& locale)
{
    return locale.toString(calendarDay(date, now), abbreviatedDatePattern(locale));
}

QString ScreenFormat::appVersionText(const QString& version, const QString& build)
{
    // Both values go in through one arg() call, so a "%2" inside the version would stay as text
    // and not be replaced by the build.
    return QStringLiteral("%1 (%2)").arg(
        version.isEmpty() ? QStringLiteral("1.0") : version, build.isEmpty() ? QStringLiteral("1") : build);
}

bool ScreenFormat::isOpenableInstallerUrl(const QUrl& url)
{
    return url.isValid() && url.scheme() == QLatin1String("https") && !url.host().isEmpty();
}

QString ScreenFormat::dayLabel(const QDateTime& date) const
{
    return dayLabel(date, QDateTime::currentDateTime(), QLocale::system());
}

QString ScreenFormat::timeOfDay(const QDateTime& date) const
{
    return timeOfDay(date, QDateTime::currentDateTime(), QLocale::system());
}

QString ScreenFormat::abbreviatedDate(const QDateTime& date) const
{
    return abbreviatedDate(date, QDateTime::currentDateTime(), QLocale::system());
}

QString ScreenFormat::appVersionText() const
{
    return appVersionText(UpdateChecker::applicationVersion(), UpdateChecker::applicationBuildNumber());
}

bool ScreenFormat::openInstaller(const QUrl& url) const
{
    return openInstallerUrl(url);
}

bool ScreenFormat::openInstallerUrl(const QUrl& url)
{
    // Both the QML method and the settings screen's update check open addresses through here, so
    // the https rule is kept in this one place.
    if (!isOpenableInstallerUrl(url))
        return false;
    return QDesktopServices::openUrl(url);
}

void ScreenFormat::quitApplication() const
{
    QCoreApplication::quit();
}

void ScreenFormat::copyText(const QString& text)
{
    QClipboard* clipboard = QGuiApplication::clipboard();
    if (!clipboard)
        return;
    clipboard->clear();
    clipboard->setText(text);
    if (clipboard->supportsSelection())
        clipboard->setText(text, QClipboard::Selection);
}
