// Finding the chapter:verse references in a reply and checking them against the Bible text.

#include "scripture/scripturestore.h"

#include "scripture/regexview.h"

#include <QRegularExpression>
#include <QSet>
#include <QVarLengthArray>

#include <algorithm>
#include <array>

namespace {

// Both patterns are compiled once per process (thread-safe static initialization) and only
// read afterwards. No options: case-sensitive, \d and \s are ASCII, offsets are UTF-16.

// Chapter (1), first verse (2), and after a hyphen-minus or an en dash (U+2013) with optional
// white space around it an optional end: the last verse (4), preceded by its chapter and ":"
// (3) when the passage runs into another chapter ("52:13–53:12"). Each number is read whole:
// a run of four or more digits is no chapter or verse (taking its first three would cite a
// passage the text never named), and a range end of four or more digits leaves the single
// verse.
const QRegularExpression& referencePattern()
{
    static const QRegularExpression pattern = [] {
        QRegularExpression p(QStringLiteral(
            u"(?<!\\d)(\\d{1,3}):(\\d{1,3})(?!\\d)(?:\\s*[-\u2013]\\s*(?:(\\d{1,3}):)?(\\d{1,3})(?!\\d))?"));
        p.optimize();
        return p;
    }();
    return pattern;
}

// One to four words of ASCII letters at the very end of the text before a reference, the
// first optionally preceded by a digit 1–3 and a period (numbered books: "1 John", "1. John").
// The digit is no book's number when it ends a reference or a number ("Psalm 23:1. John 3:16",
// "Genesis 1:1-3 John 1:1").
const QRegularExpression& bookNamePattern()
{
    static const QRegularExpression pattern = [] {
        QRegularExpression p(QStringLiteral(u"((?:(?<![\\d:.,\\-\u2013])[1-3]\\.?)?\\s*[A-Za-z]+(?:\\s+[A-Za-z]+){0,3})\\s*$"));
        p.optimize();
        return p;
    }();
    return pattern;
}

// The reference pattern of the languages besides English: the same numbers, with the
// character between chapter (1) and verse (3) captured (2), to be checked against the
// language's separators; the end chapter (4), written with the same separator, and the last
// verse (5).
const QRegularExpression& localReferencePattern()
{
    static const QRegularExpression pattern = [] {
        QRegularExpression p(QStringLiteral(
            u"(?<!\\d)(\\d{1,3})([:,.])(\\d{1,3})(?!\\d)(?:\\s*[-\u2013]\\s*(?:(\\d{1,3})\\2)?(\\d{1,3})(?!\\d))?"));
        p.optimize();
        return p;
    }();
    return pattern;
}

// The book-name pattern of the languages besides English: one to four words of letters of
// any script (with their combining marks), separated by white space or an apostrophe
// ("Süleyman’ın Özdeyişleri") and optionally ended by the period of an abbreviation ("Jn."),
// the first optionally preceded by a digit 1–5 and a period
// ("1. Korinther"; German numbers the books of Moses: "4. Mose"). A name starts at a word
// boundary: no letter, mark or digit before it; and, as in English, a digit that ends a
// reference or a number is no book's number.
const QRegularExpression& localBookNamePattern()
{
    static const QRegularExpression pattern = [] {
        QRegularExpression p(QStringLiteral(
            u"(?<![\\p{L}\\p{M}\\d])((?:(?<![:,.\\-\u2013])[1-5]\\.?\\s*)?\\p{L}[\\p{L}\\p{M}]*(?:(?:\\s+|['\u2019])\\p{L}[\\p{L}\\p{M}]*){0,3}\\.?)\\s*$"));
        p.optimize();
        return p;
    }();
    return pattern;
}

bool isApostrophe(QChar c)
{
    return c == u'\'' || c == u'\u2019';
}

// The pattern's \s without Unicode properties.
bool isPatternSpace(QChar c)
{
    return c == u' ' || (c >= u'\t' && c <= u'\r');
}

bool isPatternWordChar(QChar c)
{
    return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'1' && c <= u'3') || c == u'.';
}

