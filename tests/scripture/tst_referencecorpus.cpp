// A corpus of replies in the seven languages, written from the book-name tables the way replies
// cite: every name and abbreviation, numbered books in each of the language's forms, ranges
// within and across chapters, each verse separator, two spellings of one passage; mixed with
// what must give no card: a number before a book that has no such numbered book, decimals and
// times after ordinary words. Each sentence knows the passages it cites.
//
// Every card must name a passage its sentence cites, once, with the text of the shipped Bible
// read independently (Qt's JSON reader) — precision 100 % — and every cited passage must get
// its card. An independent parser, bible-passage-reference-parser (tests/oracle), reads the same
// sentences; each kind of sentence on which it disagrees must be one this file explains below.
// The languages without a shipped Bible read the King James text with their own names and
// separators. The figures are printed per language.

#include "scripture/scripturestore.h"
#include "scripturefixtures.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>
#include <QTest>

#include <limits>
#include <random>

using namespace Qt::StringLiterals;

#ifndef ORISONA_NODE
#define ORISONA_NODE ""
#endif

namespace {

// A passage from its first verse to its last, as far as the text goes.
struct Passage {
    int book = -1;
    int chapter = 0;
    int verse = 0;
    int endChapter = 0;
    int endVerse = 0;
    bool operator==(const Passage&) const = default;
    QString toString() const
    {
        return QStringLiteral("%1.%2.%3-%4.%5")
            .arg(QString::fromLatin1(fixtures::osisBooks[book]))
            .arg(chapter)
            .arg(verse)
            .arg(endChapter)
            .arg(endVerse);
    }
};

struct Sentence {
    QString text;
    QList<Passage> cited;
    // The kind of sentence, for the figures and the oracle's disagreements.
    QString form;
    bool comma = false;
};

// How the oracle can be shown wrong on a sentence.
enum class Misreading {
    // It reads something where the sentence cites nothing.
    somethingFromNothing,
    // It reads nothing, or another book at the cited chapter and verse, in place of a cited
    // passage: it does not know the name as written (and takes a shorter name inside it, or none).
    nothingOrAnotherBook,
};

// The kinds of sentence on which the oracle is known to be wrong, and why. "*" is any language.
struct OracleError {
    const char* language;
    const char* form; // a prefix of the sentence's form
    Misreading misreading;
    const char* why;
    const char16_t* marker = nullptr; // a text the sentence must contain
};

const OracleError oracleErrors[] = {
    { "*", "numeral before an unnumbered book", Misreading::somethingFromNothing,
        "reads the book without its number (\"III Romans 8:28\", \"2 Genesi 1,1\"): the reply named a book "
        "that does not exist" },
    { "*", "decimal after a lower-case word", Misreading::somethingFromNothing,
        "reads a decimal after a lower-case name or abbreviation (\"que dan 2,5 veces\" as Daniel 2:5)" },
    { "fr", "time or decimal", Misreading::somethingFromNothing, "reads the article \"le\" as Leviticus (\"le 9:22\")" },
    { "*", "numeral", Misreading::nothingOrAnotherBook,
        "does not know this way of writing the number in this language (\"1ª Juan\", \"1. Sam\", \"Primera de "
        "Juan\", \"I Jn\", \"1re Jean\", \"I Johannes\"): reads nothing or the book without its number" },
    { "*", "ordinal word", Misreading::nothingOrAnotherBook,
        "does not know the ordinal word with this name (\"Primera de Samuel\", \"Erster Mo\", \"Prima Gv\"): "
        "reads nothing or the book without its number" },
    { "en", "", Misreading::nothingOrAnotherBook, "does not know \"Revelation of John\" (reads John)",
        u"Revelation of John" },
    { "en", "", Misreading::nothingOrAnotherBook, "does not know \"Canticles\"", u"Canticles" },
};

bool misreads(Misreading misreading, const QList<Passage>& cited, const QList<Passage>& read)
{
    switch (misreading) {
    case Misreading::somethingFromNothing:
        return cited.isEmpty() && !read.isEmpty();
    case Misreading::nothingOrAnotherBook:
        for (const Passage& p : read) {
            bool elsewhere = cited.contains(p);
            for (const Passage& c : cited)
                elsewhere = elsewhere || (c.book != p.book && c.chapter == p.chapter && c.verse == p.verse);
            if (!elsewhere)
                return false;
        }
        return !cited.isEmpty();
    }
    return false;
}

QString isoCode(AppLanguage language)
{
    static const char* const codes[] = { "en", "es", "pt", "fr", "it", "de", "tr" };
    return QString::fromLatin1(codes[int(language.value())]);
}

// The words around a reference in each language: none of them a book name or a numeral.
struct Frames {
    QStringList around; // "%1" is the reference
    QString conjunction; // between two references
    QStringList ordinaryWords; // before decimals and times
};

const Frames& frames(AppLanguage language)
{
    static const Frames table[] = {
        { { u"Read %1 today."_s, u"As %1 says, God is faithful."_s, u"(%1)"_s, u"Remember:\n%1"_s,
              u"The promise of %1 holds."_s },
            u" and "_s, { u"about"_s, u"at"_s, u"only"_s, u"the"_s } },
        { { u"Lee %1 hoy."_s, u"Como dice %1, Dios es fiel."_s, u"(%1)"_s, u"Recuerda:\n%1"_s,
              u"La promesa de %1 sigue en pie."_s },
            u" y "_s, { u"que"_s, u"a las"_s, u"el"_s, u"unos"_s } },
        { { u"Leia %1 hoje."_s, u"Como diz %1, Deus é fiel."_s, u"(%1)"_s, u"Lembre:\n%1"_s,
              u"A promessa de %1 permanece."_s },
            u" e "_s, { u"cerca de"_s, u"às"_s, u"o"_s, u"uns"_s } },
        { { u"Lisez %1 aujourd’hui."_s, u"Comme le dit %1, Dieu est fidèle."_s, u"(%1)"_s,
              u"Souvenez-vous :\n%1"_s, u"La promesse de %1 demeure."_s },
            u" et "_s, { u"environ"_s, u"à"_s, u"le"_s, u"soit"_s } },
        { { u"Leggi %1 oggi."_s, u"Come dice %1, Dio è fedele."_s, u"(%1)"_s, u"Ricorda:\n%1"_s,
              u"La promessa di %1 resta."_s },
            u" e "_s, { u"circa"_s, u"alle"_s, u"il"_s, u"solo"_s } },
        { { u"Lies %1 heute."_s, u"Wie %1 sagt, ist Gott treu."_s, u"(%1)"_s, u"Denk daran:\n%1"_s,
              u"Die Zusage aus %1 gilt."_s },
            u" und "_s, { u"etwa"_s, u"um"_s, u"nur"_s, u"rund"_s } },
        { { u"Bugün %1 okuyun."_s, u"%1 der ki, Tanrı sadıktır."_s, u"(%1)"_s, u"Hatırlayın:\n%1"_s,
              u"%1 vaadi geçerlidir."_s },
            u" ve "_s, { u"yaklaşık"_s, u"saat"_s, u"sadece"_s, u"ortalama"_s } },
    };
    return table[int(language.value())];
}

// Numbers written before a numbered book's name in each language: "%1" is the digit, "%R" the
// Roman numeral, and the ordinal words by number.
struct NumeralForms {
    // "%1John" stands for the digit glued to the name ("1Juan"); "%1 " is in the tables; "%1. "
    // only where it writes a numbered book (German, Turkish): elsewhere it numbers a list; a
    // form without "%" is for its own number only ("1er").
    QStringList digitForms;
    QList<QStringList> words; // words[n - 1]: the ordinal words for n
};

const NumeralForms& numeralForms(AppLanguage language)
{
    static const NumeralForms table[] = {
        { { u"%1John"_s, u"%R "_s, u"%1%S "_s },
            { { u"First "_s }, { u"Second "_s }, { u"Third "_s } } },
        { { u"%1John"_s, u"%R "_s, u"%1ª "_s, u"%1º "_s, u"%1a "_s },
            { { u"Primera de "_s, u"Primero de "_s, u"Primer "_s }, { u"Segunda de "_s, u"Segundo "_s },
                { u"Tercera de "_s, u"Tercer "_s } } },
        { { u"%1John"_s, u"%R "_s, u"%1ª "_s, u"%1º "_s },
            { { u"Primeira de "_s, u"Primeiro "_s }, { u"Segunda de "_s, u"Segundo "_s },
                { u"Terceira de "_s, u"Terceiro "_s } } },
        { { u"%1John"_s, u"%R "_s, u"1er "_s, u"1re "_s, u"%1e "_s, u"2ème "_s, u"3ème "_s },
            { { u"Premier "_s, u"Première "_s }, { u"Deuxième "_s, u"Second "_s }, { u"Troisième "_s } } },
        { { u"%1John"_s, u"%R "_s, u"%1ª "_s },
            { { u"Prima "_s, u"Primo "_s }, { u"Seconda "_s, u"Secondo "_s }, { u"Terza "_s } } },
        { { u"%1. "_s, u"%R "_s, u"%1 "_s },
            { { u"Erster "_s, u"Erste "_s }, { u"Zweiter "_s, u"Zweite "_s }, { u"Dritter "_s },
                { u"Vierte "_s }, { u"Fünfte "_s } } },
        { { u"%1John"_s, u"%1. "_s, u"%R "_s },
            { { u"Birinci "_s }, { u"İkinci "_s }, { u"Üçüncü "_s } } },
    };
    return table[int(language.value())];
}

QString numeralText(const QString& form, int number)
{
    static const char16_t* const romans[] = { u"I", u"II", u"III", u"IV", u"V" };
    QString text = form;
    static const char16_t* const englishSuffixes[] = { u"st", u"nd", u"rd", u"th", u"th" };
    text.replace(u"%R"_s, QString::fromUtf16(romans[number - 1]));
    text.replace(u"%S"_s, QString::fromUtf16(englishSuffixes[number - 1]));
    text.replace(u"%1"_s, QString::number(number));
    return text;
}

// A name of the table split into its number and the name after it ("1. Korinther" → 1, "Korinther").
int splitNumber(const QString& name, QString& base)
{
    if (name.size() < 3 || name[0] < u'1' || name[0] > u'5')
        return 0;
    base = name.mid(1);
    if (base.startsWith(u'.'))
        base.remove(0, 1);
    base = base.trimmed();
    return name[0].digitValue();
}

class Generator {
public:
    Generator(AppLanguage language, const ScriptureStore::Bible& bible)
        : m_language(language)
        , m_bible(bible)
        , m_random(20261218u + uint(language.value()))
    {
    }

