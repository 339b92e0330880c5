/*
 * Gets a global shortcut from the desktop portal through a chain of asynchronous D-Bus calls: name
 * the app, probe for the interface, open a session, list its shortcuts and bind one if ours is not
 * there. Each step is started by the answer to the one before. From the session on, a call's reply
 * merely names a request object, and the result comes as that object's Response signal. One
 * handler receives all of these and uses m_step to tell which step is being answered. The chain
 * ends in registered or, through fail(), in unavailable.
 */
#include "portalglobalhotkey.h"

#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QUuid>

#include <cstdio>

namespace {

const QString kService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString kObjectPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString kInterface = QStringLiteral("org.freedesktop.portal.GlobalShortcuts");
const QString kRequestInterface = QStringLiteral("org.freedesktop.portal.Request");

// One entry of BindShortcuts' a(sa{sv}): the shortcut's id and its properties.
struct PortalShortcut {
    QString id;
    QVariantMap properties;
};

// Writes the id and then the properties inside one structure. Qt derives the type's D-Bus
// signature from this operator, so the order of the fields has to stay as it is.
QDBusArgument& operator<<(QDBusArgument& argument, const PortalShortcut& shortcut)
{
    argument.beginStructure();
    argument << shortcut.id << shortcut.properties;
    argument.endStructure();
    return argument;
}

// Reads the fields in the order in which the operator above writes them.
const QDBusArgument& operator>>(const QDBusArgument& argument, PortalShortcut& shortcut)
{
    argument.beginStructure();
    argument >> shortcut.id >> shortcut.properties;
    argument.endStructure();
    return argument;
}

// Request handle tokens must be valid object-path elements.
QString newToken()
{
    // The Id128 form is 32 hex digits without braces or hyphens, neither of which an object-path
    // element may contain.
    return QStringLiteral("orisona_") + QUuid::createUuid().toString(QUuid::Id128);
}

} // namespace

// The macro specializes a Qt template, so it has to stand outside the namespaces.
Q_DECLARE_METATYPE(PortalShortcut)

PortalGlobalHotKey::PortalGlobalHotKey(QDBusConnection bus, QString appId, QObject* parent)
    : GlobalHotKey(parent)
    , m_bus(std::move(bus))
    , m_appId(std::move(appId))
{
    // The list type needs its own registration: bindShortcut() sends a list, and onResponse()
    // reads lists back.
    qDBusRegisterMetaType<PortalShortcut>();
    qDBusRegisterMetaType<QList<PortalShortcut>>();
}

void PortalGlobalHotKey::start()
{
    // This failure is emitted inside start(), so listeners must be connected before they call it.
    if (!m_bus.isConnected()) {
        fail(QStringLiteral("there is no D-Bus session bus"));
        return;
    }
    registerApp();
}

void PortalGlobalHotKey::registerApp()
{
    if (m_appId.isEmpty()) {
        queryVersion();
        return;
    }
    QDBusMessage call = QDBusMessage::createMethodCall(
        kService, kObjectPath, QStringLiteral("org.freedesktop.host.portal.Registry"), QStringLiteral("Register"));
    call << m_appId << QVariantMap();
    // The watcher is a child of this object, which is also the connection's context, so destroying
    // the hot key drops the pending callback.
    auto* watcher = new QDBusPendingCallWatcher(m_bus.asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* reply) {
        reply->deleteLater();
        // Portals before 1.19 have no registry, and a sandboxed app is named by its sandbox: the
        // shortcut still works then, the desktop only files it under the id it derives itself.
        if (reply->isError())
            std::fprintf(stderr, "OrisonaDesk: the desktop portal did not take the app's name (%s)\n",
                qPrintable(reply->error().message()));
        // Runs whether or not the name was accepted, but not before the answer, so the session is
        // requested after the naming is settled.
        queryVersion();
    });
}