// Where the book-name pattern's first match in `prefix` can begin, at the earliest. A match
// runs to the end of the prefix and holds only letters, digits 1–3, a period and white space, in at
// most five white-space-separated pieces (a digit, then up to four words; leading white space
// only without the digit, so then at most four). It therefore starts inside the trailing run
// of such characters and no earlier than the fifth-last piece of that run. The pattern has no
// look-behind, so searching from there finds the same first match as searching the whole
// prefix, in time bounded by five words rather than by the length of the reply.
qsizetype bookNameSearchStart(QStringView prefix)
{
    qsizetype i = prefix.size();
    int pieces = 0;
    bool inPiece = false;
    while (i > 0) {
        const QChar c = prefix[i - 1];
        if (isPatternSpace(c)) {
            if (inPiece && pieces == 5)
                break;
            inPiece = false;
        } else if (isPatternWordChar(c)) {
            if (!inPiece) {
                inPiece = true;
                ++pieces;
            }
        } else {
            break;
        }
        --i;
    }
    return i;
}

// The counterpart of bookNameSearchStart for local names, which hold letters,
// marks, digits 1–5, periods, apostrophes and white space, in at most six pieces split at
// white space, apostrophes and periods. The search starts before the seventh-last piece, so
// the pattern's word-boundary check sees the character before the name.
qsizetype localBookNameSearchStart(QStringView prefix)
{
    qsizetype i = prefix.size();
    int pieces = 0;
    bool inPiece = false;
    while (i > 0) {
        const QChar c = prefix[i - 1];
        const bool letter = c.isLetter() || c.isMark() || (c >= u'1' && c <= u'5');
        if (letter) {
            if (!inPiece) {
                inPiece = true;
                if (++pieces > 6)
                    break;
            }
        } else if (isPatternSpace(c) || isApostrophe(c) || c == u'.') {
            inPiece = false;
        } else {
            break;
        }
        --i;
    }
    return i;
}

// The number a numbered book is written with, at the start of a candidate name.
struct Numeral {
    int number = 0; // 0: none
    // Characters taken by the number and what belongs to it: a connecting word and the space
    // before the book's own word ("Primera de ", "1ª ", "I ") or nothing after a digit glued
    // to the name ("1John").
    qsizetype length = 0;
    // "I" alone is also the English pronoun and the Italian article: before a book without a
    // first book it is an ordinary word.
    bool ambiguous = false;
};

bool equalsAny(QStringView word, std::initializer_list<const char16_t*> words)
{
    for (const char16_t* each : words)
        if (word == QStringView(each))
            return true;
    return false;
}

// The ordinal words and digit suffixes of `language`, compared with their foldedBookKey().
int ordinalWordValue(QStringView folded, AppLanguage language)
{
    using L = std::initializer_list<const char16_t*>;
    struct Row {
        L first, second, third, fourth, fifth;
    };
    static const Row rows[] = {
        { { u"first" }, { u"second" }, { u"third" }, {}, {} },
        { { u"primera", u"primero", u"primer" }, { u"segunda", u"segundo" }, { u"tercera", u"tercero", u"tercer" }, {}, {} },
        { { u"primeira", u"primeiro" }, { u"segunda", u"segundo" }, { u"terceira", u"terceiro" }, {}, {} },
        { { u"premier", u"premiere" }, { u"deuxieme", u"second", u"seconde" }, { u"troisieme" }, {}, {} },
        { { u"prima", u"primo" }, { u"seconda", u"secondo" }, { u"terza", u"terzo" }, {}, {} },
        { { u"erste", u"erster", u"erstes", u"ersten" }, { u"zweite", u"zweiter", u"zweites", u"zweiten" },
            { u"dritte", u"dritter", u"drittes", u"dritten" }, { u"vierte", u"vierter", u"viertes", u"vierten" },
            { u"funfte", u"funfter", u"funftes", u"funften" } },
        { { u"birinci" }, { u"ikinci" }, { u"ucuncu" }, {}, {} },
    };
    const Row& row = rows[int(language.value())];
    int value = 0;
    for (const L& words : { row.first, row.second, row.third, row.fourth, row.fifth }) {
        ++value;
        for (const char16_t* word : words)
            if (folded == QStringView(word))
                return value;
    }
    return 0;
}