    QList<Sentence> sentences()
    {
        const QList<QStringList>& table = ScriptureStore::bookNames(m_language);
        // Every name and abbreviation, several times (more often where the table is short).
        qsizetype nameCount = 0;
        for (const QStringList& row : table)
            nameCount += row.size();
        const int repeats = int(std::max<qsizetype>(8, 1600 / nameCount));
        for (qsizetype row = 0; row < table.size(); ++row)
            for (const QString& name : table[row])
                for (int i = 0; i < repeats; ++i)
                    addReference(u"name"_s, name, int(row));

        // Numbered books in every form, and numbers no book has.
        for (qsizetype row = 0; row < table.size(); ++row)
            for (const QString& name : table[row]) {
                QString base;
                const int number = splitNumber(name, base);
                if (!number)
                    continue;
                const NumeralForms& forms = numeralForms(m_language);
                for (const QString& form : forms.digitForms) {
                    if (!form.contains(u'%') && form[0].digitValue() != number)
                        continue;
                    if (form.contains(u"John"_s)) // glued to the name
                        addReference(u"numeral glued"_s, QString::number(number) + base, int(row));
                    else
                        addReference(u"numeral "_s + numeralText(form, 1).trimmed(), numeralText(form, number) + base, int(row));
                }
                for (const QString& word : forms.words.value(number - 1))
                    addReference(u"ordinal word"_s, word + base, int(row));
                // A number the book does not have ("3 Corinthians", "III Corinthians").
                const int missing = number == 1 ? 3 : number == 2 ? 3 : 2;
                if (!rowOf(missing, base))
                    for (const QString& form : { u"%1 "_s, u"%R "_s })
                        addNothing(u"numeral before an unnumbered book"_s, reference(numeralText(form, missing) + base));
            }
        // A number before a book that has none (and whose name is no numbered book's).
        for (qsizetype row = 0; row < table.size(); ++row) {
            const QString& name = table[row].first();
            QString base;
            if (splitNumber(name, base) || isNumberedName(name))
                continue;
            const NumeralForms& forms = numeralForms(m_language);
            addNothing(u"numeral before an unnumbered book"_s, reference(u"2 "_s + name));
            addNothing(u"numeral before an unnumbered book"_s, reference(u"III "_s + name));
            addNothing(u"numeral before an unnumbered book"_s, reference(forms.words[1].first() + name));
        }

        // Passages across chapters.
        for (qsizetype row = 0; row < table.size(); ++row)
            for (int i = 0; i < 4; ++i)
                addAcrossChapters(table[row][i % table[row].size()], int(row));

        // One passage written twice, two passages in one reply.
        for (qsizetype row = 0; row < table.size(); ++row) {
            const QStringList& names = table[row];
            for (int i = 0; i < 3; ++i) {
                const Passage passage = randomVerse(int(row));
                const QString first = names[pick(names.size())];
                const QString second = i == 0 ? first.toUpper() : names[pick(names.size())];
                Sentence sentence;
                // Two separators in one reply, except "," which the oracle reads only alone.
                const QChar a = separator();
                QChar b = separator();
                if (a == u',' || b == u',')
                    b = a;
                sentence.text = frame(writeReference(first, passage, a) + frames(m_language).conjunction
                    + writeReference(second, passage, b));
                sentence.cited = { passage };
                sentence.form = u"one passage written twice"_s;
                sentence.comma = a == u',';
                add(sentence);
            }
            const int other = (int(row) + 1 + pick(65)) % 66;
            const Passage one = randomVerse(int(row));
            const Passage two = randomVerse(other);
            const QChar s = separator();
            Sentence sentence;
            sentence.text = frame(writeReference(names.first(), one, s) + frames(m_language).conjunction
                + writeReference(table[other].first(), two, s));
            sentence.cited = { one };
            if (!(two == one))
                sentence.cited.append(two);
            sentence.form = u"two passages"_s;
            sentence.comma = s == u',';
            add(sentence);
        }

        // Ordinary numbers: decimals and times after ordinary words and after names written in
        // lower case; English reads only ":".
        for (qsizetype row = 0; row < table.size(); ++row)
            for (const QString& name : table[row]) {
                QString base;
                if (splitNumber(name, base))
                    continue;
                for (QChar s : m_bible.verseSeparators)
                    if (s != u':')
                        addNothing(u"decimal after a lower-case word"_s,
                            name.toLower() + u' ' + QString::number(1 + pick(9)) + s + QString::number(1 + pick(9)));
            }
        for (const QString& word : frames(m_language).ordinaryWords)
            for (QChar s : u":,."_s)
                for (int i = 0; i < 5; ++i)
                    addNothing(u"time or decimal"_s,
                        word + u' ' + QString::number(1 + pick(23)) + s + QString::number(10 + pick(50)));
        return m_sentences;
    }

private:
    AppLanguage m_language;
    const ScriptureStore::Bible& m_bible;
    std::mt19937 m_random;
    QList<Sentence> m_sentences;

