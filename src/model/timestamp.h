#pragma once

#include <QDateTime>
#include <QMetaType>

#include <compare>

// A point in time as the stores keep it: seconds since 2001-01-01T00:00:00Z as a double, which
// is exactly the number the JSON files hold. Keeping the double (not a QDateTime, which only
// has milliseconds) makes decode-then-encode reproduce a file's dates bit for bit, and makes
// equality and ordering those of the stored numbers.
class Timestamp {
    Q_GADGET
    Q_PROPERTY(double secondsSinceReferenceDate READ secondsSinceReferenceDate)
    Q_PROPERTY(QDateTime dateTime READ toDateTime)

public:
    constexpr Timestamp() = default;

    static constexpr Timestamp fromSecondsSinceReferenceDate(double seconds) { return Timestamp(seconds); }
    // Milliseconds carry over exactly; an invalid QDateTime gives the reference date.
    static Timestamp fromDateTime(const QDateTime& dateTime);
    // The wall clock, in milliseconds.
    static Timestamp now();

    // 2001-01-01T00:00:00Z in milliseconds since the Unix epoch.
    static constexpr qint64 referenceDateMSecsSinceEpoch = 978307200000;

    constexpr double secondsSinceReferenceDate() const { return m_seconds; }
    // Rounded to the nearest millisecond, in UTC.
    QDateTime toDateTime() const;

    constexpr bool operator==(const Timestamp&) const = default;
    constexpr auto operator<=>(const Timestamp&) const = default;

private:
    constexpr explicit Timestamp(double seconds)
        : m_seconds(seconds)
    {
    }

    double m_seconds = 0.0;
};
