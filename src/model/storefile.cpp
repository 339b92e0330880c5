#include "model/storefile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStandardPaths>

StoreFile::StoreFile(const QString& baseDirectory, const QString& fileName)
{
    const QString base = baseDirectory.isEmpty() ? defaultBaseDirectory() : baseDirectory;
    m_directoryPath = QDir(base).filePath(folderName());
    m_filePath = QDir(m_directoryPath).filePath(fileName);
    QDir().mkpath(m_directoryPath);
}

QString StoreFile::defaultBaseDirectory()
{
    const QString location = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    if (!location.isEmpty() && QDir().mkpath(location))
        return location;
    return QDir::tempPath();
}

std::optional<QByteArray> StoreFile::read()
{
    QFile file(m_filePath);
    if (!file.exists())
        return std::nullopt;
    if (!file.open(QIODevice::ReadOnly)) {
        m_keepAsidePending = true;
        return std::nullopt;
    }
    QByteArray bytes = file.readAll();
    if (file.error() != QFileDevice::NoError) {
        m_keepAsidePending = true;
        return std::nullopt;
    }
    return bytes;
}

bool StoreFile::write(const QByteArray& bytes)
{
    if (m_keepAsidePending && !keepAside())
        return false;
    QSaveFile file(m_filePath);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    if (file.write(bytes) != bytes.size()) {
        file.cancelWriting();
        return false;
    }
    return file.commit();
}

bool StoreFile::keepAside()
{
    // The file may have gone since it was read; then there is nothing left to keep.
    if (!QFileInfo::exists(m_filePath)) {
        m_keepAsidePending = false;
        return true;
    }
    const QFileInfo info(m_filePath);
    const QDateTime now = m_clock ? m_clock() : QDateTime::currentDateTimeUtc();
    const QString stem = info.completeBaseName() + QStringLiteral("-unreadable-")
        + now.toUTC().toString(QStringLiteral("yyyy-MM-ddTHH-mm-ssZ"));
    const QString suffix = info.suffix().isEmpty() ? QString() : QLatin1Char('.') + info.suffix();
    const QDir dir = info.dir();
    // QFile::rename never replaces an existing file, so an earlier kept file cannot be lost
    // even if another one appears meanwhile; a taken name moves on to the next number.
    for (int n = 1; n <= 1000; ++n) {
        const QString name = n == 1 ? stem + suffix : stem + QLatin1Char('-') + QString::number(n) + suffix;
        QFile original(m_filePath);
        if (original.rename(dir.filePath(name))) {
            m_keepAsidePending = false;
            return true;
        }
        if (original.error() != QFileDevice::RenameError || !QFileInfo::exists(m_filePath))
            return false;
        if (!QFileInfo::exists(dir.filePath(name)))
            return false;
    }
    return false;
}