    int pick(qsizetype count) { return int(std::uniform_int_distribution<qsizetype>(0, count - 1)(m_random)); }
    QChar separator() { return m_bible.verseSeparators[pick(m_bible.verseSeparators.size())]; }
    QString frame(const QString& reference)
    {
        const QStringList& around = frames(m_language).around;
        return around[pick(around.size())].arg(reference);
    }
    QString reference(const QString& name) { return name + u" 1"_s + separator() + u"1"_s; }

    // The row of the table whose numbered name is `number` and `base`, if any.
    bool rowOf(int number, const QString& base) const
    {
        for (const QStringList& row : ScriptureStore::bookNames(m_language))
            for (const QString& name : row) {
                QString other;
                if (splitNumber(name, other) == number
                    && ScriptureStore::foldedBookKey(other) == ScriptureStore::foldedBookKey(base))
                    return true;
            }
        return false;
    }

    // Whether some numbered book is `name` with its number, written exactly so.
    bool isNumberedName(const QString& name) const
    {
        for (const QStringList& row : ScriptureStore::bookNames(m_language))
            for (const QString& each : row) {
                QString other;
                if (splitNumber(each, other)
                    && ScriptureStore::normalizedBookKey(other) == ScriptureStore::normalizedBookKey(name))
                    return true;
            }
        return false;
    }

