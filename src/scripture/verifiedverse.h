#pragma once

#include <QMetaType>
#include <QString>
#include <QUuid>

// One passage found in a reply and checked against the shipped Bible text: shown as a card
// under the reply. A plain value; two values are equal when all four fields are equal.
class VerifiedVerse {
    Q_GADGET
    Q_PROPERTY(QUuid id MEMBER id CONSTANT)
    Q_PROPERTY(QString reference MEMBER reference CONSTANT)
    Q_PROPERTY(QString text MEMBER text CONSTANT)
    Q_PROPERTY(QString translation MEMBER translation CONSTANT)

public:
    // Fresh for every value made, so equal passages found twice still differ.
    QUuid id;
    // The reference as written in the reply, normalized: "John 3:16", "Psalm 23:1-3",
    // "Isaiah 52:13-53:12", "Primera de Juan 4:8".
    QString reference;
    // The passage; the verses of a range joined by one space.
    QString text;
    // The Bible's short label, "KJV" for the shipped text.
    QString translation;

    bool operator==(const VerifiedVerse&) const = default;
};

Q_DECLARE_METATYPE(VerifiedVerse)
