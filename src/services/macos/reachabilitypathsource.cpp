#include "services/networkpathsource.h"

#include <QNetworkInformation>

namespace {

// Reachability from the system's path monitor through QNetworkInformation (its macOS backend
// watches NWPathMonitor). Reports come on the main thread; online counts as satisfied.
class ReachabilityPathSource : public NetworkPathSource {
public:
    ~ReachabilityPathSource() override { QObject::disconnect(m_connection); }

    void start(Report report) override
    {
        if (!QNetworkInformation::loadBackendByFeatures(QNetworkInformation::Feature::Reachability))
            return;
        QNetworkInformation* information = QNetworkInformation::instance();
        m_report = std::move(report);
        // Unknown comes before the first path is known; reporting it as offline would run the
        // reconnect action at every launch.
        const auto reportReachability = [this](QNetworkInformation::Reachability reachability) {
            if (reachability != QNetworkInformation::Reachability::Unknown)
                m_report(reachability == QNetworkInformation::Reachability::Online);
        };
        m_connection
            = QObject::connect(information, &QNetworkInformation::reachabilityChanged, reportReachability);
        reportReachability(information->reachability());
    }

private:
    Report m_report;
    QMetaObject::Connection m_connection;
};

} // namespace

std::unique_ptr<NetworkPathSource> createSystemNetworkPathSource()
{
    return std::make_unique<ReachabilityPathSource>();
}
