#pragma once

// Small Bible files for tests: written into a temporary folder that stands in for the app's
// resource bundle.

#include <QByteArray>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>

namespace fixtures {

// `count` books in the resource format; book i has one chapter whose verses read
// "b<i> c1 v1", "b<i> c1 v2", … (`versesPerChapter` of them).
inline QByteArray books(int count, int versesPerChapter = 3)
{
    QByteArray json = "[";
    for (int b = 0; b < count; ++b) {
        json += b ? "," : "";
        json += "{\"a\":\"B" + QByteArray::number(b) + "\",\"c\":[[";
        for (int v = 1; v <= versesPerChapter; ++v)
            json += (v > 1 ? ",\"" : "\"") + QByteArray("b") + QByteArray::number(b) + " c1 v"
                + QByteArray::number(v) + "\"";
        json += "]]}";
    }
    return json + "]";
}

// A temporary bundle holding `bible_en_kjv.json` with `contents`.
struct Bundle {
    QTemporaryDir dir;

    explicit Bundle(const QByteArray& contents)
    {
        QFile file(path() + QStringLiteral("/bible_en_kjv.json"));
        if (file.open(QIODevice::WriteOnly))
            file.write(contents);
    }
    Bundle() = default; // an empty bundle: the resource is missing

    QString path() const { return dir.path(); }
};

// OSIS abbreviations of the 66 books, the reference parser's book names, in canonical order.
inline const char* const osisBooks[66] = { "Gen", "Exod", "Lev", "Num", "Deut", "Josh", "Judg", "Ruth",
    "1Sam", "2Sam", "1Kgs", "2Kgs", "1Chr", "2Chr", "Ezra", "Neh", "Esth", "Job", "Ps", "Prov", "Eccl", "Song",
    "Isa", "Jer", "Lam", "Ezek", "Dan", "Hos", "Joel", "Amos", "Obad", "Jonah", "Mic", "Nah", "Hab", "Zeph",
    "Hag", "Zech", "Mal", "Matt", "Mark", "Luke", "John", "Acts", "Rom", "1Cor", "2Cor", "Gal", "Eph", "Phil",
    "Col", "1Thess", "2Thess", "1Tim", "2Tim", "Titus", "Phlm", "Heb", "Jas", "1Pet", "2Pet", "1John", "2John",
    "3John", "Jude", "Rev" };

// Runs bible-passage-reference-parser (tests/oracle/reference_parser.js) with `node` on a JSON
// array of {"language", "text", "comma"} and returns its answers, one array of references per
// case; sets `error` and returns nothing when the oracle cannot run.
inline QJsonArray runReferenceOracle(const QString& node, const QString& script, const QJsonArray& request, QString& error)
{
    if (node.isEmpty()) {
        error = QStringLiteral("node is not installed: run scripts/deps.sh");
        return {};
    }
    QProcess process;
    process.start(node, { script });
    if (!process.waitForStarted()) {
        error = process.errorString();
        return {};
    }
    process.write(QJsonDocument(request).toJson(QJsonDocument::Compact));
    process.closeWriteChannel();
    if (!process.waitForFinished(-1) || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        error = QString::fromUtf8(process.readAllStandardError());
        return {};
    }
    const QJsonArray answers = QJsonDocument::fromJson(process.readAllStandardOutput()).array();
    if (answers.size() != request.size())
        error = QStringLiteral("the oracle answered %1 of %2 cases").arg(answers.size()).arg(request.size());
    return answers;
}

} // namespace fixtures

