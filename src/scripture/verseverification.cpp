// Finding the chapter:verse references in a reply and checking them against the Bible text.

#include "scripture/regexview.h"
#include "scripture/scripturestore.h"

#include <QRegularExpression>
#include <QSet>
#include <QVarLengthArray>

namespace {

// Both patterns are compiled once per process (thread-safe static initialization) and only
// read afterwards. No options: case-sensitive, \d and \s are ASCII, offsets are UTF-16.

// Chapter (1), first verse (2), optional last verse (3) after a hyphen-minus or an en dash
// (U+2013) with optional white space around it. Each number is read whole: a run of four or
// more digits is no chapter or verse (taking its first three would cite a passage the text
// never named), and a range end of four or more digits leaves the single verse.
const QRegularExpression& referencePattern()
{
    static const QRegularExpression pattern = [] {
        QRegularExpression p(QStringLiteral(
            u"(?<!\\d)(\\d{1,3}):(\\d{1,3})(?!\\d)(?:\\s*[-\u2013]\\s*(\\d{1,3})(?!\\d))?"));
        p.optimize();
        return p;
    }();
    return pattern;
}

// One to four words of ASCII letters at the very end of the text before a reference, the
// first optionally preceded by a digit 1–3 (numbered books).
const QRegularExpression& bookNamePattern()
{
    static const QRegularExpression pattern = [] {
        QRegularExpression p(QStringLiteral("([1-3]?\\s*[A-Za-z]+(?:\\s+[A-Za-z]+){0,3})\\s*$"));
        p.optimize();
        return p;
    }();
    return pattern;
}

// The reference pattern of the languages besides English: the same numbers, with the
// character between chapter (1) and verse (3) captured (2), to be checked against the
// language's separators; the last verse is group 4.
const QRegularExpression& localReferencePattern()
{
    static const QRegularExpression pattern = [] {
        QRegularExpression p(QStringLiteral(
            u"(?<!\\d)(\\d{1,3})([:,.])(\\d{1,3})(?!\\d)(?:\\s*[-\u2013]\\s*(\\d{1,3})(?!\\d))?"));
        p.optimize();
        return p;
    }();
    return pattern;
}

// The book-name pattern of the languages besides English: one to four words of letters of
// any script (with their combining marks), separated by white space or an apostrophe
// ("Süleyman’ın Özdeyişleri"), the first optionally preceded by a digit 1–5 and a period
// ("1. Korinther"; German numbers the books of Moses: "4. Mose"). A name starts at a word boundary: no letter, mark or digit before it.
const QRegularExpression& localBookNamePattern()
{
    static const QRegularExpression pattern = [] {
        QRegularExpression p(QStringLiteral(
            u"(?<![\\p{L}\\p{M}\\d])((?:[1-5]\\.?\\s*)?\\p{L}[\\p{L}\\p{M}]*(?:(?:\\s+|['\u2019])\\p{L}[\\p{L}\\p{M}]*){0,3})\\s*$"));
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
    return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'1' && c <= u'3');
}

// Where the book-name pattern's first match in `prefix` can begin, at the earliest. A match
// runs to the end of the prefix and holds only letters, digits 1–3 and white space, in at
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

} // namespace

std::optional<ScriptureStore::ResolvedBook> ScriptureStore::Bible::resolveLocalBook(QStringView prefix) const
{
    const QRegularExpression& pattern = localBookNamePattern();
    if (!pattern.isValid() || nameToIndex.isEmpty())
        return std::nullopt;
    const QRegularExpressionMatch match = regexMatchView(pattern, prefix, localBookNameSearchStart(prefix));
    if (!match.hasMatch() || !match.hasCaptured(1))
        return std::nullopt;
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
        auto found = nameToIndex.constFind(normalizedBookKey(name));
        if (found == nameToIndex.constEnd()) {
            found = foldedNameToIndex.constFind(foldedBookKey(name));
            if (found == foldedNameToIndex.constEnd())
                continue;
        }
        return ResolvedBook { found.value(), name };
    }
    return std::nullopt;
}

std::optional<ScriptureStore::ResolvedBook> ScriptureStore::Bible::resolveBook(QStringView prefix) const
{
    if (localNames)
        return resolveLocalBook(prefix);
    const QRegularExpression& pattern = bookNamePattern();
    if (!pattern.isValid())
        return std::nullopt;
    const QStringView window = prefix.mid(bookNameSearchStart(prefix));
    const QRegularExpressionMatch match = regexMatchView(pattern, window);
    if (!match.hasMatch() || !match.hasCaptured(1))
        return std::nullopt;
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
    if (words.isEmpty() || nameToIndex.isEmpty())
        return std::nullopt;

    for (qsizetype n = std::min<qsizetype>(words.size(), 4); n >= 1; --n) {
        QString name;
        for (qsizetype w = words.size() - n; w < words.size(); ++w) {
            if (!name.isEmpty())
                name += u' ';
            name += words[w];
        }
        const auto found = nameToIndex.constFind(normalizedBookKey(name));
        if (found != nameToIndex.constEnd())
            return ResolvedBook { found.value(), name };
    }
    return std::nullopt;
}

QList<VerifiedVerse> ScriptureStore::verifiedVerses(const QString& text, AppLanguage language)
{
    loadIfNeeded();
    const auto bible = m_bibles.constFind(language);
    if (bible == m_bibles.constEnd())
        return {};
    // English keeps its own pattern (":" only); the other languages capture the separator.
    const bool local = bible->localNames;
    const QRegularExpression& pattern = local ? localReferencePattern() : referencePattern();
    if (!pattern.isValid())
        return {};
    const int verseGroup = local ? 3 : 2;
    const int lastVerseGroup = local ? 4 : 3;

    constexpr qsizetype maximumVerses = 4;
    QList<VerifiedVerse> verses;
    QSet<QString> references;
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
        if (local) {
            separator = match.capturedView(2).front();
            if (!bible->verseSeparators.contains(separator))
                continue;
        }
        std::optional<int> lastVerse;
        if (match.hasCaptured(lastVerseGroup))
            lastVerse = match.capturedView(lastVerseGroup).toInt();

        const std::optional<ResolvedBook> book
            = bible->resolveBook(QStringView(text).left(match.capturedStart(0)));
        if (!book)
            continue;

        // The reference keeps the separator the reply wrote ("Johannes 3,16"); repeats are
        // recognized with ":" in its place, so "Juan 3:16" and "Juan 3,16" give one card.
        QString key = book->name + u' ' + QString::number(chapter) + u':' + QString::number(firstVerse);
        if (lastVerse && *lastVerse > firstVerse)
            key += u'-' + QString::number(*lastVerse);
        // An equal reference always names the same passage, so a repeat is dropped before
        // the look-up; a reference whose look-up failed was never recorded.
        if (references.contains(key))
            continue;
        std::optional<QString> passage = bible->passageText(book->index, chapter, firstVerse, lastVerse);
        if (!passage)
            continue;
        references.insert(key);
        QString reference = key;
        if (separator != u':')
            reference[book->name.size() + 1 + QString::number(chapter).size()] = separator;
        verses.append(VerifiedVerse {
            QUuid::createUuid(), std::move(reference), std::move(*passage), bible->translation });
    }
    return verses;
}