    int verseCount(int book, int chapter) const { return int(m_bible.books[book][chapter - 1].size()); }
    int chapterCount(int book) const { return int(m_bible.books[book].size()); }

    Passage randomVerse(int book)
    {
        Passage p;
        p.book = book;
        do
            p.chapter = 1 + pick(chapterCount(book));
        while (verseCount(book, p.chapter) == 0);
        p.verse = 1 + pick(verseCount(book, p.chapter));
        p.endChapter = p.chapter;
        p.endVerse = p.verse;
        return p;
    }

    QString writeReference(const QString& name, const Passage& p, QChar s, const QString& end = QString()) const
    {
        return name + u' ' + QString::number(p.chapter) + s + QString::number(p.verse) + end;
    }

    void add(const Sentence& sentence) { m_sentences.append(sentence); }

    void addNothing(const QString& form, const QString& text)
    {
        Sentence sentence;
        sentence.text = frame(text);
        sentence.form = form;
        sentence.comma = text.contains(u',');
        add(sentence);
    }

    // One reference to `book` written with `name`: a verse, a range in its chapter, or a range
    // whose end lies past the chapter's end.
    void addReference(const QString& form, const QString& name, int book)
    {
        Passage p = randomVerse(book);
        const QChar s = separator();
        QString end;
        const int count = verseCount(book, p.chapter);
        switch (pick(4)) {
        case 0:
        case 1:
            break;
        case 2:
            if (p.verse < count) {
                p.endVerse = p.verse + 1 + pick(count - p.verse);
                end = (pick(2) ? u"-"_s : u"–"_s) + QString::number(p.endVerse);
            }
            break;
        case 3:
            if (p.verse < count) {
                end = u"-"_s + QString::number(count + 1 + pick(20));
                p.endVerse = count;
            }
            break;
        }
        Sentence sentence;
        sentence.text = frame(writeReference(name, p, s, end));
        sentence.cited = { p };
        sentence.form = form;
        sentence.comma = s == u',';
        add(sentence);
    }