// What may follow a digit in `language` to make it an ordinal ("1st", "1ª", "1er", "2e").
bool isOrdinalSuffix(QStringView suffix, AppLanguage language)
{
    if (suffix.isEmpty() || equalsAny(suffix, { u".", u"ª", u"º", u"°", u".ª", u".º" }))
        return true;
    const QString lower = suffix.toString().toLower();
    switch (language.value()) {
    case AppLanguage::english:
        return equalsAny(lower, { u"st", u"nd", u"rd", u"th" });
    case AppLanguage::spanish:
    case AppLanguage::portuguese:
    case AppLanguage::italian:
        return equalsAny(lower, { u"a", u"o", u"er", u"ra", u"ro", u"do", u"da" });
    case AppLanguage::french:
        return equalsAny(lower, { u"er", u"re", u"ère", u"ere", u"e", u"è", u"ème", u"eme", u"nd", u"nde" });
    case AppLanguage::german:
    case AppLanguage::turkish:
        return false;
    }
    return false;
}

// The numeral that begins `name` (pieces separated by single spaces), if any: a digit with an
// optional ordinal suffix, a Roman numeral, or an ordinal word with its capital; in Spanish and
// Portuguese optionally followed by "de" ("Primera de Juan").
Numeral leadingNumeral(QStringView name, AppLanguage language)
{
    const int highest = language == AppLanguage::german ? 5 : 3; // German numbers the five books of Moses
    const qsizetype space = name.indexOf(u' ');
    const QStringView piece = space < 0 ? name : name.left(space);
    Numeral numeral;
    if (piece.isEmpty())
        return numeral;
    const QChar first = piece.front();
    if (first >= u'1' && first <= u'9') {
        if (first.digitValue() > highest)
            return numeral;
        const QStringView suffix = piece.mid(1);
        if (isOrdinalSuffix(suffix, language)) {
            numeral.number = first.digitValue();
        } else {
            // A digit glued to the name, with or without a period: "1John", "1.Co".
            const qsizetype nameStart = suffix.startsWith(u'.') ? 2 : 1;
            if (nameStart >= piece.size() || !piece[nameStart].isLetter())
                return numeral;
            return Numeral { first.digitValue(), nameStart, false };
        }
    } else {
        const QStringView roman = piece.endsWith(u'.') ? piece.chopped(1) : piece;
        static constexpr const char16_t* romans[] = { u"I", u"II", u"III", u"IV", u"V" };
        for (int value = 1; value <= highest; ++value)
            if (roman == QStringView(romans[value - 1]))
                numeral.number = value;
        // Every ordinal word begins with one of these capitals (checked first: folding is slow).
        static const char16_t* const initials[] = { u"FST", u"PST", u"PST", u"PDST", u"PST", u"EZDVF", u"BİIÜU" };
        if (numeral.number)
            numeral.ambiguous = piece == u"I";
        else if (QStringView(initials[int(language.value())]).contains(first) && piece.size() <= 10)
            numeral.number = ordinalWordValue(ScriptureStore::foldedBookKey(piece), language);
        if (numeral.number > highest)
            numeral.number = 0;
    }
    if (!numeral.number || space < 0)
        return Numeral {};
    numeral.length = space + 1;
    if (language == AppLanguage::spanish || language == AppLanguage::portuguese) {
        const QStringView rest = name.mid(numeral.length);
        if (rest.startsWith(u"de ", Qt::CaseInsensitive))
            numeral.length += 3;
    }
    return numeral;
}

// Whether the book's own word in `name` (from `from` on) begins with a capital letter.
bool startsCapitalised(QStringView name, qsizetype from)
{
    for (qsizetype i = from; i < name.size(); ++i)
        if (name[i].isLetter())
            return name[i].isUpper() || name[i].isTitleCase();
    return false;
}

} // namespace