void PortalGlobalHotKey::queryVersion()
{
    // The portal's version property tells whether this desktop offers global shortcuts at all.
    QDBusMessage query = QDBusMessage::createMethodCall(
        kService, kObjectPath, QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
    query << kInterface << QStringLiteral("version");
    auto* watcher = new QDBusPendingCallWatcher(m_bus.asyncCall(query), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* call) {
        call->deleteLater();
        // Success or failure is all that counts here; the version number itself is not read.
        if (call->isError()) {
            fail(QStringLiteral("the desktop offers no GlobalShortcuts portal (%1)")
                     .arg(call->error().message()));
            return;
        }
        createSession();
    });
}

void PortalGlobalHotKey::createSession()
{
    // Set before the call goes out, since onResponse() picks its branch by it.
    m_step = Step::CreatingSession;
    // The same token goes into the options and into the predicted request path; if they differed,
    // the prediction would miss. The session's token is not kept, because its path is read from
    // the response.
    const QString token = newToken();
    QDBusMessage call
        = QDBusMessage::createMethodCall(kService, kObjectPath, kInterface, QStringLiteral("CreateSession"));
    call << QVariantMap { { QStringLiteral("handle_token"), token },
        { QStringLiteral("session_handle_token"), newToken() } };
    callWithRequest(call, token);
}

void PortalGlobalHotKey::listShortcuts()
{
    m_step = Step::Listing;
    const QString token = newToken();
    QDBusMessage call
        = QDBusMessage::createMethodCall(kService, kObjectPath, kInterface, QStringLiteral("ListShortcuts"));
    call << QVariant::fromValue(QDBusObjectPath(m_sessionPath))
         << QVariantMap { { QStringLiteral("handle_token"), token } };
    callWithRequest(call, token);
}

void PortalGlobalHotKey::bindShortcut()
{
    m_step = Step::Binding;
    const QString token = newToken();
    // The trigger is a preference that the desktop may replace with another combination. The id is
    // what onResponse() and onActivated() compare.
    const QList<PortalShortcut> shortcuts { { QString::fromLatin1(kShortcutId),
        { { QStringLiteral("description"), QStringLiteral("Open or close OrisonaDesk") },
            { QStringLiteral("preferred_trigger"), QStringLiteral("CTRL+ALT+b") } } } };
    QDBusMessage call
        = QDBusMessage::createMethodCall(kService, kObjectPath, kInterface, QStringLiteral("BindShortcuts"));
    call << QVariant::fromValue(QDBusObjectPath(m_sessionPath)) << QVariant::fromValue(shortcuts) << QString()
         << QVariantMap { { QStringLiteral("handle_token"), token } };
    callWithRequest(call, token);
}

// Expects m_step to be set and the token to be in the call's options already.
void PortalGlobalHotKey::callWithRequest(QDBusMessage call, const QString& token)
{
    // The request object's path is known in advance; listening before the call means a fast
    // Response cannot be missed.
    QString sender = m_bus.baseService().mid(1);
    // A connection named ":1.42" has lost its colon above and becomes "1_42" here, so a token
    // "orisona_ab" gives a path ending in "request/1_42/orisona_ab".
    sender.replace(QLatin1Char('.'), QLatin1Char('_'));
    watchRequest(QStringLiteral("/org/freedesktop/portal/desktop/request/%1/%2").arg(sender, token));
    auto* watcher = new QDBusPendingCallWatcher(m_bus.asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* pending) {
        pending->deleteLater();
        QDBusPendingReply<QDBusObjectPath> reply = *pending;
        // Tested before the general error case, which would end the whole attempt.
        if (reply.isError() && m_step == Step::Listing) {
            bindShortcut(); // a portal that cannot list can still bind
            return;
        }
        if (reply.isError()) {
            fail(QStringLiteral("the GlobalShortcuts portal answered with an error (%1)")
                     .arg(reply.error().message()));
            return;
        }
        // Older portals name the request object differently from the predicted path.
        if (reply.value().path() != m_requestPath)
            watchRequest(reply.value().path());
    });
}

