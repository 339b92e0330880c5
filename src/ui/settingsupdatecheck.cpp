/*
 * Drives the update row of the settings screen: starts a check on the shared UpdateChecker and
 * derives the result line from its available version and from whether a check has finished here.
 * The checker's version signal is passed on as resultChanged, so a version found elsewhere shows
 * up too.
 */
#include "settingsupdatecheck.h"

#include "screenformat.h"
#include "services/updatechecker.h"

SettingsUpdateCheck::SettingsUpdateCheck(QObject* parent)
    : QObject(parent)
{
}

SettingsUpdateCheck::Line SettingsUpdateCheck::resultLine(const QString& availableVersion, bool showedCheck)
{
    // A known version wins over a finished check; with neither, the line is empty.
    if (!availableVersion.isEmpty())
        return { Available, QStringLiteral("v%1 available").arg(availableVersion) };
    if (showedCheck)
        return { UpToDate, QStringLiteral("Up to date") };
    return {};
}

SettingsUpdateCheck::Line SettingsUpdateCheck::line() const
{
    return resultLine(m_updates ? m_updates->availableVersion() : QString(), m_showedCheck);
}

void SettingsUpdateCheck::setUpdates(UpdateChecker* updates)
{
    if (m_updates == updates)
        return;
    if (m_versionConnection)
        disconnect(m_versionConnection);
    m_updates = updates;
    if (updates)
        m_versionConnection = connect(
            updates, &UpdateChecker::availableVersionChanged, this, &SettingsUpdateCheck::resultChanged);
    Q_EMIT updatesChanged();
    Q_EMIT resultChanged();
}

QString SettingsUpdateCheck::buttonText() const
{
    return m_checking ? QStringLiteral("Checking…") : QStringLiteral("Check for Updates");
}

QCoro::Task<> SettingsUpdateCheck::runCheck()
{
    if (m_checking || !m_updates)
        co_return;
    // this may be destroyed while the coroutine waits, so self has to be tested before any member
    // is used again.
    QPointer<SettingsUpdateCheck> self(this);
    QPointer<UpdateChecker> updates = m_updates;
    m_checking = true;
    Q_EMIT checkingChanged();
    co_await updates->check();
    // The screen may have been closed meanwhile; the checker has kept the result.
    if (!self)
        co_return;
    m_checking = false;
    Q_EMIT checkingChanged();
    // Needed only the first time, as later version changes arrive through the connection made in
    // setUpdates().
    if (!m_showedCheck) {
        m_showedCheck = true;
        Q_EMIT showedCheckChanged();
        Q_EMIT resultChanged();
    }
}

void SettingsUpdateCheck::check()
{
    // The QCoro task starts at once and keeps running when its handle is dropped.
    runCheck();
}

bool SettingsUpdateCheck::openDownload() const
{
    return m_updates && ScreenFormat::openInstallerUrl(m_updates->downloadURL());
}
