/*
 * Opens the settings store and reads texts and flags from it by the type each stored QVariant
 * really has, because that type depends on the backend and on how the value was written.
 */
#include "model/userdefaults.h"

namespace UserDefaults {

std::unique_ptr<QSettings> create()
{
    return std::make_unique<QSettings>(QSettings::NativeFormat, QSettings::UserScope,
        QStringLiteral("OrisonaDesk"), QStringLiteral("OrisonaDesk"));
}

QString stringValue(const QSettings& settings, const QString& key)
{
    const QVariant value = settings.value(key);
    switch (value.typeId()) {
    case QMetaType::QString:
        return value.toString();
    case QMetaType::QByteArray:
        return QString::fromUtf8(value.toByteArray());
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Double:
        return value.toString();
    // An absent key, a list or a flag ends here, so a stored bool does not turn into the text
    // "true".
    default:
        return {};
    }
}

bool boolValue(const QSettings& settings, const QString& key)
{
    const QVariant value = settings.value(key);
    switch (value.typeId()) {
    case QMetaType::Bool:
        return value.toBool();
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Double:
        return value.toDouble() != 0.0;
    case QMetaType::QString:
    case QMetaType::QByteArray: {
        const QString text = value.toString().trimmed();
        if (text.compare(u"true", Qt::CaseInsensitive) == 0 || text.compare(u"yes", Qt::CaseInsensitive) == 0)
            return true;
        // Text that is not a number leaves this false: "1" and "0.5" read as true, "0" and "no" as
        // false.
        bool isNumber = false;
        const double number = text.toDouble(&isNumber);
        return isNumber && number != 0.0;
    }
    default:
        return false;
    }
}

} // namespace UserDefaults
