#include "scripture/scripturestore.h"

#include <QByteArray>
#include <QFile>

#include <simdjson.h>

#include <algorithm>
#include <limits>

using namespace Qt::StringLiterals;

// Registers the resource compiled from src/resources/bible.qrc. Referencing its initializer
// also makes the linker keep the resource's object file, which nothing else refers to.
static void registerBibleResource()
{
    Q_INIT_RESOURCE(bible);
}

namespace {

// Decodes a whole resource file as an array of RawBook, or nothing: a file that is not JSON,
// or whose shape is wrong anywhere, yields no books at all.
std::optional<QList<ScriptureStore::RawBook>> decodeRawBooks(QByteArrayView json)
{
    // An empty file is no JSON (and has no buffer to hand the parser).
    if (json.isEmpty())
        return std::nullopt;
    simdjson::dom::parser parser;
    simdjson::dom::element root;
    if (parser.parse(json.data(), size_t(json.size())).get(root) != simdjson::SUCCESS)
        return std::nullopt;
    simdjson::dom::array books;
    if (root.get_array().get(books) != simdjson::SUCCESS)
        return std::nullopt;

    QList<ScriptureStore::RawBook> result;
    result.reserve(qsizetype(books.size()));
    for (simdjson::dom::element bookElement : books) {
        simdjson::dom::object book;
        std::string_view label;
        simdjson::dom::array chapters;
        if (bookElement.get_object().get(book) != simdjson::SUCCESS
            || book["a"].get_string().get(label) != simdjson::SUCCESS
            || book["c"].get_array().get(chapters) != simdjson::SUCCESS)
            return std::nullopt;

        ScriptureStore::RawBook& raw = result.emplace_back();
        raw.a = QString::fromUtf8(label.data(), qsizetype(label.size()));
        raw.c.reserve(qsizetype(chapters.size()));
        for (simdjson::dom::element chapterElement : chapters) {
            simdjson::dom::array verses;
            if (chapterElement.get_array().get(verses) != simdjson::SUCCESS)
                return std::nullopt;
            QStringList& chapter = raw.c.emplace_back();
            chapter.reserve(qsizetype(verses.size()));
            for (simdjson::dom::element verseElement : verses) {
                std::string_view verse;
                if (verseElement.get_string().get(verse) != simdjson::SUCCESS)
                    return std::nullopt;
                chapter.append(QString::fromUtf8(verse.data(), qsizetype(verse.size())));
            }
        }
    }
    return result;
}

bool isHorizontalSpace(QChar c)
{
    return c == u'\t' || c.category() == QChar::Separator_Space;
}

} // namespace

ScriptureStore::ScriptureStore(QString bundle, QObject* parent)
    : QObject(parent)
    , m_bundle(std::move(bundle))
{
}

QString ScriptureStore::mainBundle()
{
    static const bool registered = (registerBibleResource(), true);
    Q_UNUSED(registered);
    return QStringLiteral(":/orisona/resources");
}

const QList<QStringList>& ScriptureStore::englishBookNames()
{
    static const QList<QStringList> names = {
        { QStringLiteral("Genesis") },
        { QStringLiteral("Exodus") },
        { QStringLiteral("Leviticus") },
        { QStringLiteral("Numbers") },
        { QStringLiteral("Deuteronomy") },
        { QStringLiteral("Joshua") },
        { QStringLiteral("Judges") },
        { QStringLiteral("Ruth") },
        { QStringLiteral("1 Samuel") },
        { QStringLiteral("2 Samuel") },
        { QStringLiteral("1 Kings") },
        { QStringLiteral("2 Kings") },
        { QStringLiteral("1 Chronicles") },
        { QStringLiteral("2 Chronicles") },
        { QStringLiteral("Ezra") },
        { QStringLiteral("Nehemiah") },
        { QStringLiteral("Esther") },
        { QStringLiteral("Job") },
        { QStringLiteral("Psalms"), QStringLiteral("Psalm") },
        { QStringLiteral("Proverbs") },
        { QStringLiteral("Ecclesiastes") },
        { QStringLiteral("Song of Solomon"), QStringLiteral("Song of Songs"), QStringLiteral("Canticles") },
        { QStringLiteral("Isaiah") },
        { QStringLiteral("Jeremiah") },
        { QStringLiteral("Lamentations") },
        { QStringLiteral("Ezekiel") },
        { QStringLiteral("Daniel") },
        { QStringLiteral("Hosea") },
        { QStringLiteral("Joel") },
        { QStringLiteral("Amos") },
        { QStringLiteral("Obadiah") },
        { QStringLiteral("Jonah") },
        { QStringLiteral("Micah") },
        { QStringLiteral("Nahum") },
        { QStringLiteral("Habakkuk") },
        { QStringLiteral("Zephaniah") },
        { QStringLiteral("Haggai") },
        { QStringLiteral("Zechariah") },
        { QStringLiteral("Malachi") },
        { QStringLiteral("Matthew") },
        { QStringLiteral("Mark") },
        { QStringLiteral("Luke") },
        { QStringLiteral("John") },
        { QStringLiteral("Acts"), QStringLiteral("Acts of the Apostles") },
        { QStringLiteral("Romans") },
        { QStringLiteral("1 Corinthians") },
        { QStringLiteral("2 Corinthians") },
        { QStringLiteral("Galatians") },
        { QStringLiteral("Ephesians") },
        { QStringLiteral("Philippians") },
        { QStringLiteral("Colossians") },
        { QStringLiteral("1 Thessalonians") },
        { QStringLiteral("2 Thessalonians") },
        { QStringLiteral("1 Timothy") },
        { QStringLiteral("2 Timothy") },
        { QStringLiteral("Titus") },
        { QStringLiteral("Philemon") },
        { QStringLiteral("Hebrews") },
        { QStringLiteral("James") },
        { QStringLiteral("1 Peter") },
        { QStringLiteral("2 Peter") },
        { QStringLiteral("1 John") },
        { QStringLiteral("2 John") },
        { QStringLiteral("3 John") },
        { QStringLiteral("Jude") },
        { QStringLiteral("Revelation"), QStringLiteral("Revelations"), QStringLiteral("Revelation of John") },
    };
    return names;
}

