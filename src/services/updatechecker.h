#pragma once

#include <QObject>
#include <QString>
#include <QUrl>

#include <QCoroTask>

#include <chrono>
#include <optional>

class QNetworkAccessManager;
class QSettings;

// Finds out whether a newer version has been published: fetches the JSON feed
// {"version": "1.4.2", "url": "https://…"} ("url" optional) and, when its version is newer than
// the running one, publishes it with the installer's address. Never downloads or installs anything.
// Failures of any kind end a check silently and change nothing; a result, once found, is only ever
// replaced by a later check's newer-than-current version. Main thread only.
class UpdateChecker : public QObject {
    Q_OBJECT
    // Empty until a check finds a version newer than currentVersion.
    Q_PROPERTY(QString availableVersion READ availableVersion NOTIFY availableVersionChanged)
    // The configured installer address, or the https "url" of the feed that announced
    // availableVersion. Always updated before availableVersion.
    Q_PROPERTY(QUrl downloadURL READ downloadURL NOTIFY downloadURLChanged)
    Q_PROPERTY(QUrl feedURL READ feedURL CONSTANT)
    Q_PROPERTY(QString currentVersion READ currentVersion CONSTANT)
    // True while at least one check is in flight (for a busy indicator).
    Q_PROPERTY(bool isChecking READ isChecking NOTIFY isCheckingChanged)
    // Whether the app checks by itself at launch (the settings switch "Check for updates
    // automatically"); on by default. Off, only an explicit check() contacts the update server.
    Q_PROPERTY(bool checksAutomatically READ checksAutomatically WRITE setChecksAutomatically NOTIFY
            checksAutomaticallyChanged)
public:
    // The user-defaults key of checksAutomatically.
    static constexpr QLatin1String checksAutomaticallyKey { "updates.checkAutomatically" };

    static constexpr std::chrono::milliseconds kDefaultTimeout { 8000 };
    // Larger bodies are not a version feed; the download is abandoned.
    static constexpr qint64 kMaxFeedSize = 64 * 1024;

    // `network` must outlive the checker. `timeout` ends a request that receives nothing for
    // that long.
    UpdateChecker(QNetworkAccessManager* network, const QUrl& feedURL, const QUrl& installerURL,
        const QString& currentVersion, std::chrono::milliseconds timeout = kDefaultTimeout,
        QObject* parent = nullptr);
    // The same, with checksAutomatically read from and written through to `defaults` (not
    // owned, must outlive the checker; null: not kept, on).
    UpdateChecker(QNetworkAccessManager* network, QSettings* defaults, const QUrl& feedURL,
        const QUrl& installerURL, const QString& currentVersion,
        std::chrono::milliseconds timeout = kDefaultTimeout, QObject* parent = nullptr);

    // https://<update host>/version.json and https://<update host>/OrisonaDesk.dmg, the host
    // being the build's ORISONA_UPDATE_HOST setting.
    static QUrl defaultFeedURL();
    static QUrl defaultInstallerURL();
    // The project's version ("1.0" when the build gives none) and build number.
    static QString applicationVersion();
    static QString applicationBuildNumber();

    QString availableVersion() const { return m_availableVersion; }
    QUrl downloadURL() const { return m_downloadURL; }
    QUrl feedURL() const { return m_feedURL; }
    QString currentVersion() const { return m_currentVersion; }
    bool isChecking() const { return m_checksInFlight > 0; }
    bool checksAutomatically() const { return m_checksAutomatically; }
    // Writes through to the user defaults at once.
    void setChecksAutomatically(bool on);

    // Fetches the feed and applies its result; completes when done, never fails. Checks may
    // overlap; each applies its own result when it finishes.
    QCoro::Task<> check();
    // Starts check() without waiting for it (for QML); isChecking tells when it is over.
    Q_INVOKABLE void startCheck();
    // The launch check: check() when checksAutomatically is on, otherwise nothing at all.
    QCoro::Task<> checkAutomatically();

    // True when `a` is a higher version than `b`: dotted parts compared as 64-bit integers, empty
    // parts dropped, a part that is not an optionally signed decimal number that fits counting as
    // 0, missing parts as 0; equal versions are not newer.
    static bool isNewer(QStringView a, QStringView b);

    // What a feed body offers: its version when newer than `currentVersion`, with the feed's
    // installer address when that is a well-formed https address. Nothing for a body larger
    // than kMaxFeedSize, malformed, or not newer. Pure (no network, no state).
    struct Offer {
        QString version;
        std::optional<QUrl> url;
    };
    static std::optional<Offer> readFeed(const QByteArray& body, QStringView currentVersion);

Q_SIGNALS:
    void availableVersionChanged();
    void downloadURLChanged();
    void isCheckingChanged();
    void checksAutomaticallyChanged();

private:
    void apply(const QString& version, const QUrl& url);

    QNetworkAccessManager* m_network;
    QSettings* m_defaults = nullptr;
    bool m_checksAutomatically = true;
    QUrl m_feedURL;
    QString m_currentVersion;
    std::chrono::milliseconds m_timeout;
    QString m_availableVersion;
    QUrl m_downloadURL;
    int m_checksInFlight = 0;
};