    void addAcrossChapters(const QString& name, int book)
    {
        if (chapterCount(book) < 2)
            return;
        Passage p;
        p.book = book;
        p.chapter = 1 + pick(chapterCount(book) - 1);
        p.endChapter = std::min(chapterCount(book), p.chapter + 1 + pick(2));
        if (verseCount(book, p.chapter) == 0 || verseCount(book, p.endChapter) == 0)
            return;
        p.verse = 1 + pick(verseCount(book, p.chapter));
        p.endVerse = 1 + pick(verseCount(book, p.endChapter));
        const QChar s = separator();
        const QString end = (pick(2) ? u"–"_s : u"-"_s) + QString::number(p.endChapter) + s + QString::number(p.endVerse);
        Sentence sentence;
        sentence.text = frame(writeReference(name, p, s, end));
        sentence.cited = { p };
        sentence.form = u"across chapters"_s;
        sentence.comma = s == u',';
        add(sentence);
    }
};

// The passage an OSIS range names ("John.3.16", "Gen.1.31-Gen.2.3"; a whole chapter "Esth.4" or
// book "2John", as the parser writes a range that covers them), its end cut where the text ends.
std::optional<Passage> passageOfOsis(const QString& osis, const ScriptureStore::Bible& bible)
{
    const QStringList ends = osis.split(u'-');
    const QStringList start = ends.first().split(u'.');
    const QStringList end = ends.last().split(u'.');
    Passage p;
    for (int b = 0; b < 66; ++b)
        if (start[0] == QLatin1String(fixtures::osisBooks[b]))
            p.book = b;
    if (p.book < 0 || p.book >= bible.books.size() || start.size() > 3 || end.size() > 3)
        return std::nullopt;
    const auto& chapters = bible.books[p.book];
    p.chapter = start.size() > 1 ? start[1].toInt() : 1;
    p.verse = start.size() > 2 ? start[2].toInt() : 1;
    p.endChapter = end.size() > 1 ? end[1].toInt() : int(chapters.size());
    p.endVerse = end.size() > 2 ? end[2].toInt() : std::numeric_limits<int>::max();
    if (p.endChapter > chapters.size()) {
        p.endChapter = int(chapters.size());
        p.endVerse = int(chapters.last().size());
    }
    if (p.endChapter >= 1 && p.endVerse > chapters[p.endChapter - 1].size())
        p.endVerse = int(chapters[p.endChapter - 1].size());
    return p;
}

// A shipped Bible text read with Qt's own JSON reader, apart from the store's decoder: the
// text a card of a passage must show.
struct ShippedText {
    QJsonArray books;
    explicit ShippedText(const QString& resource)
    {
        QFile file(ScriptureStore::mainBundle() + u'/' + resource + u".json"_s);
        if (file.open(QIODevice::ReadOnly))
            books = QJsonDocument::fromJson(file.readAll()).array();
    }
    QString passage(const Passage& p) const
    {
        const QJsonArray chapters = books[p.book].toObject()[u"c"_s].toArray();
        QStringList verses;
        for (int c = p.chapter; c <= p.endChapter; ++c) {
            const QJsonArray chapter = chapters[c - 1].toArray();
            const int first = c == p.chapter ? p.verse : 1;
            const int last = c == p.endChapter ? p.endVerse : int(chapter.size());
            for (int v = first; v <= last; ++v)
                verses.append(chapter[v - 1].toString());
        }
        return verses.join(u' ');
    }
};

} // namespace

