#pragma once

#include "services/networkpathsource.h"

#include <QObject>

#include <functional>
#include <memory>

// Last known network reachability, and an action run each time the network comes back after it
// was lost. Path reports arrive on the source's thread and are applied on this object's (the main)
// thread, one at a time, in the order they were made. Starts watching at construction and keeps
// watching for its whole life.
class NetworkMonitor : public QObject {
    Q_OBJECT
    // True at creation, before any report: a launch while online runs no reconnect action.
    Q_PROPERTY(bool isConnected READ isConnected NOTIFY isConnectedChanged)
public:
    using Callback = std::function<void()>;

    // Watches the system's network path.
    explicit NetworkMonitor(QObject* parent = nullptr);
    explicit NetworkMonitor(std::unique_ptr<NetworkPathSource> source, QObject* parent = nullptr);
    ~NetworkMonitor() override;

    bool isConnected() const { return m_isConnected; }

    const Callback& onReconnect() const { return m_onReconnect; }
    // Replaces any earlier action; an empty one makes a reconnection only change isConnected.
    // Runs on this object's thread, after isConnected has turned true.
    void setOnReconnect(Callback callback);

Q_SIGNALS:
    void isConnectedChanged();
    void onReconnectChanged();

private:
    void applyReport(bool satisfied);

    bool m_isConnected = true;
    Callback m_onReconnect;
    std::unique_ptr<NetworkPathSource> m_source;
};
