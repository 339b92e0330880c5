/*
 * Converts between seconds counted from 2001 and QDateTime's milliseconds counted from 1970.
 */
#include "model/timestamp.h"

#include <cmath>
#include <QTimeZone>

Timestamp Timestamp::fromDateTime(const QDateTime& dateTime)
{
    if (!dateTime.isValid())
        return {};
    return Timestamp(double(dateTime.toMSecsSinceEpoch() - referenceDateMSecsSinceEpoch) / 1000.0);
}

Timestamp Timestamp::now()
{
    return fromDateTime(QDateTime::currentDateTimeUtc());
}

QDateTime Timestamp::toDateTime() const
{
    if (!std::isfinite(m_seconds))
        return {};
    // The product is often a hair off a whole number; casting without rounding could lose a
    // millisecond.
    const double msecs = std::round(m_seconds * 1000.0);
    // Beyond QDateTime's range (about ±292 million years) there is no date to give.
    if (std::abs(msecs) > 9.0e15)
        return {};
    return QDateTime::fromMSecsSinceEpoch(qint64(msecs) + referenceDateMSecsSinceEpoch, QTimeZone::utc());
}
