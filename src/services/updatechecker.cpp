/*
 * Fetches a small JSON version feed over the network and publishes a newer version together with
 * an installer address. A check raises an in-flight counter, awaits the reply, passes the body
 * through readFeed and hands any offer to apply, which stores it and emits the change signals.
 * Feed reading and version comparison touch no object state, so they work without a network. The
 * stored on/off setting gates only checkAutomatically; check and startCheck run regardless.
 */
#include "services/updatechecker.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QSettings>

#include <QCoroNetworkReply>

#include <limits>
#include <optional>

namespace {

// An optionally signed run of ASCII decimal digits that fits 64 bits; anything else is 0.
qint64 versionPart(QStringView part)
{
    qsizetype i = 0;
    bool negative = false;
    // front() needs a non-empty part, which versionParts ensures by skipping empty ones.
    if (part.front() == u'+' || part.front() == u'-') {
        negative = part.front() == u'-';
        ++i;
    }
    if (i == part.size())
        return 0;
    // Accumulate towards the negative side, whose range is one larger.
    qint64 value = 0;
    for (; i < part.size(); ++i) {
        const char16_t c = part[i].unicode();
        if (c < u'0' || c > u'9')
            return 0;
        const int digit = c - u'0';
        // Tests before multiplying, since signed overflow is undefined. With value
        // -922337203685477580, digit 8 still fits and gives exactly the minimum, while digit 9
        // makes the bound -922337203685477579 and the part counts as 0.
        if (value < (std::numeric_limits<qint64>::min() + digit) / 10)
            return 0;
        value = value * 10 - digit;
    }
    if (!negative) {
        // The minimum has no positive counterpart, so 9223372036854775808 counts as 0 unless it
        // carries a minus sign.
        if (value == std::numeric_limits<qint64>::min())
            return 0;
        value = -value;
    }
    return value;
}

// "1..2" gives 1 and 2; "1.4-beta" gives 1 and 0, because one stray character zeroes its whole
// part.
QList<qint64> versionParts(QStringView version)
{
    QList<qint64> parts;
    for (QStringView part : version.split(u'.', Qt::SkipEmptyParts))
        parts.append(versionPart(part));
    return parts;
}

struct Feed {
    QString version;
    std::optional<QString> url;
};

// The feed is an object with a string "version" and an optional string-or-null "url"; anything
// else rejects the whole feed.
std::optional<Feed> decodeFeed(const QByteArray& body)
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(body, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return std::nullopt;
    const QJsonObject object = document.object();
    const QJsonValue version = object.value(QLatin1String("version"));
    if (!version.isString())
        return std::nullopt;
    Feed feed { version.toString(), std::nullopt };
    const QJsonValue url = object.value(QLatin1String("url"));
    if (url.isString())
        feed.url = url.toString();
    else if (!url.isUndefined() && !url.isNull())
        return std::nullopt;
    return feed;
}

// The address is handed to the desktop's URL opener, which would also open local files or run
// other schemes' handlers: only a well-formed https address with a host is taken from the feed.
std::optional<QUrl> installerAddress(const QString& text)
{
    const QUrl url(text, QUrl::StrictMode);
    if (!url.isValid() || url.scheme() != QLatin1String("https") || url.host().isEmpty())
        return std::nullopt;
    return url;
}

} // namespace

UpdateChecker::UpdateChecker(QNetworkAccessManager* network, const QUrl& feedURL, const QUrl& installerURL,
    const QString& currentVersion, std::chrono::milliseconds timeout, QObject* parent)
    : QObject(parent)
    , m_network(network)
    , m_feedURL(feedURL)
    , m_currentVersion(currentVersion)
    , m_timeout(timeout)
    , m_downloadURL(installerURL)
{
}

UpdateChecker::UpdateChecker(QNetworkAccessManager* network, QSettings* defaults, const QUrl& feedURL,
    const QUrl& installerURL, const QString& currentVersion, std::chrono::milliseconds timeout, QObject* parent)
    : UpdateChecker(network, feedURL, installerURL, currentVersion, timeout, parent)
{
    m_defaults = defaults;
    // Absent means on. An INI file gives the flag back as the text "true"/"false", which
    // QVariant::toBool reads as such.
    if (m_defaults)
        m_checksAutomatically = m_defaults->value(checksAutomaticallyKey, true).toBool();
}

void UpdateChecker::setChecksAutomatically(bool on)
{
    // Stored even when the value is unchanged, so an explicit choice replaces an absent key. The
    // write comes before the signal, so handlers run with the setting already saved.
    if (m_defaults) {
        m_defaults->setValue(checksAutomaticallyKey, on);
        m_defaults->sync();
    }
    if (m_checksAutomatically == on)
        return;
    m_checksAutomatically = on;
    Q_EMIT checksAutomaticallyChanged();
}

