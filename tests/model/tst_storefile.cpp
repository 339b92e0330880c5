#include "model/storefile.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>

#include <sys/resource.h>
#include <QTimeZone>

using namespace Qt::StringLiterals;

namespace {

QByteArray readAll(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

void writeAll(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(bytes);
}

} // namespace

class TestStoreFile : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // A write the disk cannot take (here: a file-size limit, which fails writes as a full disk
    // does) returns false with the reason, and the file keeps its old content; nothing is left
    // beside it. A later write that fits succeeds.
    void failedWriteKeepsTheOldFile()
    {
        QTemporaryDir dir;
        StoreFile file(dir.path(), QStringLiteral("data.json"));
        const QByteArray old = QByteArray("[") + QByteArray(3000, 'o') + "]";
        QVERIFY(file.write(old));
        QVERIFY(file.lastError().isEmpty());

        struct rlimit saved {};
        QCOMPARE(::getrlimit(RLIMIT_FSIZE, &saved), 0);
        const auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
        struct rlimit small = saved;
        small.rlim_cur = 4096;
        QCOMPARE(::setrlimit(RLIMIT_FSIZE, &small), 0);
        const bool written = file.write(QByteArray("[") + QByteArray(20000, 'n') + "]");
        ::setrlimit(RLIMIT_FSIZE, &saved);
        std::signal(SIGXFSZ, previousHandler);

        QVERIFY(!written);
        QVERIFY2(file.lastError().contains(QLatin1String("cannot write")), qPrintable(file.lastError()));
        QCOMPARE(readAll(file.filePath()), old);
        QCOMPARE(QDir(file.directoryPath()).entryList(QDir::Files), QStringList { QStringLiteral("data.json") });
        QVERIFY(file.write("[]"));
        QCOMPARE(readAll(file.filePath()), QByteArray("[]"));
        QVERIFY(file.lastError().isEmpty());
    }

    void missingFileReadsAsNothingAndIsNotKeptAside()
    {
        QTemporaryDir dir;
        StoreFile file(dir.path(), QStringLiteral("data.json"));
        QCOMPARE(file.filePath(), dir.filePath(QStringLiteral("OrisonaDesk/data.json")));
        QVERIFY(!file.read());
        QVERIFY(!file.isKeepAsidePending());
        QVERIFY(file.write("[1]"));
        QCOMPARE(readAll(file.filePath()), QByteArray("[1]"));
        QVERIFY(file.write("[]"));
        QCOMPARE(readAll(file.filePath()), QByteArray("[]"));
        QCOMPARE(QDir(file.directoryPath()).entryList(QDir::Files), QStringList({ u"data.json"_s }));
    }

    // A path that exists but cannot be read as a file is kept aside as well.
    void unreadablePathIsKeptAside()
    {
        QTemporaryDir dir;
        QVERIFY(QDir().mkpath(dir.filePath(QStringLiteral("OrisonaDesk/data.json"))));
        writeAll(dir.filePath(QStringLiteral("OrisonaDesk/data.json/inside.txt")), "keep me");
        StoreFile file(dir.path(), QStringLiteral("data.json"));
        file.setClock([] { return QDateTime(QDate(2030, 1, 1), QTime(0, 0), QTimeZone::utc()); });
        QVERIFY(!file.read());
        QVERIFY(file.isKeepAsidePending());
        QVERIFY(file.write("[]"));
        QCOMPARE(readAll(file.filePath()), QByteArray("[]"));
        QCOMPARE(readAll(dir.filePath(
                     QStringLiteral("OrisonaDesk/data-unreadable-2030-01-01T00-00-00Z.json/inside.txt"))),
            QByteArray("keep me"));
    }

    // When the old file cannot be kept aside it is not written over; the next write tries again.
    void fileThatCannotBeKeptAsideIsNotOverwritten()
    {
        QTemporaryDir dir;
        // Long enough that the kept-aside name exceeds the file system's limit of 255 bytes.
        const QString name = QString(240, QLatin1Char('n')) + QStringLiteral(".json");
        StoreFile file(dir.path(), name);
        writeAll(file.filePath(), "precious");
        QCOMPARE(file.read(), QByteArray("precious"));
        file.markUndecodable();
        // Qt's file engine reports the over-long name on stderr; that is expected here.
        const QtMessageHandler previous
            = qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString&) {});
        const bool firstWrite = file.write("[]");
        const bool secondWrite = file.write("[]");
        qInstallMessageHandler(previous);
        QVERIFY(!firstWrite);
        QVERIFY(!secondWrite);
        QCOMPARE(readAll(file.filePath()), QByteArray("precious"));
        QVERIFY(file.isKeepAsidePending());

        // Gone in the meantime: nothing to keep, the write goes ahead.
        QVERIFY(QFile::remove(file.filePath()));
        QVERIFY(file.write("[]"));
        QCOMPARE(readAll(file.filePath()), QByteArray("[]"));
    }
};

QTEST_GUILESS_MAIN(TestStoreFile)
#include "tst_storefile.moc"
