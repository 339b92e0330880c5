#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QString>

#include <functional>
#include <optional>

// One JSON file of the stores, in the "OrisonaDesk" folder of a base directory.
//
// Writes replace the whole file atomically (a temporary file beside it, synced, then renamed
// over it). A file that exists but could not be
// read or decoded is never overwritten: before the first write over it, it is renamed to
// "<name>-unreadable-<UTC time>[-<n>].json" in the same folder, so the user's old data stays
// on disk. If that rename fails, the write is skipped (the caller keeps the change in memory)
// and tried again at the next write.
class StoreFile {
public:
    // `baseDirectory` empty: the platform's application-data directory (the XDG data home on
    // Linux, Application Support on macOS), or the temporary directory when there is none.
    // Creates the "OrisonaDesk" folder; a failure to do so shows only as failed writes later.
    StoreFile(const QString& baseDirectory, const QString& fileName);

    static QString defaultBaseDirectory();
    static QString folderName() { return QStringLiteral("OrisonaDesk"); }

    QString filePath() const { return m_filePath; }
    QString directoryPath() const { return m_directoryPath; }

    // The file's bytes; nullopt when it is missing or cannot be read. An existing file that
    // cannot be read is marked to be kept aside.
    std::optional<QByteArray> read();
    // Marks the file just read as one to keep aside before it is first written over.
    void markUndecodable() { m_keepAsidePending = true; }
    bool isKeepAsidePending() const { return m_keepAsidePending; }

    // Replaces the file with `bytes`; false when nothing was written, and then the file on
    // disk is the previous one, untouched (a full disk or a read-only folder fails the
    // temporary file, never the old one). The reason is logged and kept in lastError().
    bool write(const QByteArray& bytes);
    // Why the last write failed; empty after a write that succeeded.
    QString lastError() const { return m_lastError; }

    // For tests: the time that names a kept-aside file.
    void setClock(std::function<QDateTime()> clock) { m_clock = std::move(clock); }

private:
    bool keepAside();

    QString m_directoryPath;
    QString m_filePath;
    bool m_keepAsidePending = false;
    QString m_lastError;
    std::function<QDateTime()> m_clock;
};
