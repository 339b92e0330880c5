#pragma once

#include "globalhotkey.h"

#include <QDBusConnection>
#include <QDBusObjectPath>
#include <QVariantMap>

// Control-Alt-B on Wayland, where X11 grabs do not exist: the desktop's GlobalShortcuts portal
// (org.freedesktop.portal.GlobalShortcuts). The app creates a session, lists the shortcuts the
// desktop keeps for it and, only when ours is not among them, binds one proposing CTRL+ALT+b
// (the desktop may ask the user and may choose another trigger; GNOME and KDE show a dialog for
// each BindShortcuts, so a binding made once is reused at later starts); then it listens for
// Activated. Every step answers asynchronously through a Request object's Response
// signal; a missing portal, a refusal or a D-Bus error ends in `unavailable` with the reason.
// Outside a sandbox the portal cannot tell which app is calling (GNOME files kept shortcuts per
// app and names the app in its dialog), so the app first names itself through the host registry
// (org.freedesktop.host.portal.Registry). That must be the connection's first portal call: give
// this class a connection of its own, not the one the platform theme already asked the portal on.
class PortalGlobalHotKey : public GlobalHotKey {
    Q_OBJECT
public:
    // The identifier of the one shortcut the app binds.
    static constexpr const char* kShortcutId = "toggle-popover";

    // `appId` is the desktop file's name without ".desktop"; empty leaves the app unnamed.
    PortalGlobalHotKey(QDBusConnection bus, QString appId, QObject* parent = nullptr);

    void start() override;

private Q_SLOTS:
    void onResponse(uint response, const QVariantMap& results);
    void onActivated(const QDBusObjectPath& session, const QString& shortcutId, qulonglong timestamp,
        const QVariantMap& options);

private:
    enum class Step { Idle, CreatingSession, Listing, Binding, Bound, Failed };

    void registerApp();
    void queryVersion();
    void createSession();
    void listShortcuts();
    void bindShortcut();
    // Sends `call`, whose answer comes as a Response on a request object named by `token`.
    void callWithRequest(QDBusMessage call, const QString& token);
    void watchRequest(const QString& path);
    void fail(const QString& reason);

    QDBusConnection m_bus;
    QString m_appId;
    Step m_step = Step::Idle;
    QString m_requestPath;
    QString m_sessionPath;
};
