/*
 * Reads typed references into passages, and finds words and phrases in a Bible. Verse texts and
 * queries go through the same tokenize() and fold(), so a word on either side compares equal in
 * its folded form. build() gives each distinct word a sorted id and stores two views of the text:
 * the verses of each word, and the word ids of each verse. search() intersects the first and
 * checks phrases in the second. matchedSpans() needs no index and works on the text it is given.
 */
#include "scripture/biblesearch.h"

#include <QHash>
#include "scripture/regexview.h"

#include <QSet>
#include <QRegularExpression>

#include <algorithm>

bool BiblePassage::contains(int chapterNumber, int v) const
{
    if (verse <= 0)
        return chapterNumber == chapter;
    // A passage with only its start filled in has zero ends; these two lines make it end where it
    // starts.
    const int lastChapter = std::max(endChapter, chapter);
    const int lastVerse = endVerse > 0 ? endVerse : verse;
    if (chapterNumber < chapter || chapterNumber > lastChapter)
        return false;
    if (chapter == lastChapter)
        return v >= verse && v <= std::max(lastVerse, verse);
    // In 52:13–53:12, chapter 52 counts from verse 13 on and chapter 53 up to verse 12; a chapter
    // strictly between two ends counts whole.
    if (chapterNumber == chapter)
        return v >= verse;
    if (chapterNumber == lastChapter)
        return v <= lastVerse;
    return true;
}

namespace {

bool isWordChar(QChar c)
{
    // Marks belong to the word, so a letter followed by a separate combining accent does not split
    // it; fold() drops them later.
    return c.isLetterOrNumber() || c.isMark();
}

// A book named by the whole of `name` in the Bible's own table, else in any language's table.
std::optional<int> resolveWholeName(const ScriptureStore::Bible& bible, const QString& name)
{
    // The name found must equal the whole input, so a book recognised in only a part of the text
    // is not accepted here.
    if (const auto book = bible.resolveBook(name); book && book->name.simplified() == name)
        return book->index;
    const QString folded = ScriptureStore::foldedBookKey(name);
    // When an alias folds alike in several tables, the first language in allCases() order wins.
    // The row number is returned as the book index, so every table must list the books in the same
    // order.
    for (const AppLanguage& language : AppLanguage::allCases()) {
        const QList<QStringList>& table = ScriptureStore::bookNames(language);
        for (qsizetype i = 0; i < table.size(); ++i) {
            for (const QString& alias : table[i]) {
                if (ScriptureStore::foldedBookKey(alias) == folded)
                    return int(i);
            }
        }
    }
    return std::nullopt;
}

} // namespace

std::optional<BiblePassage> parseBiblePassage(const ScriptureStore::Bible& bible, QStringView text)
{
    // Book, chapter, then optionally a separator and a verse, then optionally a range sign and
    // a last verse or a last chapter, separator and verse.
    static const QRegularExpression pattern(QStringLiteral(
        u"^\\s*(.*?\\S)\\s*(\\d{1,3})(?:\\s*([:.,])\\s*(\\d{1,3})(?:\\s*[-–]\\s*(\\d{1,3})(?:\\s*[:.,]\\s*(\\d{1,3}))?)?)?\\s*$"));
    // Groups 1 to 4 are book, chapter, separator and verse. Group 5 is the last verse, unless
    // group 6 follows it and makes it the last chapter: "3:16-18" gives 5 = 18, while
    // "52:13–53:12" gives 5 = 53 and 6 = 12.
    const QRegularExpressionMatch match = regexMatchView(pattern, text);
    if (!match.hasMatch())
        return std::nullopt;
    // The pattern takes any of three separators; the Bible's own list narrows them. Where it holds
    // only ":", "John 3.16" is no reference.
    if (match.hasCaptured(3) && !bible.verseSeparators.contains(match.capturedView(3)))
        return std::nullopt;
    const QString name = match.captured(1).simplified();
    const std::optional<int> book = resolveWholeName(bible, name);
    if (!book)
        return std::nullopt;

    BiblePassage passage;
    passage.book = *book;
    // Each number has at most three digits, so toInt() cannot overflow.
    passage.chapter = match.capturedView(2).toInt();
    passage.endChapter = passage.chapter;
    if (match.hasCaptured(4)) {
        passage.verse = match.capturedView(4).toInt();
        passage.endVerse = passage.verse;
        if (match.hasCaptured(6)) {
            passage.endChapter = match.capturedView(5).toInt();
            passage.endVerse = match.capturedView(6).toInt();
        } else if (match.hasCaptured(5)) {
            passage.endVerse = match.capturedView(5).toInt();
        }
        // An end before the start means the start alone, as on the cards.
        if (passage.endChapter < passage.chapter
            || (passage.endChapter == passage.chapter && passage.endVerse < passage.verse)) {
            passage.endChapter = passage.chapter;
            passage.endVerse = passage.verse;
        }
    }
    // The pattern lets 0 through. Verse 0 has to be refused here because in a BiblePassage it
    // would mean the whole chapter.
    if (passage.chapter < 1 || (match.hasCaptured(4) && passage.verse < 1))
        return std::nullopt;
    return passage;
}