QString ScriptureStore::normalizedBookKey(QStringView name)
{
    // Fast path for ASCII, the form of every name the look-up sees (the book-name pattern only
    // takes ASCII letters): the four steps in one pass and one allocation.
    const bool ascii = std::all_of(name.begin(), name.end(), [](QChar c) { return c.unicode() < 0x80; });
    if (ascii) {
        QString key(name.size(), Qt::Uninitialized);
        QChar* out = key.data();
        qsizetype length = 0;
        bool unpairedSpace = false; // the last character written is a space not yet paired
        for (QChar c : name) {
            if (c == u'.')
                continue;
            if (c == u' ') {
                unpairedSpace = !unpairedSpace;
                if (!unpairedSpace)
                    continue; // the second space of a pair is dropped
            } else {
                unpairedSpace = false;
                if (c >= u'A' && c <= u'Z')
                    c = QChar(c.unicode() + (u'a' - u'A'));
            }
            out[length++] = c;
        }
        qsizetype begin = 0;
        while (begin < length && (out[begin] == u' ' || out[begin] == u'\t'))
            ++begin;
        while (length > begin && (out[length - 1] == u' ' || out[length - 1] == u'\t'))
            --length;
        key.truncate(length);
        if (begin > 0)
            key.remove(0, begin);
        return key;
    }

    QString key = name.toString().toLower();
    key.remove(u'.');
    key.replace(QStringLiteral("  "), QStringLiteral(" "));
    qsizetype begin = 0;
    qsizetype end = key.size();
    while (begin < end && isHorizontalSpace(key[begin]))
        ++begin;
    while (end > begin && isHorizontalSpace(key[end - 1]))
        --end;
    if (begin > 0 || end < key.size())
        key = key.mid(begin, end - begin);
    return key;
}

QString ScriptureStore::verseSeparators(AppLanguage language)
{
    switch (language.value()) {
    case AppLanguage::english:
    case AppLanguage::turkish:
        return QStringLiteral(":");
    case AppLanguage::german:
        return QStringLiteral(":,");
    case AppLanguage::spanish:
    case AppLanguage::portuguese:
    case AppLanguage::french:
    case AppLanguage::italian:
        return QStringLiteral(":,.");
    }
    return QStringLiteral(":");
}

QString ScriptureStore::foldedBookKey(QStringView name)
{
    const QString decomposed = normalizedBookKey(name).normalized(QString::NormalizationForm_D);
    QString key;
    key.reserve(decomposed.size());
    for (QChar c : decomposed) {
        if (c.isMark() || c == u'\'' || c == u'\u2019')
            continue;
        if (c == u'\u0131') // dotless ı, as typed without a Turkish keyboard
            c = u'i';
        if (c.isSpace()) {
            // One space between words; none at the start, nor after a leading digit
            // ("1 co" and "1co" are one name).
            const bool afterDigit = key.size() == 1 && key[0].isDigit();
            if (key.isEmpty() || key.back() == u' ' || afterDigit)
                continue;
            c = u' ';
        }
        key += c;
    }
    if (key.endsWith(u' '))
        key.chop(1);
    return key;
}

