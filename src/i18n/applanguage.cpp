/*
 * Decides which of the seven languages applies and holds the per-language texts and names that go
 * with it. A preferred-language entry or a locale is first reduced to a bare code by
 * languageCode() or QLocale, and fromLanguageCode() then turns that code into a language, with
 * English as the catch-all. The accessors are constant lookups on m_value: switches for the short
 * ones, and a table indexed by the enumeration's number for the journal texts. Adding a language
 * means extending allCases(), fromLanguageCode(), the switches and the table together.
 */
#include "i18n/applanguage.h"

#include <array>

using namespace Qt::StringLiterals;

namespace {

// The rows of the journal table, one per language in enumeration order.
const std::array<AppLanguage::JournalStrings, 7>& journalTable()
{
    // Built on the first call and kept until the program ends, so the returned reference stays
    // valid. Each row fills JournalStrings by position, title first and namePrompt last; since the
    // eight fields are all QString, two swapped texts would still compile and show up in the wrong
    // place.
    static const std::array<AppLanguage::JournalStrings, 7> table { {
        { u"Journal"_s, u"Gratitude"_s, u"Prayers"_s, u"What are you grateful for today?"_s,
            u"What would you like to pray for?"_s, u"Answered"_s, u"Nothing here yet."_s,
            u"What should I call you?"_s },
        { u"Diario"_s, u"Gratitud"_s, u"Oraciones"_s, u"¿Por qué estás agradecido hoy?"_s,
            u"¿Por qué te gustaría orar?"_s, u"Respondida"_s, u"Aún no hay nada."_s,
            u"¿Cómo te llamo?"_s },
        { u"Diário"_s, u"Gratidão"_s, u"Orações"_s, u"Pelo que você é grato hoje?"_s,
            u"Pelo que você gostaria de orar?"_s, u"Respondida"_s, u"Nada aqui ainda."_s,
            u"Como devo te chamar?"_s },
        { u"Journal"_s, u"Gratitude"_s, u"Prières"_s, u"De quoi êtes-vous reconnaissant aujourd’hui ?"_s,
            u"Pour quoi aimeriez-vous prier ?"_s, u"Exaucée"_s, u"Rien ici pour l’instant."_s,
            u"Comment dois-je vous appeler ?"_s },
        { u"Diario"_s, u"Gratitudine"_s, u"Preghiere"_s, u"Per cosa sei grato oggi?"_s,
            u"Per cosa vorresti pregare?"_s, u"Esaudita"_s, u"Ancora niente qui."_s,
            u"Come ti chiamo?"_s },
        { u"Tagebuch"_s, u"Dankbarkeit"_s, u"Gebete"_s, u"Wofür bist du heute dankbar?"_s,
            u"Wofür möchtest du beten?"_s, u"Erhört"_s, u"Hier ist noch nichts."_s,
            u"Wie soll ich dich nennen?"_s },
        { u"Günlük"_s, u"Şükran"_s, u"Dualar"_s, u"Bugün ne için şükrediyorsun?"_s,
            u"Ne için dua etmek istersin?"_s, u"Cevaplandı"_s, u"Burada henüz bir şey yok."_s,
            u"Sana nasıl hitap edeyim?"_s },
    } };
    return table;
}

// The language code of one preferred-language entry ("pt-BR" → "pt"), or empty when it has
// none ("C", "POSIX", "", "x-private"). QLocale knows the common languages and their aliases;
// a well-formed tag of a language QLocale lacks ("tlh") still has its code, which then maps
// to English instead of letting the fallback locale decide.
QString languageCode(const QString& entry)
{
    const QLocale locale(entry);
    // QLocale falls back to the C language for names it does not know, so C means either a real
    // "C" entry or an unknown tag; the scan below tells the two apart.
    if (locale.language() != QLocale::C && locale.language() != QLocale::AnyLanguage)
        return QLocale::languageToCode(locale.language());

    qsizetype end = 0;
    while (end < entry.size() && entry.at(end).isLetter() && entry.at(end).unicode() < 0x80)
        ++end;
    // The size test comes first, so at(end) is not reached past the last character. With "tlh" the
    // scan stops at 3, the end of the entry, and the code is kept; "POSIX" stops at 5 and
    // "x-private" at 1, both outside the two or three letters allowed.
    const bool delimited = end == entry.size() || QStringView(u"-_.@").contains(entry.at(end));
    if (!delimited || end < 2 || end > 3)
        return {};
    const QString code = entry.left(end).toLower();
    // "und" is the standard tag for an undetermined language, so it counts as no code and lets the
    // fallback locale decide.
    return code == u"und" ? QString() : code;
}

} // namespace

QList<AppLanguage> AppLanguage::allCases()
{
    return { english, spanish, portuguese, french, italian, german, turkish };
}

