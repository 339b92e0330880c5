/*
 * Tracks whether the hot key could be registered and, on GNOME, adds a custom shortcut as a
 * substitute by running the gsettings tool. The two setHotKey methods feed the state from which
 * the displayed text and the offer to add a shortcut are derived. addDesktopShortcut reads the
 * existing list, fills in its own entry, then writes the list back, stopping at the first failed
 * step. The calls block the calling thread, and a single changed signal covers all properties.
 */
#include "shortcutstatus.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>

namespace {

// Applies to one run of the tool; addDesktopShortcut makes up to five runs in a row.
constexpr int kGsettingsTimeoutMs = 5000;
constexpr const char* kMediaKeysSchema = "org.gnome.settings-daemon.plugins.media-keys";
constexpr const char* kCustomKeybindingSchema
    = "org.gnome.settings-daemon.plugins.media-keys.custom-keybinding";

// A GVariant string literal of `text` (what `gsettings set` parses).
QString variantString(const QString& text)
{
    QString quoted = text;
    // Backslashes go first, otherwise those added before the quotes would be doubled too. The text
    // it's becomes 'it\'s'.
    quoted.replace(u'\\', QStringLiteral("\\\\")).replace(u'\'', QStringLiteral("\\'"));
    return u'\'' + quoted + u'\'';
}

// `text` as one word for a POSIX shell (GNOME splits a custom shortcut's command the same way).
QString shellWord(const QString& text)
{
    static const QRegularExpression plain(QStringLiteral("^[A-Za-z0-9_./+:=-]+$"));
    if (plain.match(text).hasMatch())
        return text;
    QString quoted = text;
    // Nothing can be escaped inside single quotes, so each quote closes the string, adds an
    // escaped quote and reopens it: a'b becomes 'a'\''b'.
    quoted.replace(u'\'', QStringLiteral("'\\''"));
    return u'\'' + quoted + u'\'';
}

} // namespace

ShortcutStatus::Environment ShortcutStatus::Environment::system()
{
    Environment environment;
    environment.currentDesktop = qEnvironmentVariable("XDG_CURRENT_DESKTOP");
    environment.gsettings = QStandardPaths::findExecutable(QStringLiteral("gsettings"));
    const QString binary = QCoreApplication::applicationFilePath();
    const QString name = QFileInfo(binary).fileName();
    const QString found = QStandardPaths::findExecutable(name);
    // Canonical paths let a symlink on PATH count as the same file. If PATH finds a different file
    // of that name, the full path is kept so the shortcut still starts this binary.
    environment.program
        = !found.isEmpty() && QFileInfo(found).canonicalFilePath() == QFileInfo(binary).canonicalFilePath()
        ? name
        : binary;
    return environment;
}

ShortcutStatus::ShortcutStatus(Environment environment, QObject* parent)
    : QObject(parent)
    , m_environment(std::move(environment))
{
}

void ShortcutStatus::setHotKeyRegistered()
{
    // Nothing to clear, as on a first successful registration, means no signal.
    if (!m_unavailable && m_reason.isEmpty())
        return;
    m_unavailable = false;
    m_reason.clear();
    Q_EMIT changed();
}

void ShortcutStatus::setHotKeyUnavailable(const QString& reason)
{
    m_unavailable = true;
    m_reason = reason;
    Q_EMIT changed();
}

QString ShortcutStatus::toggleCommand() const
{
    return shellWord(m_environment.program) + QStringLiteral(" --toggle");
}

QString ShortcutStatus::unavailableText() const
{
    if (!m_unavailable)
        return {};
    // Both values go into one arg call, so a %2 inside the reason is shown as it is and not
    // replaced by the command.
    return QStringLiteral("Ctrl+Alt+B is not available (%1). Bind “%2” to a key in your desktop’s "
                          "keyboard shortcuts to open OrisonaDesk.")
        .arg(m_reason, toggleCommand());
}

bool ShortcutStatus::isGnome() const
{
    // Whole list items are compared, ignoring case: ubuntu:GNOME matches, while GNOME-Classic on
    // its own does not.
    const QStringList desktops = m_environment.currentDesktop.split(u':', Qt::SkipEmptyParts);
    return desktops.contains(QStringLiteral("GNOME"), Qt::CaseInsensitive);
}

bool ShortcutStatus::canAddDesktopShortcut() const
{
    return m_unavailable && !m_desktopShortcutAdded && isGnome() && !m_environment.gsettings.isEmpty();
}

