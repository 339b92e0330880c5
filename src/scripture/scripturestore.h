#pragma once

#include "i18n/applanguage.h"
#include "scripture/verifiedverse.h"

#include <QHash>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>

#include <optional>

// The Bible texts shipped with the app, and the verification of the verse references in a
// reply against them. Two texts are shipped: the King James Version for English ("KJV") and
// the Reina-Valera 1909 for Spanish ("RV1909"); the other languages find no Bible. Each
// language has its own book names (bookNames()), accepted beside the English ones.
//
// Loading is lazy: nothing is read until the first verification, which reads and decodes the
// whole file synchronously, once. A failed load is silent and never retried; verification then
// returns nothing for the rest of the run.
//
// Main thread only: no locks, no background work.
class ScriptureStore : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool loaded READ loaded NOTIFY loadedChanged)
    Q_PROPERTY(QList<AppLanguage> bibleLanguages READ bibleLanguages NOTIFY biblesChanged)

public:
    // One decoded element of a resource file: {"a": label, "c": [[verse, …], …]}. The label is
    // required by the format but not used.
    struct RawBook {
        QString a;
        QList<QStringList> c;
    };

    // A book name resolved from the words before a reference.
    struct ResolvedBook {
        int index = -1;
        // The words as written in the reply (letter case kept), joined by single spaces.
        QString name;
        // The book's own word (after a number such as "1", "1ª" or "Primera de") begins with a
        // capital letter, as a name or an abbreviation is written ("Juan", "Jn"; not "dan").
        bool capitalised = false;
    };

    // One translation in memory. Value type.
    struct Bible {
        // Short label carried into every verified verse ("KJV", "RV1909").
        QString translation;
        // books[i][n − 1][v − 1] is verse v of chapter n of book i. May hold any number of
        // books, chapters or verses; every lookup checks the bounds.
        QList<QList<QStringList>> books;
        // normalizedBookKey(name) → book index, for every accepted name of the alias table.
        QHash<QString, int> nameToIndex;
        // How references are read. English: ASCII book names and ":" only, exactly as the
        // look-up has always worked. Any other language (`localNames`): names in any script,
        // words also split at apostrophes, a numbered book's digit optionally followed by "."
        // ("1. Korinther"), the language's verse separators, and accents optional through
        // `foldedNameToIndex` (foldedBookKey(name) → index), tried after `nameToIndex`.
        bool localNames = false;
        QString verseSeparators = QStringLiteral(":");
        QHash<QString, int> foldedNameToIndex;
        // The language whose numerals and ordinal words name numbered books ("First John",
        // "Primera de Juan", "1ª Juan", "III Juan", "1er Jean", "Zweiter Korinther").
        AppLanguage language = AppLanguage::english;
        // Numbered books by number and name: the number's digit followed by foldedBookKey() of
        // the name without its number ("1john" → 1 John, "3mose" → Leviticus), and by the digit,
        // "=" and the name's normalizedBookKey() ("2=jo"), for every name of the alias table that
        // begins with a number.
        QHash<QString, int> numberedNameToIndex;
        // foldedBookKey() of those names without their number ("john", "corinthians").
        QSet<QString> numberedBaseNames;

        // Verses `startVerse`…`endVerse` of a chapter, joined by one space; a single verse
        // when `endVerse` is absent or lower than `startVerse`. A range running past the
        // chapter's end is cut at its last verse. Nothing when the book, chapter or start
        // verse is outside the text (numbers are 1-based).
        std::optional<QString> passageText(
            int bookIndex, int chapter, int startVerse, std::optional<int> endVerse = std::nullopt) const;

        // A passage that may run across chapters: from `startVerse` of `chapter` to `endVerse`
        // of `endChapter`, every verse between joined by one space. An end chapter past the
        // book's last is cut at the book's last verse, an end verse past its chapter's end at
        // that chapter's last verse; an end before the start gives the start verse alone.
        // Nothing when the book, chapter or start verse is outside the text.
        std::optional<QString> passageText(int bookIndex, int chapter, int startVerse, int endChapter, int endVerse) const;

        // The book a whole name names in this Bible's language: any accepted name or
        // abbreviation (letter case and, outside English, accents optional), and a numbered book
        // written with its number in any of the language's forms ("1 John", "1John", "I John",
        // "First John", "1st John"; "1. Johannes"; "1ª Juan", "Primera de Juan", "III Juan").
        // Nothing for anything else, including a number before a book that has no such
        // numbered book ("III Corinthians", "Primera de Génesis").
        std::optional<ResolvedBook> bookNamed(QStringView name) const;

        // The book named by the last one to four words of `prefix`, the text just before a
        // chapter:verse reference; the longest tail that names a book wins. A tail that is a
        // number before a book without such a numbered book ends the search with no book: the
        // shorter tail, the unnumbered book, is not what the reply cited.
        std::optional<ResolvedBook> resolveBook(QStringView prefix) const;

        // The passages cited in `text`, in order, at most four (see
        // ScriptureStore::verifiedVerses).
        QList<VerifiedVerse> verifiedVerses(QStringView text) const;

    private:
        enum class NameLookup { notAName, book, refused };
        // bookNamed() with the reason for no book: `refused` for a number before a book name
        // that has no such numbered book.
        NameLookup lookUpName(QStringView name, ResolvedBook& book) const;
        // The words of a prefix that may name a book, as candidate names, longest first.
        QStringList candidateNames(QStringView prefix) const;
    };

    // `bundle` is the folder the resources are read from: mainBundle() in the app, a fixture
    // folder in tests. Nothing is read here.
    explicit ScriptureStore(QString bundle, QObject* parent = nullptr);

    // The app's own resources (a Qt resource folder compiled into this library).
    static QString mainBundle();

    // The 66-row English book-name table: row i lists every accepted name of book i, the main
    // name first. Built once, on first use.
    static const QList<QStringList>& englishBookNames();
    // The same table in `language`: full names and common abbreviations in that language's
    // spelling. English gives englishBookNames().
    static const QList<QStringList>& bookNames(AppLanguage language);
    // The characters written between chapter and verse in `language`: ":" everywhere, and
    // "," and "." where that language's Bibles use them ("Johannes 3,16", "Jean 3.16").
    static QString verseSeparators(AppLanguage language);

    // normalizedBookKey() with accents and other combining marks removed, dotless ı read as i,
    // apostrophes removed, white space made single spaces and the space after a numbered
    // book's digit removed: "1 Coríntios", "1Corintios" and "1 CORINTIOS" give one key.
    static QString foldedBookKey(QStringView name);

    // Lower-cased, "." removed, each pair of spaces made one (one pass), horizontal white
    // space (tab, Unicode space separators) trimmed at both ends; line breaks are kept.
    static QString normalizedBookKey(QStringView name);

    // The book `name` names in `language` (Bible::bookNamed on that language's names, with
    // or without a shipped text): the look-up the verse verification uses, for any caller
    // that has a book name on its own.
    static std::optional<ResolvedBook> bookNamed(QStringView name, AppLanguage language);

    QString bundle() const { return m_bundle; }
    bool loaded() const { return m_loaded; }
    const QHash<AppLanguage, Bible>& bibles() const { return m_bibles; }
    QList<AppLanguage> bibleLanguages() const { return m_bibles.keys(); }

    // Loads the shipped translations on the first call; later calls return at once.
    void loadIfNeeded();

    // Reads `<bundle>/<resource>.json` and decodes it whole. Nothing when the file is
    // missing or unreadable, is not valid JSON, or is not an array of books each with a
    // string "a" and a "c" of arrays of strings: no partial Bible is ever returned.
    std::optional<Bible> loadBible(
        const QString& resource, const QString& translation, const QList<QStringList>& aliases) const;
    // The same for the Bible of `language`: the aliases are the English names and then the
    // language's own (a name in both tables maps to the language's book), with the language's
    // way of reading references. English gives exactly the form above with englishBookNames().
    std::optional<Bible> loadBible(const QString& resource, const QString& translation, AppLanguage language) const;

    // The passages cited in `text`, in order of appearance, at most four, each found in the
    // Bible of `language`: a verse, a range in one chapter or a passage across chapters
    // ("Isaiah 52:13–53:12"), each passage once however it was written (the first spelling
    // shown). Never fails: references that cannot be verified are left out.
    Q_INVOKABLE QList<VerifiedVerse> verifiedVerses(const QString& text, AppLanguage language);

Q_SIGNALS:
    void loadedChanged();
    void biblesChanged();

private:
    QHash<AppLanguage, Bible> m_bibles;
    bool m_loaded = false;
    QString m_bundle;
};
