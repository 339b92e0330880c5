#include "services/networkmonitor.h"

NetworkMonitor::NetworkMonitor(QObject* parent)
    : NetworkMonitor(createSystemNetworkPathSource(), parent)
{
}

NetworkMonitor::NetworkMonitor(std::unique_ptr<NetworkPathSource> source, QObject* parent)
    : QObject(parent)
    , m_source(std::move(source))
{
    if (!m_source)
        return;
    // Queued even when the source reports on this thread, so every report is its own event and
    // reports are applied in order. Events still queued when this object dies are dropped with it.
    m_source->start([this](bool satisfied) {
        QMetaObject::invokeMethod(
            this, [this, satisfied] { applyReport(satisfied); }, Qt::QueuedConnection);
    });
}

NetworkMonitor::~NetworkMonitor()
{
    // Stop the source's thread before the object it posts to goes away.
    m_source.reset();
}

void NetworkMonitor::setOnReconnect(Callback callback)
{
    m_onReconnect = std::move(callback);
    Q_EMIT onReconnectChanged();
}

void NetworkMonitor::applyReport(bool satisfied)
{
    if (m_isConnected == satisfied)
        return;
    m_isConnected = satisfied;
    Q_EMIT isConnectedChanged();
    if (satisfied && m_onReconnect) {
        // A copy: the action may replace itself.
        const Callback action = m_onReconnect;
        action();
    }
}