void ScriptureStore::loadIfNeeded()
{
    if (m_loaded)
        return;
    // Set before reading: a failed load is not retried during the run.
    m_loaded = true;
    Q_EMIT loadedChanged();

    struct Shipped {
        AppLanguage language;
        const char* resource;
        const char* translation;
    };
    static constexpr Shipped shipped[] = {
        { AppLanguage::english, "bible_en_kjv", "KJV" },
        { AppLanguage::spanish, "bible_es_rv1909", "RV1909" },
    };
    // Each text stands alone: one that fails to load leaves the other in place.
    QHash<AppLanguage, Bible> bibles;
    for (const Shipped& text : shipped) {
        std::optional<Bible> bible = loadBible(
            QString::fromLatin1(text.resource), QString::fromLatin1(text.translation), text.language);
        if (bible)
            bibles.insert(text.language, std::move(*bible));
    }
    if (bibles.isEmpty())
        return;
    m_bibles = std::move(bibles);
    Q_EMIT biblesChanged();
}

namespace {

// The name index of an alias table: every name's normalizedBookKey(), and the numbered names
// by number and folded name without the number.
void indexNames(ScriptureStore::Bible& bible, const QList<QStringList>& aliases)
{
    for (qsizetype row = 0; row < aliases.size(); ++row)
        for (const QString& name : aliases[row]) {
            const QString key = ScriptureStore::normalizedBookKey(name);
            bible.nameToIndex.insert(key, int(row));
            // "1 john", "1 mose" (the period is gone): a digit, white space, the name.
            if (key.size() > 2 && key[0] >= u'1' && key[0] <= u'5' && key[1] == u' ') {
                const QString base = ScriptureStore::foldedBookKey(QStringView(key).mid(2));
                bible.numberedNameToIndex.insert(key[0] + base, int(row));
                bible.numberedNameToIndex.insert(key[0] + u'=' + key.mid(2), int(row));
                bible.numberedBaseNames.insert(base);
            }
        }
}

// Makes `bible`, indexed with the English names only, read references the way `language`
// writes them.
void applyLanguage(ScriptureStore::Bible& bible, AppLanguage language)
{
    bible.language = language;
    if (language == AppLanguage::english)
        return;
    const QList<QStringList>& local = ScriptureStore::bookNames(language);
    QList<QStringList> aliases = ScriptureStore::englishBookNames();
    for (qsizetype row = 0; row < aliases.size() && row < local.size(); ++row)
        aliases[row] += local[row];
    // The language's own names win over an equal English one of another book.
    indexNames(bible, aliases);
    for (qsizetype row = 0; row < local.size(); ++row)
        for (const QString& name : local[row])
            bible.nameToIndex.insert(ScriptureStore::normalizedBookKey(name), int(row));
    bible.localNames = true;
    bible.verseSeparators = ScriptureStore::verseSeparators(language);
    // A folded key that is some name's exact key keeps that name's book: Portuguese "Jo"
    // (João) stays John although "Jó" (Job) folds to it; "Jó" itself is found exactly.
    for (qsizetype row = 0; row < aliases.size(); ++row)
        for (const QString& name : aliases[row]) {
            const QString folded = ScriptureStore::foldedBookKey(name);
            bible.foldedNameToIndex.insert(folded, bible.nameToIndex.value(folded, int(row)));
        }
    // German also writes an umlaut as its vowel and "e" ("Roemer", "Sprueche").
    if (language == AppLanguage::german)
        for (qsizetype row = 0; row < local.size(); ++row)
            for (const QString& name : local[row]) {
                QString spelled = name;
                spelled.replace(u'ä', u"ae"_s).replace(u'ö', u"oe"_s).replace(u'ü', u"ue"_s);
                spelled.replace(u'Ä', u"Ae"_s).replace(u'Ö', u"Oe"_s).replace(u'Ü', u"Ue"_s);
                if (spelled != name) {
                    bible.foldedNameToIndex.insert(ScriptureStore::foldedBookKey(spelled), int(row));
                    const QString key = ScriptureStore::normalizedBookKey(spelled);
                    if (key.size() > 2 && key[0] >= u'1' && key[0] <= u'5' && key[1] == u' ')
                        bible.numberedNameToIndex.insert(
                            key[0] + ScriptureStore::foldedBookKey(QStringView(key).mid(2)), int(row));
                }
            }
}

} // namespace

