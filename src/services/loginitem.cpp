/*
 * Switches starting at login on and off through one desktop entry, with the file on disk deciding
 * the state. The constructor fixes folder and program and takes the first reading; setEnabled
 * changes the file, publishes the error text, then reads the file again and signals from that
 * result.
 */
#include "services/loginitem.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QSaveFile>
#include <QSettings>
#include <QStandardPaths>

namespace {

// Exec= quoting of the desktop entry format: a quoted argument escapes ", `, $ and \ with a
// backslash; the file format then escapes each backslash once more.
QString quotedExecArgument(const QString& arg)
{
    QString quoted;
    for (const QChar c : arg) {
        if (c == u'"' || c == u'`' || c == u'$' || c == u'\\')
            quoted += u'\\';
        quoted += c;
    }
    // Runs after the loop so that it also doubles the backslashes added there: a $ ends up as \\$,
    // and one backslash in the path as four.
    quoted.replace(QStringLiteral("\\"), QStringLiteral("\\\\"));
    return u'"' + quoted + u'"';
}

} // namespace

LoginItem::LoginItem(QString autostartDir, QString program, QObject* parent)
    : QObject(parent)
    , m_dir(autostartDir.isEmpty()
              ? QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation)
                  + QStringLiteral("/autostart")
              : std::move(autostartDir))
    , m_program(program.isEmpty() ? QCoreApplication::applicationFilePath() : std::move(program))
{
    m_enabled = readEnabled();
}

QString LoginItem::entryPath() const
{
    return m_dir + u'/' + QLatin1String(kAppId) + QStringLiteral(".desktop");
}

QString LoginItem::entryText(const QString& program)
{
    return QStringLiteral("[Desktop Entry]\n"
                          "Type=Application\n"
                          "Name=OrisonaDesk\n"
                          "Comment=Private companion for Bible study and prayer\n"
                          "Exec=%1\n"
                          "Icon=%2\n"
                          "Terminal=false\n"
                          "X-GNOME-Autostart-enabled=true\n")
        .arg(quotedExecArgument(program), QLatin1String(kAppId));
}

bool LoginItem::readEnabled() const
{
    if (!QFile::exists(entryPath()))
        return false;
    QSettings entry(entryPath(), QSettings::IniFormat);
    entry.beginGroup(QStringLiteral("Desktop Entry"));
    // A missing or empty key takes the fallback, so an entry with neither key is on. Case and
    // outer spaces don't matter; other text, such as 1, reads as false.
    const auto isTrue = [&](const QString& key, bool fallback) {
        const QString v = entry.value(key).toString().trimmed().toLower();
        return v.isEmpty() ? fallback : v == QStringLiteral("true");
    };
    return !isTrue(QStringLiteral("Hidden"), false)
        && isTrue(QStringLiteral("X-GNOME-Autostart-enabled"), true);
}

void LoginItem::setEnabled(bool enabled)
{
    QString error;
    if (enabled) {
        // The folder has to exist before open, because QSaveFile puts its temporary file beside
        // the target and replaces the target at commit.
        QSaveFile file(entryPath());
        if (!QDir().mkpath(m_dir))
            error = QStringLiteral("Couldn't create %1.").arg(m_dir);
        else if (!file.open(QIODevice::WriteOnly) || file.write(entryText(m_program).toUtf8()) < 0
            || !file.commit())
            error = QStringLiteral("Couldn't write %1: %2").arg(entryPath(), file.errorString());
    } else if (QFile::exists(entryPath())) {
        QFile file(entryPath());
        if (!file.remove())
            error = QStringLiteral("Couldn't remove %1: %2").arg(entryPath(), file.errorString());
    }
    setErrorText(error);
    // Taken from disk, not from the argument: if turning on fails with no entry present, now and
    // m_enabled are both false and the second branch signals.
    const bool now = readEnabled();
    if (now != m_enabled) {
        m_enabled = now;
        Q_EMIT enabledChanged();
    } else if (now != enabled) {
        // The write failed: tell bindings that pushed the new value to read it back.
        Q_EMIT enabledChanged();
    }
}

void LoginItem::setErrorText(const QString& text)
{
    if (text == m_errorText)
        return;
    m_errorText = text;
    Q_EMIT errorTextChanged();
}
