#pragma once

#include <functional>
#include <memory>

// Watches whether the machine has a usable network path. The report callback runs on the source's
// own thread (or whichever thread the platform uses): once soon after start() with the current
// state, then whenever the state may have changed; repeated equal reports are allowed.
class NetworkPathSource {
public:
    using Report = std::function<void(bool satisfied)>;

    virtual ~NetworkPathSource() = default;

    // Called once. The destructor stops the watching; no report runs after it returns.
    virtual void start(Report report) = 0;
};

// rtnetlink on Linux, QNetworkInformation on macOS.
std::unique_ptr<NetworkPathSource> createSystemNetworkPathSource();
