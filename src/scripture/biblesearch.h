#pragma once

#include "i18n/applanguage.h"
#include "scripture/scripturestore.h"

#include <QList>
#include <QString>
#include <QStringList>
#include <QStringView>

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

// A passage of one Bible: a first verse and, for a range, a last one, possibly in a later chapter
// of the same book. Books are 0-based (canonical order), chapters and verses 1-based. `verse` 0
// means the whole chapter (then the end is the same chapter).
struct BiblePassage {
    int book = -1;
    int chapter = 0;
    int verse = 0;
    int endChapter = 0;
    int endVerse = 0;

    bool isValid() const { return book >= 0 && chapter >= 1; }
    // Whether verse `v` of `chapterNumber` lies inside the passage (for a whole chapter, every
    // verse of it).
    bool contains(int chapterNumber, int v) const;
    bool operator==(const BiblePassage&) const = default;
};

// Reads a reference typed by the user or written on a verse card: a book name, a chapter and
// optionally a verse or a range ("Jn 3:16", "Salmos 23", "Isaiah 52:13–53:12", "John 3:16-18").
// The whole text must be the reference. The book is resolved as the verse cards resolve it, in
// `bible`; a name that the Bible's language does not know is then looked up in the other
// languages' tables (so "Jn 3:16" opens John in the English Bible too). Chapter and verse numbers
// are not checked against the text here.
std::optional<BiblePassage> parseBiblePassage(const ScriptureStore::Bible& bible, QStringView text);

// A word search over one Bible: an inverted index of folded words (lower case, accents and other
// combining marks removed) with, for each verse, its sequence of word ids, so that a phrase is
// checked without reading the text again.
//
// Built once (build() may run on any thread, from a Bible that is not changed meanwhile); then
// read-only, so any number of threads may search it at once.
class BibleSearchIndex {
public:
    struct VerseLocation {
        quint8 book = 0;
        quint16 chapter = 0;
        quint16 verse = 0;
    };

    // One word of a text: where it is (UTF-16 offsets) and its folded form.
    struct Token {
        qsizetype start = 0;
        qsizetype length = 0;
        QString folded;
    };

    // A parsed query: every group must occur in a verse. A group of one word matches that word
    // anywhere; a longer group is a phrase, its words in that order, next to each other.
    struct Query {
        QList<QStringList> groups;
        bool isEmpty() const { return groups.isEmpty(); }
    };

    // Words are runs of letters and digits (with their combining marks); everything else,
    // apostrophes and hyphens included, separates them.
    static QList<Token> tokenize(QStringView text);
    // Case-folded, decomposed, combining marks dropped: "Él", "el" and "EL" give "el".
    static QString fold(QStringView word);
    // Quoted parts ("…", “…”, «…») are phrases; every other word must occur anywhere. A word
    // that tokenizes into several ("lord’s", "well-pleased") is a phrase of those words.
    static Query parseQuery(QStringView text);

    static BibleSearchIndex build(const ScriptureStore::Bible& bible);

    // The verses holding every group of `query`, in canonical order (as verse ids).
    std::vector<quint32> search(const Query& query) const;

    qsizetype verseCount() const { return qsizetype(m_locations.size()); }
    qsizetype wordCount() const { return qsizetype(m_postingStart.empty() ? 0 : m_postingStart.size() - 1); }
    VerseLocation location(quint32 verseId) const { return m_locations[verseId]; }

    // The spans [start, start + length) of `text` that `query` matches: each word of a one-word
    // group, each whole occurrence of a phrase. Sorted, not overlapping.
    static QList<std::pair<qsizetype, qsizetype>> matchedSpans(QStringView text, const Query& query);

    // Bytes this index holds on the heap (its arrays and the word table), for the benchmark.
    qsizetype memoryBytes() const;

private:
    std::optional<quint32> wordId(const QString& folded) const;

    // The word table, sorted by word: id i is m_words[i].
    QStringList m_words;
    // m_postings[m_postingStart[w] … m_postingStart[w + 1]) are the verses holding word w,
    // ascending.
    std::vector<quint32> m_postingStart;
    std::vector<quint32> m_postings;
    // m_tokens[m_tokenStart[v] … m_tokenStart[v + 1]) are the word ids of verse v, in order.
    std::vector<quint32> m_tokenStart;
    std::vector<quint32> m_tokens;
    std::vector<VerseLocation> m_locations;
};