QList<BibleSearchIndex::Token> BibleSearchIndex::tokenize(QStringView text)
{
    QList<Token> tokens;
    qsizetype start = -1;
    // Goes one step past the last character, so that a word reaching the end of the text is closed
    // by the same branch as the others.
    for (qsizetype i = 0; i <= text.size(); ++i) {
        const bool word = i < text.size() && isWordChar(text[i]);
        if (word && start < 0) {
            start = i;
        } else if (!word && start >= 0) {
            QString folded = fold(text.mid(start, i - start));
            // A run made only of combining marks folds to nothing and is no word. The offsets stay
            // those of the original text, whose length can differ from the folded one.
            if (!folded.isEmpty())
                tokens.append(Token { start, i - start, std::move(folded) });
            start = -1;
        }
    }
    return tokens;
}

QString BibleSearchIndex::fold(QStringView word)
{
    // ASCII without capitals is already in folded form and is returned without the cost of
    // normalization.
    bool plain = true;
    for (QChar c : word) {
        if (c.unicode() >= 0x80 || (c >= u'A' && c <= u'Z')) {
            plain = false;
            break;
        }
    }
    if (plain)
        return word.toString();
    // Decomposition splits "É" into "E" and its accent, so that the loop below can drop the accent
    // alone.
    const QString decomposed = word.toString().normalized(QString::NormalizationForm_KD).toCaseFolded();
    QString folded;
    folded.reserve(decomposed.size());
    for (QChar c : decomposed) {
        if (!c.isMark())
            folded += c;
    }
    return folded;
}

BibleSearchIndex::Query BibleSearchIndex::parseQuery(QStringView text)
{
    Query query;
    // A group given twice counts once. A set, not a scan of the groups so far: a long pasted
    // text has thousands of words.
    QSet<QStringList> seen;
    auto addGroup = [&query, &seen](QStringList group) {
        // An empty group must not get in: search() checks only that there are groups and then
        // takes the first posting list, which an empty group would not supply.
        if (group.isEmpty() || seen.contains(group))
            return;
        seen.insert(group);
        query.groups.append(std::move(group));
    };
    // “ is in both sets because it opens “…” and closes „…“. Any closing mark ends a phrase,
    // whichever mark opened it.
    auto isOpening = [](QChar c) { return c == u'"' || c == u'“' || c == u'«' || c == u'„'; };
    auto isClosing = [](QChar c) { return c == u'"' || c == u'”' || c == u'»' || c == u'“'; };

    qsizetype i = 0;
    while (i < text.size()) {
        if (isOpening(text[i])) {
            // Starts after the opening mark, since a straight quote would otherwise close itself.
            // Without a closing mark the phrase runs to the end of the text.
            qsizetype end = i + 1;
            while (end < text.size() && !isClosing(text[end]))
                ++end;
            QStringList phrase;
            for (Token& token : tokenize(text.mid(i + 1, end - i - 1)))
                phrase.append(std::move(token.folded));
            addGroup(std::move(phrase));
            i = end + 1;
            continue;
        }
        if (text[i].isSpace()) {
            ++i;
            continue;
        }
        // This character is neither a space nor an opening mark, so `end` moves on by at least one
        // and the outer loop makes progress.
        qsizetype end = i;
        while (end < text.size() && !text[end].isSpace() && !isOpening(text[end]))
            ++end;
        // Punctuation alone gives no tokens, and addGroup() then drops the empty group.
        const QList<Token> tokens = tokenize(text.mid(i, end - i));
        if (tokens.size() == 1) {
            addGroup({ tokens.first().folded });
        } else {
            QStringList phrase;
            for (const Token& token : tokens)
                phrase.append(token.folded);
            addGroup(std::move(phrase));
        }
        i = end;
    }
    return query;
}