// Replaces the subscription instead of adding one, so a single request at a time is heard and its
// Response belongs to the current m_step.
void PortalGlobalHotKey::watchRequest(const QString& path)
{
    if (!m_requestPath.isEmpty())
        m_bus.disconnect(kService, m_requestPath, kRequestInterface, QStringLiteral("Response"), this,
            SLOT(onResponse(uint, QVariantMap)));
    m_requestPath = path;
    // The slot is looked up by its text at run time, so a change to onResponse()'s parameters has
    // to be repeated here and in the disconnect above; the compiler does not check it.
    m_bus.connect(kService, m_requestPath, kRequestInterface, QStringLiteral("Response"), this,
        SLOT(onResponse(uint, QVariantMap)));
}

// A Response that arrives when the step is Bound or Failed matches no branch and is ignored.
void PortalGlobalHotKey::onResponse(uint response, const QVariantMap& results)
{
    // 0 = success, 1 = cancelled by the user, 2 = other failure.
    if (m_step == Step::CreatingSession) {
        const QString session = results.value(QStringLiteral("session_handle")).toString();
        // A success code without a session handle counts as a failure too, since the later calls
        // have to name the session.
        if (response != 0 || session.isEmpty()) {
            fail(QStringLiteral("the desktop did not open a shortcut session (response %1)").arg(response));
            return;
        }
        // Stored before listShortcuts(), which sends it. Presses are subscribed to before binding,
        // and onActivated() drops them until the step is Bound.
        m_sessionPath = session;
        m_bus.connect(kService, kObjectPath, kInterface, QStringLiteral("Activated"), this,
            SLOT(onActivated(QDBusObjectPath, QString, qulonglong, QVariantMap)));
        listShortcuts();
    } else if (m_step == Step::Listing) {
        // Kept from an earlier start: bound without asking the user again. A failed listing
        // only means binding afresh.
        const auto kept = qdbus_cast<QList<PortalShortcut>>(results.value(QStringLiteral("shortcuts")));
        // A missing list converts to an empty one, so it leads to binding just as a nonzero
        // response does.
        const bool ours = response == 0 && std::any_of(kept.cbegin(), kept.cend(),
            [](const PortalShortcut& s) { return s.id == QLatin1String(kShortcutId); });
        if (!ours) {
            bindShortcut();
            return;
        }
        m_step = Step::Bound;
        Q_EMIT registered();
    } else if (m_step == Step::Binding) {
        // Unlike in the listing step, a refusal here is final, as there is no further way to fall
        // back on.
        if (response != 0) {
            fail(QStringLiteral("the desktop declined the shortcut (response %1)").arg(response));
            return;
        }
        const auto bound = qdbus_cast<QList<PortalShortcut>>(results.value(QStringLiteral("shortcuts")));
        // A success code alone is not enough: the returned list must contain our id.
        const bool ours = std::any_of(bound.cbegin(), bound.cend(),
            [](const PortalShortcut& s) { return s.id == QLatin1String(kShortcutId); });
        if (!ours) {
            fail(QStringLiteral("the desktop bound no shortcut for the popover"));
            return;
        }
        m_step = Step::Bound;
        Q_EMIT registered();
    }
}

void PortalGlobalHotKey::onActivated(
    const QDBusObjectPath& session, const QString& shortcutId, qulonglong, const QVariantMap&)
{
    // The signal comes from the portal's shared desktop object, not from the session's own, so the
    // session and the id are both compared.
    if (m_step == Step::Bound && session.path() == m_sessionPath && shortcutId == QLatin1String(kShortcutId))
        Q_EMIT activated();
}

void PortalGlobalHotKey::fail(const QString& reason)
{
    // The step changes before the signal, so listeners already find the attempt closed and later
    // presses are dropped.
    m_step = Step::Failed;
    Q_EMIT unavailable(reason);
}
