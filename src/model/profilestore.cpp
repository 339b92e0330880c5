/*
 * Serves the profile from memory and mirrors each assignment to the settings. The setters share
 * one order: write through, stop if the value is the same, update the member, then signal, so
 * slots read the new value.
 */
#include "model/profilestore.h"

#include "model/userdefaults.h"

ProfileStore::ProfileStore(QSettings* defaults, QObject* parent)
    : QObject(parent)
    , m_defaults(defaults)
    , m_name(UserDefaults::stringValue(*defaults, nameKey))
    , m_about(UserDefaults::stringValue(*defaults, aboutKey))
    , m_autoSpeak(UserDefaults::boolValue(*defaults, autoSpeakKey))
{
}

bool ProfileStore::hasName() const
{
    return !m_name.trimmed().isEmpty();
}

void ProfileStore::setName(const QString& name)
{
    writeThrough(nameKey, name);
    if (name == m_name)
        return;
    // Taken before m_name changes, because hasName() is computed from it. Going from "" to "A"
    // fires both signals; from "A" to "B" only nameChanged().
    const bool hadName = hasName();
    m_name = name;
    Q_EMIT nameChanged();
    if (hasName() != hadName)
        Q_EMIT hasNameChanged();
}

void ProfileStore::setAbout(const QString& about)
{
    writeThrough(aboutKey, about);
    if (about == m_about)
        return;
    m_about = about;
    Q_EMIT aboutChanged();
}

void ProfileStore::setAutoSpeak(bool autoSpeak)
{
    writeThrough(autoSpeakKey, autoSpeak);
    if (autoSpeak == m_autoSpeak)
        return;
    m_autoSpeak = autoSpeak;
    Q_EMIT autoSpeakChanged();
}

void ProfileStore::writeThrough(QLatin1String key, const QVariant& value)
{
    m_defaults->setValue(key, value);
    // Without sync() QSettings may hold the value back and write it later.
    m_defaults->sync();
}
