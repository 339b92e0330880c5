#pragma once

// Small Bible files for tests: written into a temporary folder that stands in for the app's
// resource bundle.

#include <QByteArray>
#include <QFile>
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

} // namespace fixtures