BibleSearchIndex BibleSearchIndex::build(const ScriptureStore::Bible& bible)
{
    BibleSearchIndex index;
    // First pass: every verse's words as provisional ids (order of first appearance).
    QHash<QString, quint32> provisional;
    QStringList words;
    std::vector<quint32> verseWords;
    // The leading 0 lets verse v own the range from entry v to entry v + 1, so there is one entry
    // more than there are verses.
    index.m_tokenStart.push_back(0);
    // The loop bounds keep the numbers within VerseLocation: book indexes up to 255, chapters and
    // verses, stored plus one, up to 65535.
    for (qsizetype b = 0; b < bible.books.size() && b < 256; ++b) {
        const QList<QStringList>& chapters = bible.books[b];
        for (qsizetype c = 0; c < chapters.size() && c < 65535; ++c) {
            const QStringList& verses = chapters[c];
            for (qsizetype v = 0; v < verses.size() && v < 65535; ++v) {
                for (Token& token : tokenize(verses[v])) {
                    auto found = provisional.constFind(token.folded);
                    if (found == provisional.constEnd()) {
                        // The insert has to come before the move on the next line, which empties
                        // the token's text. The id is the word's position in `words`.
                        found = provisional.insert(token.folded, quint32(words.size()));
                        words.append(std::move(token.folded));
                    }
                    index.m_tokens.push_back(found.value());
                }
                // Added for an empty verse too, so verse ids stay in step with m_locations.
                index.m_tokenStart.push_back(quint32(index.m_tokens.size()));
                index.m_locations.push_back(VerseLocation { quint8(b), quint16(c + 1), quint16(v + 1) });
            }
        }
    }

    // Sorted word table; renumber the tokens.
    std::vector<quint32> order(size_t(words.size()));
    for (size_t i = 0; i < order.size(); ++i)
        order[i] = quint32(i);
    std::sort(order.begin(), order.end(), [&words](quint32 a, quint32 b) { return words[a] < words[b]; });
    // The inverse of `order`. If "in", "the", "beginning" appear in that order, `order` is 2, 0, 1
    // and `renumber` is 1, 2, 0: "in" gets id 1.
    std::vector<quint32> renumber(order.size());
    index.m_words.reserve(words.size());
    for (size_t i = 0; i < order.size(); ++i) {
        renumber[order[i]] = quint32(i);
        index.m_words.append(words[order[i]]);
    }
    for (quint32& token : index.m_tokens)
        token = renumber[token];

    // Postings: count, then fill verse by verse (so each list is ascending), once per verse.
    std::vector<quint32> counts(order.size() + 1, 0);
    // The last verse that counted each word, so a repeated word counts once per verse. The start
    // value is no verse id, which lets verse 0 count.
    std::vector<quint32> lastVerse(order.size(), quint32(-1));
    const quint32 verseCount = quint32(index.m_locations.size());
    for (quint32 v = 0; v < verseCount; ++v) {
        for (quint32 t = index.m_tokenStart[v]; t < index.m_tokenStart[v + 1]; ++t) {
            const quint32 w = index.m_tokens[t];
            if (lastVerse[w] != v) {
                lastVerse[w] = v;
                // Counted one slot ahead, so the running sum yields start positions: 2, 1 and 3
                // verses are held as 0, 2, 1, 3 and become 0, 2, 3, 6.
                ++counts[w + 1];
            }
        }
    }
    for (size_t w = 1; w < counts.size(); ++w)
        counts[w] += counts[w - 1];
    // Copied before the fill, which uses counts[w] as the write position of word w and moves it to
    // the end of that list.
    index.m_postingStart = counts;
    index.m_postings.resize(counts.back());
    // Marks left from the counting pass would make a word's last verse look already stored.
    std::fill(lastVerse.begin(), lastVerse.end(), quint32(-1));
    for (quint32 v = 0; v < verseCount; ++v) {
        for (quint32 t = index.m_tokenStart[v]; t < index.m_tokenStart[v + 1]; ++t) {
            const quint32 w = index.m_tokens[t];
            if (lastVerse[w] != v) {
                lastVerse[w] = v;
                index.m_postings[counts[w]++] = v;
            }
        }
    }
    index.m_tokens.shrink_to_fit();
    index.m_tokenStart.shrink_to_fit();
    index.m_locations.shrink_to_fit();
    return index;
}

std::optional<quint32> BibleSearchIndex::wordId(const QString& folded) const
{
    // Relies on build() having sorted the words with the same QString comparison.
    const auto found = std::lower_bound(m_words.begin(), m_words.end(), folded);
    if (found == m_words.end() || *found != folded)
        return std::nullopt;
    return quint32(found - m_words.begin());
}

