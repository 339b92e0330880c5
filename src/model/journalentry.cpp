/*
 * Maps each journal kind to the word stored for it and back, giving nullopt for any other text.
 */
#include "model/journalentry.h"

QString JournalEntry::kindRawValue(Kind kind)
{
    return kind == prayer ? QStringLiteral("prayer") : QStringLiteral("gratitude");
}

std::optional<JournalEntry::Kind> JournalEntry::kindFromRawValue(QStringView rawValue)
{
    if (rawValue == u"gratitude")
        return gratitude;
    if (rawValue == u"prayer")
        return prayer;
    return std::nullopt;
}