std::optional<AppLanguage> AppLanguage::fromRawValue(QStringView rawValue)
{
    // Compares with rawValue() itself, so there is no second list of names to keep in step; a
    // language missing from allCases() could not be found here.
    for (AppLanguage language : allCases()) {
        if (language.rawValue() == rawValue)
            return language;
    }
    return std::nullopt;
}

AppLanguage AppLanguage::current()
{
    const QLocale system = QLocale::system();
    return current(system.uiLanguages(), system);
}

AppLanguage AppLanguage::current(const QStringList& preferredLanguages, const QLocale& fallbackLocale)
{
    QString code;
    if (!preferredLanguages.isEmpty())
        code = languageCode(preferredLanguages.first());
    // Runs only for an empty code: a first entry "C" with a German locale gives "de", while "tlh"
    // with the same locale stays "tlh" and ends as English.
    if (code.isEmpty() && fallbackLocale.language() != QLocale::C
        && fallbackLocale.language() != QLocale::AnyLanguage)
        code = QLocale::languageToCode(fallbackLocale.language());
    if (code.isEmpty())
        code = QStringLiteral("en");
    return fromLanguageCode(code);
}

// Compares whole lower-case codes, so a tag such as "pt-BR" must be reduced to "pt" first or it
// comes out as English.
AppLanguage AppLanguage::fromLanguageCode(QStringView code)
{
    if (code == u"es")
        return spanish;
    if (code == u"pt")
        return portuguese;
    if (code == u"fr")
        return french;
    if (code == u"it")
        return italian;
    if (code == u"de")
        return german;
    if (code == u"tr")
        return turkish;
    return english;
}

QString AppLanguage::rawValue() const
{
    switch (m_value) {
    case english:
        return QStringLiteral("english");
    case spanish:
        return QStringLiteral("spanish");
    case portuguese:
        return QStringLiteral("portuguese");
    case french:
        return QStringLiteral("french");
    case italian:
        return QStringLiteral("italian");
    case german:
        return QStringLiteral("german");
    case turkish:
        return QStringLiteral("turkish");
    }
    return {};
}

AppLanguage::BibleTranslation AppLanguage::bibleTranslation() const
{
    switch (m_value) {
    case english:
        return { u"King James Version"_s, u"KJV"_s };
    case spanish:
        return { u"Reina-Valera 1960"_s, u"RVR1960"_s };
    case portuguese:
        return { u"Nova Versão Internacional"_s, u"NVI"_s };
    case french:
        return { u"Louis Segond"_s, u"LSG"_s };
    case italian:
        return { u"Conferenza Episcopale Italiana"_s, u"CEI"_s };
    case german:
        return { u"Lutherbibel 2017"_s, u"LUT"_s };
    case turkish:
        return { u"Kutsal Kitap Yeni Çeviri"_s, u"YÇ"_s };
    }
    return {};
}

QString AppLanguage::englishName() const
{
    switch (m_value) {
    case english:
        return QStringLiteral("English");
    case spanish:
        return QStringLiteral("Spanish");
    case portuguese:
        return QStringLiteral("Portuguese");
    case french:
        return QStringLiteral("French");
    case italian:
        return QStringLiteral("Italian");
    case german:
        return QStringLiteral("German");
    case turkish:
        return QStringLiteral("Turkish");
    }
    return {};
}

QString AppLanguage::speechVoiceLanguage() const
{
    switch (m_value) {
    case english:
        return QStringLiteral("en-US");
    case spanish:
        return QStringLiteral("es-ES");
    case portuguese:
        return QStringLiteral("pt-BR");
    case french:
        return QStringLiteral("fr-FR");
    case italian:
        return QStringLiteral("it-IT");
    case german:
        return QStringLiteral("de-DE");
    case turkish:
        return QStringLiteral("tr-TR");
    }
    return {};
}

QString AppLanguage::updateAvailableText(const QString& version) const
{
    switch (m_value) {
    case english:
        return u"Version "_s + version + u" is available"_s;
    case spanish:
        return u"La versión "_s + version + u" está disponible"_s;
    case portuguese:
        return u"A versão "_s + version + u" está disponível"_s;
    case french:
        return u"La version "_s + version + u" est disponible"_s;
    case italian:
        return u"La versione "_s + version + u" è disponibile"_s;
    case german:
        return u"Version "_s + version + u" ist verfügbar"_s;
    case turkish:
        // Turkish puts the version first, so a prefix shared by the languages would not work:
        // "2.1" gives "2.1 sürümü mevcut".
        return version + u" sürümü mevcut"_s;
    }
    return {};
}

AppLanguage::JournalStrings AppLanguage::journalStrings() const
{
    // operator[] does no range check, so m_value must be an enumerator; german is 5 and picks the
    // sixth row, "Tagebuch".
    return journalTable()[size_t(m_value)];
}