std::optional<ScriptureStore::Bible> ScriptureStore::loadBible(
    const QString& resource, const QString& translation, AppLanguage language) const
{
    std::optional<Bible> bible = loadBible(resource, translation, englishBookNames());
    if (bible && language != AppLanguage::english) {
        bible->nameToIndex.clear();
        bible->numberedNameToIndex.clear();
        bible->numberedBaseNames.clear();
        applyLanguage(*bible, language);
    }
    return bible;
}

std::optional<ScriptureStore::ResolvedBook> ScriptureStore::bookNamed(QStringView name, AppLanguage language)
{
    // The name tables of every language, without any text.
    static const QList<Bible> names = [] {
        QList<Bible> tables;
        for (AppLanguage each : AppLanguage::allCases()) {
            Bible& bible = tables.emplace_back();
            indexNames(bible, englishBookNames());
            if (each != AppLanguage::english) {
                bible.nameToIndex.clear();
                bible.numberedNameToIndex.clear();
                bible.numberedBaseNames.clear();
            }
            applyLanguage(bible, each);
        }
        return tables;
    }();
    const qsizetype row = AppLanguage::allCases().indexOf(language);
    if (row < 0 || row >= names.size())
        return std::nullopt;
    return names[row].bookNamed(name);
}

std::optional<ScriptureStore::Bible> ScriptureStore::loadBible(
    const QString& resource, const QString& translation, const QList<QStringList>& aliases) const
{
    QFile file(m_bundle + u'/' + resource + QStringLiteral(".json"));
    if (!file.exists() || !file.open(QIODevice::ReadOnly))
        return std::nullopt;
    // Mapped where possible (an uncompressed Qt resource or a plain file): the decoder makes
    // its own padded copy, so reading the file into a buffer first would copy it twice.
    std::optional<QList<RawBook>> rawBooks;
    const qint64 size = file.size();
    if (const uchar* mapped = size > 0 ? file.map(0, size) : nullptr) {
        rawBooks = decodeRawBooks(QByteArrayView(mapped, size));
    } else {
        const QByteArray json = file.readAll();
        if (file.error() != QFileDevice::NoError)
            return std::nullopt;
        rawBooks = decodeRawBooks(json);
    }
    if (!rawBooks)
        return std::nullopt;

    Bible bible;
    bible.translation = translation;
    indexNames(bible, aliases);
    bible.books.reserve(rawBooks->size());
    for (RawBook& raw : *rawBooks)
        bible.books.append(std::move(raw.c));
    return bible;
}

std::optional<QString> ScriptureStore::Bible::passageText(
    int bookIndex, int chapter, int startVerse, std::optional<int> endVerse) const
{
    if (bookIndex < 0 || bookIndex >= books.size())
        return std::nullopt;
    const QList<QStringList>& chapters = books[bookIndex];
    if (chapter < 1 || chapter > chapters.size())
        return std::nullopt;
    const QStringList& verses = chapters[chapter - 1];
    if (startVerse < 1 || startVerse > verses.size())
        return std::nullopt;

    const int end = endVerse && *endVerse >= startVerse ? *endVerse : startVerse;
    const int last = int(std::min<qsizetype>(end, verses.size()));
    if (last == startVerse)
        return verses[startVerse - 1];

    qsizetype length = last - startVerse;
    for (int v = startVerse; v <= last; ++v)
        length += verses[v - 1].size();
    QString text;
    text.reserve(length);
    for (int v = startVerse; v <= last; ++v) {
        if (v > startVerse)
            text += u' ';
        text += verses[v - 1];
    }
    return text;
}

std::optional<QString> ScriptureStore::Bible::passageText(
    int bookIndex, int chapter, int startVerse, int endChapter, int endVerse) const
{
    if (endChapter <= chapter)
        return passageText(bookIndex, chapter, startVerse, endChapter == chapter ? std::optional(endVerse) : std::nullopt);
    std::optional<QString> text = passageText(bookIndex, chapter, startVerse, std::numeric_limits<int>::max());
    if (!text)
        return std::nullopt;
    const QList<QStringList>& chapters = books[bookIndex];
    // Past the book's last chapter: to the book's last verse.
    if (endChapter > chapters.size()) {
        endChapter = int(chapters.size());
        endVerse = std::numeric_limits<int>::max();
    }
    for (int c = chapter + 1; c <= endChapter; ++c) {
        const QStringList& verses = chapters[c - 1];
        const qsizetype last = c == endChapter ? std::min<qsizetype>(std::max(endVerse, 0), verses.size()) : verses.size();
        for (qsizetype v = 0; v < last; ++v) {
            *text += u' ';
            *text += verses[v];
        }
    }
    return text;
}