QCoro::Task<> UpdateChecker::checkAutomatically()
{
    if (m_checksAutomatically)
        co_await check();
}

QUrl UpdateChecker::defaultFeedURL()
{
    return QUrl(QStringLiteral("https://%1/version.json").arg(QLatin1String(ORISONA_UPDATE_HOST)));
}

QUrl UpdateChecker::defaultInstallerURL()
{
    return QUrl(QStringLiteral("https://%1%2")
                    .arg(QLatin1String(ORISONA_UPDATE_HOST), QLatin1String(ORISONA_INSTALLER_PATH)));
}

QString UpdateChecker::applicationVersion()
{
    const QString version = QStringLiteral(ORISONA_VERSION);
    return version.isEmpty() ? QStringLiteral("1.0") : version;
}

QString UpdateChecker::applicationBuildNumber()
{
    return QStringLiteral(ORISONA_BUILD_NUMBER);
}

bool UpdateChecker::isNewer(QStringView a, QStringView b)
{
    const QList<qint64> first = versionParts(a);
    const QList<qint64> second = versionParts(b);
    const qsizetype count = std::max(first.size(), second.size());
    // Stops at the first differing part: 1.10 beats 1.9 because 10 > 9, while 1.4 and 1.4.0
    // compare equal after padding with 0.
    for (qsizetype i = 0; i < count; ++i) {
        const qint64 x = i < first.size() ? first[i] : 0;
        const qint64 y = i < second.size() ? second[i] : 0;
        if (x != y)
            return x > y;
    }
    return false;
}

std::optional<UpdateChecker::Offer> UpdateChecker::readFeed(const QByteArray& body, QStringView currentVersion)
{
    if (body.size() > kMaxFeedSize)
        return std::nullopt;
    const std::optional<Feed> feed = decodeFeed(body);
    if (!feed || !isNewer(feed->version, currentVersion))
        return std::nullopt;
    // A rejected address does not withdraw the offer; the version still counts and check() falls
    // back to the address it already holds.
    return Offer { feed->version, feed->url ? installerAddress(*feed->url) : std::nullopt };
}

void UpdateChecker::startCheck()
{
    // A QCoro task starts running at the call and goes on when the returned Task is dropped, so
    // nothing needs to hold it.
    check();
}

QCoro::Task<> UpdateChecker::check()
{
    // The checker can be destroyed while the coroutine is suspended, so members may be used after
    // the await only once this pointer has been tested.
    QPointer<UpdateChecker> self(this);
    // Overlapping checks share the counter; only the steps from 0 to 1 and back to 0 change
    // isChecking.
    if (++m_checksInFlight == 1)
        Q_EMIT isCheckingChanged();

    QNetworkRequest request(m_feedURL);
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    request.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
    request.setTransferTimeout(static_cast<int>(m_timeout.count()));
    QPointer<QNetworkReply> reply = m_network->get(request);
    // Aborting finishes the reply with an error, so an oversized download resumes the await below
    // and yields no offer.
    QObject::connect(
        reply, &QNetworkReply::downloadProgress, reply, [reply = reply.data()](qint64 received, qint64) {
            if (received > kMaxFeedSize)
                reply->abort();
        });
    co_await reply.data();

    std::optional<Offer> offer;
    // The reply can be gone as well, for example when the network manager that owns it was
    // destroyed during the wait.
    if (reply) {
        const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        // Reads one byte past the limit so that readFeed can tell an oversized body (65537 bytes)
        // from one that just fits (65536).
        if (reply->error() == QNetworkReply::NoError && status.isValid() && status.toInt() == 200)
            offer = readFeed(reply->read(kMaxFeedSize + 1), m_currentVersion);
        reply->deleteLater();
    }
    if (!self)
        co_return;
    if (offer)
        apply(offer->version, offer->url.value_or(m_downloadURL));
    if (--m_checksInFlight == 0)
        Q_EMIT isCheckingChanged();
}

void UpdateChecker::apply(const QString& version, const QUrl& url)
{
    // The address is stored and announced first, so a handler of availableVersionChanged already
    // reads the matching downloadURL.
    if (m_downloadURL != url) {
        m_downloadURL = url;
        Q_EMIT downloadURLChanged();
    }
    if (m_availableVersion != version) {
        m_availableVersion = version;
        Q_EMIT availableVersionChanged();
    }
}