class TestReferenceCorpus : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void corpus()
    {
        ScriptureStore store(ScriptureStore::mainBundle());
        store.loadIfNeeded();
        const ShippedText kjv(u"bible_en_kjv"_s);
        const ShippedText rv1909(u"bible_es_rv1909"_s);
        QVERIFY(kjv.books.size() == 66 && rv1909.books.size() == 66);

        struct Language {
            AppLanguage language;
            ScriptureStore::Bible bible;
            const ShippedText* text;
            QList<Sentence> sentences;
            QList<QList<VerifiedVerse>> cards;
        };
        QList<Language> languages;
        QJsonArray request;
        for (AppLanguage language : AppLanguage::allCases()) {
            Language& entry = languages.emplace_back();
            entry.language = language;
            // The shipped Bible of the language, or the King James text read with its names.
            if (store.bibles().contains(language)) {
                entry.bible = store.bibles().value(language);
                entry.text = language == AppLanguage::spanish ? &rv1909 : &kjv;
            } else {
                std::optional<ScriptureStore::Bible> bible = store.loadBible(u"bible_en_kjv"_s, u"KJV"_s, language);
                QVERIFY(bible);
                entry.bible = std::move(*bible);
                entry.text = &kjv;
            }
            entry.sentences = Generator(language, entry.bible).sentences();
            for (const Sentence& sentence : entry.sentences) {
                entry.cards.append(entry.bible.verifiedVerses(sentence.text));
                request.append(QJsonObject { { u"language"_s, isoCode(language) }, { u"text"_s, sentence.text },
                    { u"comma"_s, sentence.comma } });
            }
        }
        QString error;
        const QJsonArray answers = fixtures::runReferenceOracle(
            QStringLiteral(ORISONA_NODE), QStringLiteral(ORISONA_ORACLE_DIR "/reference_parser.js"), request, error);
        QVERIFY2(error.isEmpty(), qPrintable(error));

        QStringList failures;
        QStringList unexplained;
        qsizetype answer = 0;
        for (const Language& entry : languages) {
            const QString code = isoCode(entry.language);
            qsizetype cards = 0, rightCards = 0, cited = 0, found = 0, oracleAgrees = 0;
            // Index in oracleErrors → sentences it explains, the first of them.
            QMap<int, QPair<int, QString>> disagreements;
            for (qsizetype i = 0; i < entry.sentences.size(); ++i) {
                const Sentence& sentence = entry.sentences[i];
                QList<Passage> unmatched = sentence.cited;
                QList<Passage> ours;
                cited += sentence.cited.size();
                for (const VerifiedVerse& card : entry.cards[i]) {
                    ++cards;
                    // The card's passage: the cited one whose text it shows.
                    qsizetype match = -1;
                    for (qsizetype c = 0; c < unmatched.size() && match < 0; ++c)
                        if (entry.text->passage(unmatched[c]) == card.text)
                            match = c;
                    if (match >= 0 && card.translation == entry.bible.translation) {
                        ++rightCards;
                        ++found;
                        ours.append(unmatched.takeAt(match));
                    } else {
                        failures.append(QStringLiteral("%1: %2 → card %3").arg(code, sentence.text, card.reference));
                    }
                }
                for (const Passage& missed : unmatched)
                    failures.append(QStringLiteral("%1: %2 → no card for %3").arg(code, sentence.text, missed.toString()));

                // The oracle's passages, each once, against the sentence's.
                QList<Passage> theirs;
                for (const QJsonValue& reference : answers[answer++].toArray())
                    for (const QString& osis : reference.toObject()[u"osis"_s].toString().split(u','))
                        if (const auto passage = passageOfOsis(osis, entry.bible); passage && !theirs.contains(*passage))
                            theirs.append(*passage);
                bool same = theirs.size() == sentence.cited.size();
                for (const Passage& passage : sentence.cited)
                    same = same && theirs.contains(passage);
                if (same) {
                    ++oracleAgrees;
                } else {
                    QStringList read;
                    for (const Passage& p : theirs)
                        read.append(p.toString());
                    const QString example = QString(sentence.text).replace(u'\n', u' ') + u" → oracle: "_s
                        + (read.isEmpty() ? u"nothing"_s : read.join(u", "_s));
                    int explanation = -1;
                    for (int e = 0; e < int(std::size(oracleErrors)) && explanation < 0; ++e) {
                        const OracleError& known = oracleErrors[e];
                        if ((QLatin1String(known.language) == code || QLatin1String(known.language) == "*")
                            && sentence.form.startsWith(QLatin1String(known.form))
                            && (!known.marker || sentence.text.contains(QStringView(known.marker)))
                            && misreads(known.misreading, sentence.cited, theirs))
                            explanation = e;
                    }
                    if (explanation < 0) {
                        unexplained.append(code + u": "_s + example);
                    } else {
                        auto& explained = disagreements[explanation];
                        if (explained.first++ == 0)
                            explained.second = example;
                    }
                }
            }
            qInfo().noquote() << QStringLiteral("%1: %2 sentences, %3 cited passages, %4 cards; precision %5 %, recall "
                                                "%6 %; the oracle reads %7 % of the sentences as cited")
                                     .arg(code)
                                     .arg(entry.sentences.size())
                                     .arg(cited)
                                     .arg(cards)
                                     .arg(cards ? 100.0 * double(rightCards) / double(cards) : 100.0, 0, 'f', 2)
                                     .arg(cited ? 100.0 * double(found) / double(cited) : 100.0, 0, 'f', 2)
                                     .arg(100.0 * double(oracleAgrees) / double(entry.sentences.size()), 0, 'f', 2);
            for (auto it = disagreements.cbegin(); it != disagreements.cend(); ++it)
                qInfo().noquote() << QStringLiteral("  the oracle is wrong on %1 sentences: it %2; e.g. %3")
                                         .arg(it.value().first)
                                         .arg(QString::fromUtf8(oracleErrors[it.key()].why), it.value().second);
            QVERIFY(entry.sentences.size() >= 1000);
        }
        for (const QString& failure : failures.mid(0, 40))
            qWarning().noquote() << failure;
        QVERIFY2(failures.isEmpty(), qPrintable(QStringLiteral("%1 cards or passages wrong").arg(failures.size())));
        for (const QString& each : unexplained.mid(0, 40))
            qWarning().noquote() << "unexplained disagreement with the oracle:" << each;
        QVERIFY2(unexplained.isEmpty(), "the oracle disagrees on a kind of sentence this test does not explain");
    }
};

QTEST_GUILESS_MAIN(TestReferenceCorpus)
#include "tst_referencecorpus.moc"