std::vector<quint32> BibleSearchIndex::search(const Query& query) const
{
    if (query.isEmpty())
        return {};
    // Every word of every group must be in the verse: intersect their lists, shortest first.
    std::vector<std::pair<const quint32*, const quint32*>> lists;
    QList<std::vector<quint32>> phrases;
    for (const QStringList& group : query.groups) {
        std::vector<quint32> ids;
        for (const QString& word : group) {
            const std::optional<quint32> id = wordId(word);
            // A word that is nowhere in this Bible rules out every verse.
            if (!id)
                return {};
            ids.push_back(*id);
            lists.emplace_back(m_postings.data() + m_postingStart[*id], m_postings.data() + m_postingStart[*id + 1]);
        }
        if (ids.size() > 1)
            phrases.append(std::move(ids));
    }
    std::sort(lists.begin(), lists.end(),
        [](const auto& a, const auto& b) { return a.second - a.first < b.second - b.first; });
    // There is at least one list here, because parseQuery() adds no empty group.
    std::vector<quint32> result(lists.front().first, lists.front().second);
    for (size_t l = 1; l < lists.size() && !result.empty(); ++l) {
        const quint32* from = lists[l].first;
        const quint32* end = lists[l].second;
        size_t kept = 0;
        for (quint32 verse : result) {
            // Both sequences ascend, so the search resumes where it stopped, and once the list is
            // used up no later verse can match. With {3, 8, 12} against {1, 8, 9, 12}, 3 is
            // dropped and 8 and 12 move to the front.
            from = std::lower_bound(from, end, verse);
            if (from == end)
                break;
            if (*from == verse)
                result[kept++] = verse;
        }
        result.resize(kept);
    }
    if (phrases.isEmpty())
        return result;

    // Phrases: the words next to each other in the verse's word sequence.
    size_t kept = 0;
    for (quint32 verse : result) {
        const quint32* begin = m_tokens.data() + m_tokenStart[verse];
        const quint32* end = m_tokens.data() + m_tokenStart[verse + 1];
        bool all = true;
        for (const std::vector<quint32>& phrase : std::as_const(phrases)) {
            // The intersection only shows that the words are somewhere in the verse; this asks for
            // their ids as one unbroken run. The bounds keep a phrase from running over into the
            // next verse.
            if (std::search(begin, end, phrase.begin(), phrase.end()) == end) {
                all = false;
                break;
            }
        }
        if (all)
            result[kept++] = verse;
    }
    result.resize(kept);
    return result;
}

QList<std::pair<qsizetype, qsizetype>> BibleSearchIndex::matchedSpans(QStringView text, const Query& query)
{
    const QList<Token> tokens = tokenize(text);
    // Words are marked first and spans built afterwards, so groups that overlap in the text still
    // give sorted, separate spans.
    std::vector<bool> marked(size_t(tokens.size()), false);
    for (const QStringList& group : query.groups) {
        for (qsizetype t = 0; t + group.size() <= tokens.size(); ++t) {
            bool match = true;
            for (qsizetype w = 0; w < group.size() && match; ++w)
                match = tokens[t + w].folded == group[w];
            if (match) {
                for (qsizetype w = 0; w < group.size(); ++w)
                    marked[size_t(t + w)] = true;
            }
        }
    }
    // Marked neighbours of one phrase become one span (with the text between them).
    QList<std::pair<qsizetype, qsizetype>> spans;
    for (qsizetype t = 0; t < tokens.size(); ++t) {
        if (!marked[size_t(t)])
            continue;
        const qsizetype start = tokens[t].start;
        qsizetype end = tokens[t].start + tokens[t].length;
        // Joins marked words with at most one character between them, whichever groups they came
        // from: "lord’s" becomes one span, but "faith, hope" stays two because a comma and a space
        // lie between.
        while (t + 1 < tokens.size() && marked[size_t(t + 1)] && tokens[t + 1].start - end <= 1) {
            ++t;
            end = tokens[t].start + tokens[t].length;
        }
        spans.append({ start, end - start });
    }
    return spans;
}

qsizetype BibleSearchIndex::memoryBytes() const
{
    // Counts capacity, not size, so room reserved but unused is included.
    qsizetype bytes = qsizetype((m_postingStart.capacity() + m_postings.capacity() + m_tokenStart.capacity()
                                    + m_tokens.capacity())
            * sizeof(quint32)
        + m_locations.capacity() * sizeof(VerseLocation));
    // Each word: its list slot and its own string block (header, UTF-16 data, terminator).
    bytes += m_words.capacity() * qsizetype(sizeof(QString));
    for (const QString& word : m_words)
        bytes += 16 + (word.capacity() + 1) * 2;
    return bytes;
}
