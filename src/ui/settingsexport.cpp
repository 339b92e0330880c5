/*
 * Runs the export from the choice of a folder to the result line. chooseFolder() tries the desktop
 * portal over D-Bus and otherwise emits folderDialogNeeded; the portal's answer arrives later in
 * portalResponse(), the view's answer directly in exportTo() or cancel(). m_choosing spans this
 * whole exchange and blocks a second request, so each way out has to reset it.
 */
#include "settingsexport.h"

#include "backup/archiveexport.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusReply>
#include <QDir>
#include <QRandomGenerator>

namespace {

const QString kPortalService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString kPortalPath = QStringLiteral("/org/freedesktop/portal/desktop");

} // namespace

SettingsExport::SettingsExport(QObject* parent)
    : QObject(parent)
{
}

void SettingsExport::setChoosing(bool choosing)
{
    if (m_choosing == choosing)
        return;
    m_choosing = choosing;
    Q_EMIT choosingChanged();
}

void SettingsExport::chooseFolder()
{
    if (m_choosing)
        return;
    // Set before the request goes out, so that an answer, however quick, finds the flag on and can
    // clear it.
    setChoosing(true);
    if (!askPortal())
        Q_EMIT folderDialogNeeded();
}

// Returns true once the portal has accepted the request, not once a folder is chosen. False tells
// chooseFolder() to fall back to the view's dialog.
bool SettingsExport::askPortal()
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected() || !bus.interface())
        return false;
    QDBusConnectionInterface* busInterface = bus.interface();
    // A portal that is not running but can be started by the bus is good enough, since the call
    // below starts it.
    if (!busInterface->isServiceRegistered(kPortalService).value()
        && !busInterface->activatableServiceNames().value().contains(kPortalService))
        return false;

    // The request's object path is known in advance; listening before the call cannot miss a
    // quick answer.
    const QString token = QStringLiteral("orisona_export_%1").arg(QRandomGenerator::global()->generate());
    // The portal builds the path from the caller's unique bus name without its colon and with dots
    // replaced: ":1.42" becomes "1_42".
    QString sender = bus.baseService().mid(1);
    sender.replace(QLatin1Char('.'), QLatin1Char('_'));
    const QString path = QStringLiteral("/org/freedesktop/portal/desktop/request/%1/%2").arg(sender, token);
    // Drops the subscription of the previous request, which is kept after its answer, so that only
    // the current request can reach portalResponse().
    if (!m_requestPath.isEmpty())
        bus.disconnect(kPortalService, m_requestPath, QStringLiteral("org.freedesktop.portal.Request"),
            QStringLiteral("Response"), this, SLOT(portalResponse(uint, QVariantMap)));
    m_requestPath = path;
    bus.connect(kPortalService, path, QStringLiteral("org.freedesktop.portal.Request"), QStringLiteral("Response"),
        this, SLOT(portalResponse(uint, QVariantMap)));

    QDBusMessage call = QDBusMessage::createMethodCall(
        kPortalService, kPortalPath, QStringLiteral("org.freedesktop.portal.FileChooser"), QStringLiteral("OpenFile"));
    call << QString() << QStringLiteral("Export Conversations & Journal")
         << QVariantMap { { QStringLiteral("handle_token"), token }, { QStringLiteral("directory"), true },
                { QStringLiteral("modal"), true }, { QStringLiteral("accept_label"), QStringLiteral("Export") } };
    // Blocks for at most 10 seconds. The reply carries only the request's handle; the chosen
    // folder comes with the Response signal.
    const QDBusReply<QDBusObjectPath> reply = bus.call(call, QDBus::Block, 10000);
    if (!reply.isValid()) {
        bus.disconnect(kPortalService, path, QStringLiteral("org.freedesktop.portal.Request"),
            QStringLiteral("Response"), this, SLOT(portalResponse(uint, QVariantMap)));
        m_requestPath.clear();
        return false;
    }
    return true;
}

void SettingsExport::portalResponse(uint response, const QVariantMap& results)
{
    // 0: chosen, 1: cancelled by the user, 2: ended otherwise.
    const QStringList uris = results.value(QStringLiteral("uris")).toStringList();
    // exportTo() clears m_choosing itself. The other branch must do it here, and it leaves the
    // last result line as it was.
    if (response == 0 && !uris.isEmpty())
        exportTo(QUrl(uris.first()));
    else
        setChoosing(false);
}

bool SettingsExport::exportTo(const QUrl& folder)
{
    setChoosing(false);
    // Without both stores nothing is written, and the previous result line stays.
    if (!m_conversations || !m_journal)
        return false;
    ArchiveExport exporter(m_conversations->filePath(), m_journal->filePath());
    exporter.setScripture(m_scripture, AppLanguage::current());
    const ArchiveExport::Result result = folder.isLocalFile()
        ? exporter.exportTo(folder.toLocalFile())
        : ArchiveExport::Result { {}, QStringLiteral("Couldn't export to %1: it is not a local folder.").arg(folder.toString()) };
    // Both fields share resultChanged, so they are set before it is emitted. A folder that is not
    // local takes the same path as a failed export.
    m_failed = !result.ok();
    m_resultText = result.ok() ? QStringLiteral("Exported to %1").arg(QDir::toNativeSeparators(result.folder))
                               : result.error;
    Q_EMIT resultChanged();
    return result.ok();
}
