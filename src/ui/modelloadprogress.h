#pragma once

#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QtQml/qqmlregistration.h>

// The model download's progress for the loading notice, read from an engine that reports it.
// The source is any object; it reports progress through two optional properties:
//   qint64 downloadedBytes  bytes of the model's files received so far (NOTIFY signal)
//   qint64 totalBytes       bytes of all the files, 0 or negative while unknown (NOTIFY signal)
// An engine without them (or with no total yet) gives no progress, and the notice shows none.
class ModelLoadProgress : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QObject* source READ source WRITE setSource NOTIFY sourceChanged)
    Q_PROPERTY(bool hasProgress READ hasProgress NOTIFY progressChanged)
    Q_PROPERTY(qint64 downloadedBytes READ downloadedBytes NOTIFY progressChanged)
    Q_PROPERTY(qint64 totalBytes READ totalBytes NOTIFY progressChanged)
    // 0…1; 0 without progress.
    Q_PROPERTY(double fraction READ fraction NOTIFY progressChanged)
    // "412.5 MB / 1.8 GB · 23%"; empty without progress.
    Q_PROPERTY(QString text READ text NOTIFY progressChanged)

public:
    explicit ModelLoadProgress(QObject* parent = nullptr);

    QObject* source() const { return m_source; }
    void setSource(QObject* source);

    bool hasProgress() const { return m_totalBytes > 0; }
    qint64 downloadedBytes() const { return m_downloadedBytes; }
    qint64 totalBytes() const { return m_totalBytes; }
    double fraction() const;
    QString text() const;

    // The text for given counts (decimal units, one decimal place above kB; percent rounded
    // down so 100% means done). Empty when `total` is not positive.
    static QString format(qint64 downloaded, qint64 total);

Q_SIGNALS:
    void sourceChanged();
    void progressChanged();

private Q_SLOTS:
    void reread();

private:
    QPointer<QObject> m_source;
    QList<QMetaObject::Connection> m_connections;
    qint64 m_downloadedBytes = 0;
    qint64 m_totalBytes = 0;
};
