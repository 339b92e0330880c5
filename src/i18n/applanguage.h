#pragma once

#include <QHashFunctions>
#include <QList>
#include <QLocale>
#include <QMetaType>
#include <QString>
#include <QStringList>

#include <optional>

// The Bible translation the assistant is asked to quote in one language.
class AppLanguageBibleTranslation {
    Q_GADGET
    Q_PROPERTY(QString name MEMBER name CONSTANT)
    Q_PROPERTY(QString abbreviation MEMBER abbreviation CONSTANT)
public:
    QString name;
    QString abbreviation;
    bool operator==(const AppLanguageBibleTranslation&) const = default;
};

Q_DECLARE_METATYPE(AppLanguageBibleTranslation)

// The journal screen's texts in one language (also used by settings and first run).
class AppLanguageJournalStrings {
    Q_GADGET
    Q_PROPERTY(QString title MEMBER title CONSTANT)
    Q_PROPERTY(QString gratitude MEMBER gratitude CONSTANT)
    Q_PROPERTY(QString prayers MEMBER prayers CONSTANT)
    Q_PROPERTY(QString gratitudePlaceholder MEMBER gratitudePlaceholder CONSTANT)
    Q_PROPERTY(QString prayerPlaceholder MEMBER prayerPlaceholder CONSTANT)
    Q_PROPERTY(QString answered MEMBER answered CONSTANT)
    Q_PROPERTY(QString empty MEMBER empty CONSTANT)
    Q_PROPERTY(QString namePrompt MEMBER namePrompt CONSTANT)
public:
    QString title;
    QString gratitude;
    QString prayers;
    QString gratitudePlaceholder;
    QString prayerPlaceholder;
    QString answered;
    QString empty;
    QString namePrompt;
    bool operator==(const AppLanguageJournalStrings&) const = default;
};

Q_DECLARE_METATYPE(AppLanguageJournalStrings)

// One of the seven application languages, with the tables several parts of the app share.
// A value type usable from C++ (`AppLanguage::german`) and QML (the gadget's properties and
// the `Value` enumeration). Holds no state: `current()` reads the system's settings afresh.
class AppLanguage {
    Q_GADGET
    Q_PROPERTY(Value value READ value CONSTANT)
    Q_PROPERTY(QString rawValue READ rawValue CONSTANT)
    Q_PROPERTY(QString englishName READ englishName CONSTANT)
    Q_PROPERTY(QString speechVoiceLanguage READ speechVoiceLanguage CONSTANT)
    Q_PROPERTY(AppLanguageBibleTranslation bibleTranslation READ bibleTranslation CONSTANT)
    Q_PROPERTY(AppLanguageJournalStrings journalStrings READ journalStrings CONSTANT)

public:
    // Order matters: it is the order of allCases() and of every table. The raw value of a
    // case is its name ("english" … "turkish").
    enum Value { english, spanish, portuguese, french, italian, german, turkish };
    Q_ENUM(Value)

    using BibleTranslation = AppLanguageBibleTranslation;
    using JournalStrings = AppLanguageJournalStrings;

    constexpr AppLanguage(Value value = english) noexcept
        : m_value(value)
    {
    }

    // The seven languages in table order.
    static QList<AppLanguage> allCases();
    // Exactly the seven raw values, case-sensitive; anything else gives no language.
    static std::optional<AppLanguage> fromRawValue(QStringView rawValue);

    // The language in force now, from the system's preferred UI languages (first entry only)
    // and, when that yields no language code, the system locale.
    static AppLanguage current();
    // The same rule on explicit inputs: the first entry of `preferredLanguages` ("pt-BR",
    // "en_GB", …) decides; when the list is empty or its first entry has no language code,
    // `fallbackLocale`'s language decides; when that has none either, English.
    static AppLanguage current(const QStringList& preferredLanguages, const QLocale& fallbackLocale);
    // ISO 639 code ("es", "pt", …) → language; anything else, "en" included, is English.
    static AppLanguage fromLanguageCode(QStringView code);

    constexpr Value value() const noexcept { return m_value; }
    QString rawValue() const;

    BibleTranslation bibleTranslation() const;
    QString englishName() const;
    // BCP 47 tag for choosing a speech voice ("en-US", "pt-BR", …).
    QString speechVoiceLanguage() const;
    // The sentence announcing `version`, which is inserted unchanged.
    Q_INVOKABLE QString updateAvailableText(const QString& version) const;
    JournalStrings journalStrings() const;

    friend constexpr bool operator==(AppLanguage a, AppLanguage b) noexcept { return a.m_value == b.m_value; }
    friend size_t qHash(AppLanguage language, size_t seed = 0) noexcept
    {
        return qHash(int(language.m_value), seed);
    }

private:
    Value m_value;
};

Q_DECLARE_METATYPE(AppLanguage)
