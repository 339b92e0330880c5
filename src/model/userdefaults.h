#pragma once

#include <QSettings>
#include <QString>
#include <QVariant>

#include <memory>

// The app's user-defaults store and the readers that give its values the meaning of typed
// defaults: QSettings under organization and application "OrisonaDesk" (the native format:
// an INI file under the XDG config directory on Linux, the preferences domain on macOS).
namespace UserDefaults {

std::unique_ptr<QSettings> create();

// The text under `key`; empty when absent or not a text (numbers read as their text).
QString stringValue(const QSettings& settings, const QString& key);
// The flag under `key`; false when absent or not a flag. A flag that went through an INI
// file reads back as the text "true"/"false"; texts "true"/"yes" (any case) and non-zero
// numbers read as true, everything else as false.
bool boolValue(const QSettings& settings, const QString& key);

} // namespace UserDefaults