ScriptureStore::Bible::NameLookup ScriptureStore::Bible::lookUpName(QStringView name, ResolvedBook& book) const
{
    if (nameToIndex.isEmpty())
        return NameLookup::notAName;
    const auto plainIndex = [this](QStringView candidate, bool folded = true) {
        auto found = nameToIndex.constFind(normalizedBookKey(candidate));
        if (found != nameToIndex.constEnd())
            return found.value();
        if (localNames && folded) {
            found = foldedNameToIndex.constFind(foldedBookKey(candidate));
            if (found != foldedNameToIndex.constEnd())
                return found.value();
        }
        return -1;
    };

    if (const int index = plainIndex(name, false); index >= 0) {
        book = ResolvedBook { index, name.toString(), startsCapitalised(name, 0) };
        return NameLookup::book;
    }
    // A name with a number is looked up as written before its accents are made optional (below).
    const Numeral numeral = leadingNumeral(name, language);
    if (!numeral.number) {
        if (const int index = plainIndex(name); index >= 0) {
            book = ResolvedBook { index, name.toString(), startsCapitalised(name, 0) };
            return NameLookup::book;
        }
    }
    const QStringView rest = name.mid(numeral.length);
    if (!numeral.number || rest.isEmpty())
        return NameLookup::notAName;
    const QString number = QString::number(numeral.number);
    // The name as written first: "2 Jó" is Job with a number (no book), not 2 João without its
    // accent, which "2 Jo" and "2 Joao" are.
    auto numbered = numberedNameToIndex.constFind(number + u'=' + normalizedBookKey(rest));
    if (numbered == numberedNameToIndex.constEnd() && !numeral.ambiguous && nameToIndex.contains(normalizedBookKey(rest)))
        return NameLookup::refused;
    const QString base = foldedBookKey(rest);
    if (numbered == numberedNameToIndex.constEnd())
        numbered = numberedNameToIndex.constFind(number + base);
    if (numbered != numberedNameToIndex.constEnd()) {
        book = ResolvedBook { numbered.value(), name.toString(), startsCapitalised(name, numeral.length) };
        return NameLookup::book;
    }
    // A number before a book that has no such numbered book ("III Corinthians", "Primera de
    // Génesis") names no book: the unnumbered one is not what was cited.
    if (!numeral.ambiguous && (plainIndex(rest) >= 0 || numberedBaseNames.contains(base)))
        return NameLookup::refused;
    return NameLookup::notAName;
}

std::optional<ScriptureStore::ResolvedBook> ScriptureStore::Bible::bookNamed(QStringView name) const
{
    // Single spaces between the words, none around them.
    QString words;
    for (QChar c : name) {
        if (c.isSpace()) {
            if (!words.isEmpty() && !words.endsWith(u' '))
                words += u' ';
        } else {
            words += c;
        }
    }
    if (words.endsWith(u' '))
        words.chop(1);
    ResolvedBook book;
    if (words.isEmpty() || lookUpName(words, book) != NameLookup::book)
        return std::nullopt;
    return book;
}

QStringList ScriptureStore::Bible::candidateNames(QStringView prefix) const
{
    QStringList names;
    if (localNames) {
        const QRegularExpression& pattern = localBookNamePattern();
        if (!pattern.isValid())
            return names;
        const QRegularExpressionMatch match = regexMatchView(pattern, prefix, localBookNameSearchStart(prefix));
        if (!match.hasMatch() || !match.hasCaptured(1))
            return names;
        const QStringView group = match.capturedView(1);

        // Pieces split at white space and apostrophes; a tail of pieces is a candidate name,
        // written as in the reply with each run of white space made one space.
        QVarLengthArray<qsizetype, 8> pieceStarts;
        for (qsizetype i = 0; i < group.size(); ++i) {
            const bool separator = isPatternSpace(group[i]) || isApostrophe(group[i]);
            if (!separator && (i == 0 || isPatternSpace(group[i - 1]) || isApostrophe(group[i - 1])))
                pieceStarts.append(i);
        }
        // A digit and four words at most: five pieces, as many as the pattern takes.
        for (qsizetype n = std::min<qsizetype>(pieceStarts.size(), 5); n >= 1; --n) {
            const QStringView tail = group.mid(pieceStarts[pieceStarts.size() - n]);
            QString name;
            name.reserve(tail.size());
            for (QChar c : tail) {
                if (isPatternSpace(c)) {
                    if (!name.endsWith(u' '))
                        name += u' ';
                } else {
                    name += c;
                }
            }
            names.append(name);
        }
        return names;
    }

    const QRegularExpression& pattern = bookNamePattern();
    if (!pattern.isValid())
        return names;
    const QRegularExpressionMatch match = regexMatchView(pattern, prefix, bookNameSearchStart(prefix));
    if (!match.hasMatch() || !match.hasCaptured(1))
        return names;
    const QStringView group = match.capturedView(1);

    // Words are split at any white space: a reference at the start of a line ("…these
    // words:\nJohn 3:16") must still find its book.
    QVarLengthArray<QStringView, 8> words;
    qsizetype start = -1;
    for (qsizetype i = 0; i <= group.size(); ++i) {
        const bool space = i == group.size() || isPatternSpace(group[i]);
        if (space && start >= 0) {
            words.append(group.mid(start, i - start));
            start = -1;
        } else if (!space && start < 0) {
            start = i;
        }
    }
    // A digit glued both to a word before it and to the name ("a2John") is no book's number.
    const qsizetype groupStart = match.capturedStart(1);
    if (!words.isEmpty() && words[0].front().isDigit() && words[0].size() > 1 && words[0].back().isLetter()
        && groupStart > 0 && prefix[groupStart - 1].isLetterOrNumber())
        return names;

    for (qsizetype n = std::min<qsizetype>(words.size(), 4); n >= 1; --n) {
        QString name;
        for (qsizetype w = words.size() - n; w < words.size(); ++w) {
            if (!name.isEmpty())
                name += u' ';
            name += words[w];
        }
        names.append(name);
    }
    return names;
}

