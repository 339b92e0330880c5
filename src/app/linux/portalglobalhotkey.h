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
class PortalGlobalHotKey : public GlobalHotKey {
    Q_OBJECT
public:
    // The identifier of the one shortcut the app binds.
    static constexpr const char* kShortcutId = "toggle-popover";

    explicit PortalGlobalHotKey(QDBusConnection bus, QObject* parent = nullptr);

    void start() override;

private Q_SLOTS:
    void onResponse(uint response, const QVariantMap& results);
    void onActivated(const QDBusObjectPath& session, const QString& shortcutId, qulonglong timestamp,
        const QVariantMap& options);

private:
    enum class Step { Idle, CreatingSession, Listing, Binding, Bound, Failed };

    void createSession();
    void listShortcuts();
    void bindShortcut();
    // Sends `call`, whose answer comes as a Response on a request object named by `token`.
    void callWithRequest(QDBusMessage call, const QString& token);
    void watchRequest(const QString& path);
    void fail(const QString& reason);

    QDBusConnection m_bus;
    Step m_step = Step::Idle;
    QString m_requestPath;
    QString m_sessionPath;
};
