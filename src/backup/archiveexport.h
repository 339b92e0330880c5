#pragma once

#include "i18n/applanguage.h"

#include <QDateTime>
#include <QString>
#include <QTimeZone>

class ScriptureStore;

// A readable copy of the saved chats and the journal, written into a new folder:
//   "OrisonaDesk Export <yyyy-MM-dd>[ (n)]/"
//     "<yyyy-MM-dd> <title>.md"   one per conversation: title, dates, each message under its
//                                 role, the reply's verified verses as block quotes
//     "journal.md"                 gratitude notes and prayer requests with their dates,
//                                 answered prayers checked
//     "conversations.json", "journal.json"   byte copies of the store files
//
// The store files are only read (a missing one counts as empty). Everything is written into a
// hidden folder beside the destination first and renamed into place at the end, so a failure
// (an unwritable destination, a full disk, a store that cannot be read or decoded) leaves the
// destination as it was and says why. Synchronous; any thread, given its own ScriptureStore.
class ArchiveExport {
public:
    struct Result {
        // The folder written; empty on failure.
        QString folder;
        // Why nothing was written; empty on success.
        QString error;
        int conversations = 0;
        int journalEntries = 0;
        bool ok() const { return error.isEmpty(); }
    };

    // The two store files to read.
    ArchiveExport(QString conversationsFile, QString journalFile);

    // The store files of the app's data folder (the same place the stores use), without
    // creating any folder.
    static ArchiveExport forDefaultStores();

    // The verse cards of each reply are found as the chat finds them, in `language`; without a
    // scripture store the replies are written without cards.
    void setScripture(ScriptureStore* scripture, AppLanguage language);
    // Dates in the files and the folder's name; the local time zone and the wall clock by default.
    void setTimeZone(const QTimeZone& zone) { m_zone = zone; }
    void setNow(const QDateTime& now) { m_now = now; }

    Result exportTo(const QString& destination) const;

private:
    QString m_conversationsFile;
    QString m_journalFile;
    ScriptureStore* m_scripture = nullptr;
    AppLanguage m_language;
    QTimeZone m_zone = QTimeZone::systemTimeZone();
    QDateTime m_now;
};