namespace {

// "1. John": a digit, a period and a space, the way a numbered list writes its items.
bool startsWithListNumber(QStringView name)
{
    return name.size() > 3 && name[0] >= u'1' && name[0] <= u'5' && name[1] == u'.' && name[2] == u' ';
}

qsizetype wordCount(QStringView name)
{
    return name.count(u' ') + 1;
}

} // namespace

std::optional<ScriptureStore::ResolvedBook> ScriptureStore::Bible::resolveBook(QStringView prefix) const
{
    const QStringList names = candidateNames(prefix);
    const bool numberedForm = language == AppLanguage::german || language == AppLanguage::turkish;
    for (qsizetype i = 0; i < names.size(); ++i) {
        const QString& name = names[i];
        ResolvedBook book;
        const NameLookup lookup = lookUpName(name, book);
        if (startsWithListNumber(name)) {
            // "1. " is how German and Turkish write a numbered book, and how every language
            // numbers the items of a list ("1. John 3:16\n2. Romans 8:28"). Outside German and
            // Turkish, a name that is a book on its own is a list's item ("1. John" is John); so
            // is, everywhere, a name with no such numbered book ("2. Römer" is Romans).
            if (lookup != NameLookup::book)
                continue;
            ResolvedBook alone;
            if (!numberedForm && lookUpName(QStringView(name).mid(3), alone) == NameLookup::book)
                continue;
            return book;
        }
        switch (lookup) {
        case NameLookup::book:
            break;
        case NameLookup::refused:
            return std::nullopt;
        case NameLookup::notAName:
            continue;
        }
        // A numeral a few words before a book that also has numbered books ("First Epistle of
        // John", "Primera carta de Juan", "Prima lettera di Giovanni") may number it: the
        // unnumbered book is then not what was cited. (A numeral right before the name was
        // read with it above; "I" alone is also a pronoun or an article.)
        if (book.name.front().isLetter() && numberedBaseNames.contains(foldedBookKey(book.name))) {
            for (qsizetype j = 0; j < i; ++j) {
                const QString& longer = names[j];
                if (wordCount(longer) < wordCount(name) + 2 || (!numberedForm && startsWithListNumber(longer)))
                    continue;
                const QStringView first = QStringView(longer).left(longer.indexOf(u' '));
                const Numeral numeral = leadingNumeral(longer, language);
                if ((numeral.number && !numeral.ambiguous) || ordinalWordValue(foldedBookKey(first), language))
                    return std::nullopt;
            }
        }
        return book;
    }
    return std::nullopt;
}

