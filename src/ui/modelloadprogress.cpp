/*
 * Turns the byte counts of an arbitrary QObject into a fraction and a text. setSource() connects
 * whatever notify signals the source offers to reread(), which reads both properties by name,
 * brings them into range and emits progressChanged only when a count differs. The getters work
 * from these stored counts and never touch the source.
 */
#include "modelloadprogress.h"

#include <QLocale>
#include <QMetaProperty>

#include <algorithm>

using namespace Qt::StringLiterals;

ModelLoadProgress::ModelLoadProgress(QObject* parent)
    : QObject(parent)
{
}

void ModelLoadProgress::setSource(QObject* source)
{
    if (source == m_source)
        return;
    for (const auto& connection : std::as_const(m_connections))
        disconnect(connection);
    m_connections.clear();
    m_source = source;
    if (source) {
        const QMetaObject* meta = source->metaObject();
        // The source's class is not known here, so its signals are connected by method index. The
        // lookup needs reread() to remain a slot without parameters.
        const int slot = metaObject()->indexOfSlot("reread()");
        for (const char* name : { "downloadedBytes", "totalBytes" }) {
            const int index = meta->indexOfProperty(name);
            if (index < 0)
                continue;
            const QMetaProperty property = meta->property(index);
            if (property.hasNotifySignal())
                m_connections.append(QMetaObject::connect(source, property.notifySignalIndex(), this, slot));
        }
        // QPointer is already null when destroyed is emitted, so reread() then falls back to 0 of
        // 0.
        m_connections.append(connect(source, &QObject::destroyed, this, &ModelLoadProgress::reread));
    }
    Q_EMIT sourceChanged();
    reread();
}

void ModelLoadProgress::reread()
{
    qint64 downloaded = 0;
    qint64 total = 0;
    if (m_source) {
        downloaded = m_source->property("downloadedBytes").toLongLong();
        total = m_source->property("totalBytes").toLongLong();
    }
    total = std::max<qint64>(total, 0);
    // An unknown total forces this to 0 too: 500 of -1 becomes 0 of 0. fraction() relies on the
    // range to stay within 0 and 1.
    downloaded = std::clamp<qint64>(downloaded, 0, std::max<qint64>(total, 0));
    if (downloaded == m_downloadedBytes && total == m_totalBytes)
        return;
    m_downloadedBytes = downloaded;
    m_totalBytes = total;
    Q_EMIT progressChanged();
}

double ModelLoadProgress::fraction() const
{
    return hasProgress() ? double(m_downloadedBytes) / double(m_totalBytes) : 0.0;
}

QString ModelLoadProgress::text() const
{
    return format(m_downloadedBytes, m_totalBytes);
}

QString ModelLoadProgress::format(qint64 downloaded, qint64 total)
{
    if (total <= 0)
        return {};
    downloaded = std::clamp<qint64>(downloaded, 0, total);
    const QLocale c = QLocale::c();
    const auto size = [&c](qint64 bytes) {
        return c.formattedDataSize(bytes, bytes < 1000 ? 0 : 1, QLocale::DataSizeSIFormat);
    };
    // Integer division rounds down: 999 of 1000 gives 99900 / 1000 = 99.
    const int percent = int((downloaded * 100) / total);
    return u"%1 / %2 · %3%"_s.arg(size(downloaded), size(total)).arg(percent);
}
