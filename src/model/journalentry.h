#pragma once

#include "model/timestamp.h"

#include <QMetaType>
#include <QString>
#include <QUuid>

#include <optional>

// One journal note. Plain value, equal when all five fields are equal.
class JournalEntry {
    Q_GADGET
    Q_PROPERTY(QUuid id MEMBER id)
    Q_PROPERTY(Kind kind MEMBER kind)
    Q_PROPERTY(QString text MEMBER text)
    Q_PROPERTY(Timestamp createdAt MEMBER createdAt)
    Q_PROPERTY(bool answered MEMBER answered)

public:
    // The raw values are the enumerator names: "gratitude", "prayer".
    enum Kind { gratitude, prayer };
    Q_ENUM(Kind)

    static QString kindRawValue(Kind kind);
    // Exact, case-sensitive.
    static std::optional<Kind> kindFromRawValue(QStringView rawValue);

    bool operator==(const JournalEntry&) const = default;

    QUuid id;
    Kind kind = gratitude;
    QString text;
    Timestamp createdAt;
    bool answered = false;
};

Q_DECLARE_METATYPE(JournalEntry)