bool ShortcutStatus::gsettings(const QStringList& arguments, QString* output, QString* error) const
{
    QProcess process;
    process.start(m_environment.gsettings, arguments);
    // False covers a failed start as well as a timeout. The second wait, after the kill, lets the
    // process end before its QProcess is destroyed.
    if (!process.waitForFinished(kGsettingsTimeoutMs)) {
        process.kill();
        process.waitForFinished();
        *error = process.error() == QProcess::FailedToStart ? QStringLiteral("gsettings could not be started")
                                                            : QStringLiteral("gsettings did not answer");
        return false;
    }
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        const QString said = QString::fromLocal8Bit(process.readAllStandardError()).trimmed();
        *error = said.isEmpty() ? QStringLiteral("gsettings failed") : said.section(u'\n', 0, 0);
        return false;
    }
    if (output)
        *output = QString::fromLocal8Bit(process.readAllStandardOutput()).trimmed();
    return true;
}

void ShortcutStatus::addDesktopShortcut()
{
    if (!canAddDesktopShortcut())
        return;
    const QString listSchema = QString::fromLatin1(kMediaKeysSchema);
    const QString path = QString::fromLatin1(kGnomeKeybindingPath);
    // The custom keybinding schema has no fixed path, so gsettings needs the entry's path after a
    // colon.
    const QString entrySchema = QString::fromLatin1(kCustomKeybindingSchema) + u':' + path;
    // m_desktopShortcutAdded stays false here, so the user can try again after a failure.
    const auto fail = [this](const QString& error) {
        m_desktopShortcutFailed = true;
        m_desktopShortcutText = QStringLiteral("Couldn't add the shortcut: %1").arg(error);
        Q_EMIT changed();
    };

    QString list;
    QString error;
    if (!gsettings(
            { QStringLiteral("get"), listSchema, QStringLiteral("custom-keybindings") }, &list, &error))
        return fail(error);
    // The list of paths as gsettings prints it ("@as []" or "['/org/…/custom0/', …]"); each path is
    // written back as read, so only plain paths are accepted.
    static const QRegularExpression quoted(QStringLiteral("'([^'\\\\]*)'"));
    static const QRegularExpression plainPath(QStringLiteral("^/[A-Za-z0-9_/-]*/$"));
    QStringList paths;
    for (auto it = quoted.globalMatch(list); it.hasNext();) {
        const QString entry = it.next().captured(1);
        // Gives up before anything has been written, leaving the user's list as it was.
        if (!plainPath.match(entry).hasMatch())
            return fail(QStringLiteral("the custom shortcuts list holds an unexpected entry"));
        paths << entry;
    }
    // A path left by an earlier run isn't listed twice; the run then only updates that entry's
    // values. An empty list, printed as @as [], has no quoted item and ends up holding just this
    // path.
    if (!paths.contains(path))
        paths << path;

    // The entry is filled in before the list names it, so a failure among these three writes can't
    // leave a newly listed shortcut that is incomplete.
    const QStringList sets[] = {
        { QStringLiteral("set"), entrySchema, QStringLiteral("name"),
            variantString(QStringLiteral("OrisonaDesk")) },
        { QStringLiteral("set"), entrySchema, QStringLiteral("command"), variantString(toggleCommand()) },
        { QStringLiteral("set"), entrySchema, QStringLiteral("binding"),
            variantString(QString::fromLatin1(kGnomeBinding)) },
    };
    for (const QStringList& arguments : sets) {
        if (!gsettings(arguments, nullptr, &error))
            return fail(error);
    }
    QStringList items;
    for (const QString& entry : paths)
        items << variantString(entry);
    // The set replaces the whole list, so the paths read earlier have to be in it or those
    // shortcuts would be dropped.
    const QString value = u'[' + items.join(QStringLiteral(", ")) + u']';
    if (!gsettings({ QStringLiteral("set"), listSchema, QStringLiteral("custom-keybindings"), value },
            nullptr, &error))
        return fail(error);

    // Ends the offer for the life of this object, and clears the failure mark of an earlier
    // attempt before the signal.
    m_desktopShortcutAdded = true;
    m_desktopShortcutFailed = false;
    m_desktopShortcutText
        = QStringLiteral("Added to GNOME’s keyboard shortcuts: Ctrl+Alt+B runs “%1”.").arg(toggleCommand());
    Q_EMIT changed();
}
