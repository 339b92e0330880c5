#include "i18n/applanguage.h"

#include <array>

namespace {

// The rows of the journal table, one per language in enumeration order.
const std::array<AppLanguage::JournalStrings, 7>& journalTable()
{
    static const std::array<AppLanguage::JournalStrings, 7> table { {
        { u"Journal"_qs, u"Gratitude"_qs, u"Prayers"_qs, u"What are you grateful for today?"_qs,
            u"What would you like to pray for?"_qs, u"Answered"_qs, u"Nothing here yet."_qs,
            u"What should I call you?"_qs },
        { u"Diario"_qs, u"Gratitud"_qs, u"Oraciones"_qs, u"¿Por qué estás agradecido hoy?"_qs,
            u"¿Por qué te gustaría orar?"_qs, u"Respondida"_qs, u"Aún no hay nada."_qs,
            u"¿Cómo te llamo?"_qs },
        { u"Diário"_qs, u"Gratidão"_qs, u"Orações"_qs, u"Pelo que você é grato hoje?"_qs,
            u"Pelo que você gostaria de orar?"_qs, u"Respondida"_qs, u"Nada aqui ainda."_qs,
            u"Como devo te chamar?"_qs },
        { u"Journal"_qs, u"Gratitude"_qs, u"Prières"_qs, u"De quoi êtes-vous reconnaissant aujourd’hui ?"_qs,
            u"Pour quoi aimeriez-vous prier ?"_qs, u"Exaucée"_qs, u"Rien ici pour l’instant."_qs,
            u"Comment dois-je vous appeler ?"_qs },
        { u"Diario"_qs, u"Gratitudine"_qs, u"Preghiere"_qs, u"Per cosa sei grato oggi?"_qs,
            u"Per cosa vorresti pregare?"_qs, u"Esaudita"_qs, u"Ancora niente qui."_qs,
            u"Come ti chiamo?"_qs },
        { u"Tagebuch"_qs, u"Dankbarkeit"_qs, u"Gebete"_qs, u"Wofür bist du heute dankbar?"_qs,
            u"Wofür möchtest du beten?"_qs, u"Erhört"_qs, u"Hier ist noch nichts."_qs,
            u"Wie soll ich dich nennen?"_qs },
        { u"Günlük"_qs, u"Şükran"_qs, u"Dualar"_qs, u"Bugün ne için şükrediyorsun?"_qs,
            u"Ne için dua etmek istersin?"_qs, u"Cevaplandı"_qs, u"Burada henüz bir şey yok."_qs,
            u"Sana nasıl hitap edeyim?"_qs },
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
    if (locale.language() != QLocale::C && locale.language() != QLocale::AnyLanguage)
        return QLocale::languageToCode(locale.language());

    qsizetype end = 0;
    while (end < entry.size() && entry.at(end).isLetter() && entry.at(end).unicode() < 0x80)
        ++end;
    const bool delimited = end == entry.size() || QStringView(u"-_.@").contains(entry.at(end));
    if (!delimited || end < 2 || end > 3)
        return {};
    const QString code = entry.left(end).toLower();
    return code == u"und" ? QString() : code;
}

} // namespace

QList<AppLanguage> AppLanguage::allCases()
{
    return { english, spanish, portuguese, french, italian, german, turkish };
}

std::optional<AppLanguage> AppLanguage::fromRawValue(QStringView rawValue)
{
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
    if (code.isEmpty() && fallbackLocale.language() != QLocale::C
        && fallbackLocale.language() != QLocale::AnyLanguage)
        code = QLocale::languageToCode(fallbackLocale.language());
    if (code.isEmpty())
        code = QStringLiteral("en");
    return fromLanguageCode(code);
}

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
        return { u"King James Version"_qs, u"KJV"_qs };
    case spanish:
        return { u"Reina-Valera 1960"_qs, u"RVR1960"_qs };
    case portuguese:
        return { u"Nova Versão Internacional"_qs, u"NVI"_qs };
    case french:
        return { u"Louis Segond"_qs, u"LSG"_qs };
    case italian:
        return { u"Conferenza Episcopale Italiana"_qs, u"CEI"_qs };
    case german:
        return { u"Lutherbibel 2017"_qs, u"LUT"_qs };
    case turkish:
        return { u"Kutsal Kitap Yeni Çeviri"_qs, u"YÇ"_qs };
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
        return u"Version "_qs + version + u" is available"_qs;
    case spanish:
        return u"La versión "_qs + version + u" está disponible"_qs;
    case portuguese:
        return u"A versão "_qs + version + u" está disponível"_qs;
    case french:
        return u"La version "_qs + version + u" est disponible"_qs;
    case italian:
        return u"La versione "_qs + version + u" è disponibile"_qs;
    case german:
        return u"Version "_qs + version + u" ist verfügbar"_qs;
    case turkish:
        return version + u" sürümü mevcut"_qs;
    }
    return {};
}

AppLanguage::JournalStrings AppLanguage::journalStrings() const
{
    return journalTable()[size_t(m_value)];
}
