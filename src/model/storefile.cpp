#include "model/storefile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Temporary files of a write: hidden, and short enough for any name the file itself may have.
QString temporaryPrefix(const QString& path)
{
    const QFileInfo info(path);
    return info.dir().filePath(QLatin1Char('.') + info.fileName().left(64) + QStringLiteral(".saving-"));
}

} // namespace

StoreFile::StoreFile(const QString& baseDirectory, const QString& fileName)
{
    const QString base = baseDirectory.isEmpty() ? defaultBaseDirectory() : baseDirectory;
    m_directoryPath = QDir(base).filePath(folderName());
    m_filePath = QDir(m_directoryPath).filePath(fileName);
    QDir().mkpath(m_directoryPath);
    // A writer killed between creating its temporary file and renaming it leaves the file
    // behind; one untouched for an hour belongs to no running write.
    const QFileInfo prefix(temporaryPrefix(m_filePath));
    const QDateTime stale = QDateTime::currentDateTimeUtc().addSecs(-3600);
    for (const QFileInfo& leftover : QDir(m_directoryPath)
             .entryInfoList({ prefix.fileName() + QLatin1Char('*') }, QDir::Files | QDir::Hidden))
        if (leftover.lastModified().toUTC() < stale)
            QFile::remove(leftover.filePath());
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

namespace {

QString systemError(const char* what)
{
    return QString::fromLatin1(what) + QStringLiteral(": ") + QString::fromLocal8Bit(std::strerror(errno));
}

// Writes `bytes` to a new temporary file beside `path`, syncs it and renames it over `path`.
// Every step is checked (QSaveFile in Qt 6.4 ignores a failed write and publishes a cut file
// when the disk is full). On failure the temporary file is removed and `path` is untouched.
std::optional<QString> replaceFile(const QString& path, const QByteArray& bytes)
{
    const QByteArray target = QFile::encodeName(path);
    QByteArray temporary = QFile::encodeName(temporaryPrefix(path)) + "XXXXXX";
    const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0)
        return systemError("cannot create a temporary file");
    auto fail = [&](const char* what) {
        const QString reason = systemError(what);
        ::close(fd);
        ::unlink(temporary.constData());
        return reason;
    };
    struct stat existing {};
    if (::stat(target.constData(), &existing) == 0 && ::fchmod(fd, existing.st_mode & 07777) != 0)
        return std::optional<QString>(fail("cannot keep the file's permissions"));
    const char* data = bytes.constData();
    qsizetype left = bytes.size();
    while (left > 0) {
        const ssize_t done = ::write(fd, data, size_t(left));
        if (done < 0 && errno == EINTR)
            continue;
        if (done <= 0)
            return std::optional<QString>(fail("cannot write"));
        data += done;
        left -= done;
    }
    if (::fsync(fd) != 0)
        return std::optional<QString>(fail("cannot write"));
    if (::close(fd) != 0) {
        const QString reason = systemError("cannot write");
        ::unlink(temporary.constData());
        return reason;
    }
    if (::rename(temporary.constData(), target.constData()) != 0) {
        const QString reason = systemError("cannot replace the file");
        ::unlink(temporary.constData());
        return reason;
    }
    // The rename itself reaches the disk with the folder's entry.
    const QByteArray folder = QFile::encodeName(QFileInfo(path).absolutePath());
    const int dir = ::open(folder.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return std::nullopt;
}

} // namespace

bool StoreFile::write(const QByteArray& bytes)
{
    auto fail = [this](const QString& reason) {
        m_lastError = reason;
        qWarning("Could not save %s (%s); the file on disk is unchanged and the change is kept in memory",
            qUtf8Printable(m_filePath), qUtf8Printable(reason));
        return false;
    };
    if (m_keepAsidePending && !keepAside())
        return fail(QStringLiteral("the unreadable file could not be set aside"));
    if (const std::optional<QString> error = replaceFile(m_filePath, bytes))
        return fail(*error);
    m_lastError.clear();
    return true;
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
