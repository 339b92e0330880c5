#pragma once

#include "services/networkpathsource.h"

#include <memory>

class QThread;

// Network reachability from the kernel's routing tables over rtnetlink.
//
// Connected means: a default route (IPv4 or IPv6, destination length 0, unicast) in the main
// table whose output link is up, running (has carrier) and not a loopback. The watcher thread,
// named "com.orisonadesk.network", subscribes to link, address and route changes and re-reads the
// links and routes after each batch of events: the kernel drops the routes of a downed link
// without announcing each one. Reports are made at start and whenever the result changes.
//
// The sockets are opened by start() in the calling thread's network namespace.
class NetlinkPathSource : public NetworkPathSource {
public:
    NetlinkPathSource();
    ~NetlinkPathSource() override;

    // Without netlink (a sandbox that forbids it) no report is ever made.
    void start(Report report) override;

private:
    void run();

    Report m_report;
    int m_eventSocket = -1; // subscribed to change notifications
    int m_querySocket = -1; // for dump requests
    int m_stopEvent = -1; // eventfd that wakes the watcher to stop
    std::unique_ptr<QThread> m_thread;
};
