#pragma once

#include <QObject>
#include <QSettings>
#include <QString>

// The user's name, a few words about the user and the auto-speak flag, kept in the user
// defaults under "profile.name", "profile.about" and "profile.autoSpeak".
//
// Main thread only. Reads the three values once at construction and writes nothing then.
// Every assignment writes through to the settings file at once, even when the value is
// unchanged; the NOTIFY signals fire only when a value actually changes. Texts are kept
// exactly as assigned (no trimming, no limit).
class ProfileStore : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString name READ name WRITE setName NOTIFY nameChanged)
    Q_PROPERTY(QString about READ about WRITE setAbout NOTIFY aboutChanged)
    Q_PROPERTY(bool autoSpeak READ autoSpeak WRITE setAutoSpeak NOTIFY autoSpeakChanged)
    Q_PROPERTY(bool hasName READ hasName NOTIFY hasNameChanged)

public:
    static constexpr QLatin1String nameKey { "profile.name" };
    static constexpr QLatin1String aboutKey { "profile.about" };
    static constexpr QLatin1String autoSpeakKey { "profile.autoSpeak" };

    // `defaults` is not owned and must outlive the store (UserDefaults::create() in the app,
    // an INI file in tests).
    explicit ProfileStore(QSettings* defaults, QObject* parent = nullptr);

    QString name() const { return m_name; }
    QString about() const { return m_about; }
    bool autoSpeak() const { return m_autoSpeak; }
    // The name has something besides white space and line breaks.
    bool hasName() const;

    void setName(const QString& name);
    void setAbout(const QString& about);
    void setAutoSpeak(bool autoSpeak);

Q_SIGNALS:
    void nameChanged();
    void aboutChanged();
    void autoSpeakChanged();
    void hasNameChanged();

private:
    void writeThrough(QLatin1String key, const QVariant& value);

    QSettings* m_defaults;
    QString m_name;
    QString m_about;
    bool m_autoSpeak = false;
};