QList<VerifiedVerse> ScriptureStore::Bible::verifiedVerses(QStringView text) const
{
    // English keeps its own pattern (":" only); the other languages capture the separator.
    const QRegularExpression& pattern = localNames ? localReferencePattern() : referencePattern();
    if (!pattern.isValid())
        return {};
    const int verseGroup = localNames ? 3 : 2;
    const int endChapterGroup = verseGroup + 1;
    const int lastVerseGroup = verseGroup + 2;

    constexpr qsizetype maximumVerses = 4;
    QList<VerifiedVerse> verses;
    // The passages already shown: book, chapter and verse of the start and of the end taken.
    QVarLengthArray<std::array<int, 5>, maximumVerses> passages;
    QRegularExpressionMatchIterator matches = regexGlobalMatchView(pattern, text);
    while (matches.hasNext() && verses.size() < maximumVerses) {
        const QRegularExpressionMatch match = matches.next();
        bool chapterOk = false;
        bool verseOk = false;
        const int chapter = match.capturedView(1).toInt(&chapterOk);
        const int firstVerse = match.capturedView(verseGroup).toInt(&verseOk);
        if (!chapterOk || !verseOk)
            continue;
        QChar separator = u':';
        if (localNames) {
            separator = match.capturedView(2).front();
            if (!verseSeparators.contains(separator))
                continue;
        }
        std::optional<int> endChapter;
        std::optional<int> lastVerse;
        if (match.hasCaptured(endChapterGroup))
            endChapter = match.capturedView(endChapterGroup).toInt();
        if (match.hasCaptured(lastVerseGroup))
            lastVerse = match.capturedView(lastVerseGroup).toInt();

        const std::optional<ResolvedBook> book = resolveBook(text.left(match.capturedStart(0)));
        if (!book)
            continue;
        // With "," or "." between chapter and verse the numbers may be a decimal or a time
        // ("dan 2,5 veces", "el mal 3.5 por ciento"): only a name written as a name, with its
        // capital, makes them a reference.
        if (separator != u':' && !book->capitalised)
            continue;
        // An abbreviation's period is read only before ":": "Sal. 3.5 g" is salt in a recipe.
        if (separator != u':' && book->name.endsWith(u'.'))
            continue;
        // Outside English the short abbreviations are also common words ("las apuestas dan 3:1",
        // "os veo", "la sal"): written without their capital they are no book before any
        // separator.
        if (localNames && !book->capitalised
            && std::count_if(book->name.cbegin(), book->name.cend(), [](QChar c) { return c.isLetter(); }) <= 3)
            continue;

        // The start must lie in the text.
        if (book->index >= books.size() || chapter < 1 || chapter > books[book->index].size()
            || firstVerse < 1 || firstVerse > books[book->index][chapter - 1].size())
            continue;

        // The end, when it lies after the start: in the same chapter or in a later one.
        // An end verse 0 is no verse: the end is dropped, as one below the start is.
        const bool acrossChapters = endChapter && *endChapter > chapter && *lastVerse >= 1;
        const bool withinChapter = lastVerse && *lastVerse > firstVerse && (!endChapter || *endChapter == chapter);

        // One card per passage, however it was written: the end is counted as far as the text
        // goes. A repeat is dropped before its text is put together.
        const QList<QStringList>& chapters = books[book->index];
        int lastChapter = chapter;
        int last = firstVerse;
        if (acrossChapters) {
            lastChapter = int(std::min<qsizetype>(*endChapter, chapters.size()));
            const qsizetype count = chapters[lastChapter - 1].size();
            last = *endChapter > chapters.size() ? int(count) : int(std::min<qsizetype>(std::max(*lastVerse, 0), count));
        } else if (withinChapter) {
            last = int(std::min<qsizetype>(*lastVerse, chapters[chapter - 1].size()));
        }
        const std::array<int, 5> key { book->index, chapter, firstVerse, lastChapter, last };
        if (passages.contains(key))
            continue;
        std::optional<QString> passage = acrossChapters
            ? passageText(book->index, chapter, firstVerse, *endChapter, *lastVerse)
            : passageText(book->index, chapter, firstVerse, withinChapter ? lastVerse : std::nullopt);
        if (!passage)
            continue;
        passages.append(key);

        // The reference as written: the name, the separator, the end as given (even past the
        // end of its chapter); numbers in plain decimal.
        QString reference = book->name + u' ' + QString::number(chapter) + separator + QString::number(firstVerse);
        if (acrossChapters)
            reference += u'-' + QString::number(*endChapter) + separator + QString::number(*lastVerse);
        else if (withinChapter)
            reference += u'-' + (endChapter ? QString::number(*endChapter) + separator : QString())
                + QString::number(*lastVerse);
        verses.append(VerifiedVerse { QUuid::createUuid(), std::move(reference), std::move(*passage), translation });
    }
    return verses;
}

QList<VerifiedVerse> ScriptureStore::verifiedVerses(const QString& text, AppLanguage language)
{
    loadIfNeeded();
    const auto bible = m_bibles.constFind(language);
    if (bible == m_bibles.constEnd())
        return {};
    return bible->verifiedVerses(text);
}
