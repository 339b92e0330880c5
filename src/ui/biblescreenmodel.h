#pragma once

#include "i18n/applanguage.h"
#include "scripture/biblesearch.h"
#include "scripture/scripturestore.h"

#include <QAbstractListModel>
#include <QFutureWatcher>
#include <QHash>
#include <QPointer>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include <memory>

// The Bible screen's results: one row per verse found, in canonical order, at most
// BibleScreenModel::kShownResults.
class BibleSearchResults : public QAbstractListModel {
    Q_OBJECT
    QML_ANONYMOUS
    Q_PROPERTY(int count READ count NOTIFY countChanged)

public:
    enum Role {
        ReferenceRole = Qt::UserRole + 1,
        // The verse as rich text, the matched words marked.
        MarkedTextRole,
        // What a screen reader reads: the reference, then the verse.
        AccessibleTextRole,
        // The localized section label ("Old Testament", "New Testament").
        TestamentRole,
        BookRole,
        ChapterRole,
        VerseRole,
    };

    struct Row {
        QString reference;
        QString markedText;
        QString plainText;
        QString testament;
        BiblePassage passage;
    };

    using QAbstractListModel::QAbstractListModel;

    int count() const { return int(m_rows.size()); }
    const QList<Row>& rows() const { return m_rows; }
    void setRows(QList<Row> rows);

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

Q_SIGNALS:
    void countChanged();

private:
    QList<Row> m_rows;
};

// The state of the Bible screen: a chapter open in the reader, with the passage it was opened for
// marked, and the search over the Bible of the interface language (the Reina-Valera 1909 for
// Spanish, the King James Version for every other language).
//
// Each Bible's search index is built once, on the first search, on a worker thread; the query
// typed meanwhile runs as soon as it is ready. Main thread only otherwise.
class BibleScreenModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(ScriptureStore* store READ store WRITE setStore NOTIFY storeChanged)
    // The interface language's raw value ("english" … "turkish"): the search's Bible and labels.
    Q_PROPERTY(QString language READ language WRITE setLanguage NOTIFY languageChanged)

    // The reader.
    Q_PROPERTY(bool hasChapter READ hasChapter NOTIFY chapterChanged)
    // "John 3", "Juan 3": the book's name in the Bible's language and the chapter.
    Q_PROPERTY(QString title READ title NOTIFY chapterChanged)
    Q_PROPERTY(QString translation READ translation NOTIFY chapterChanged)
    // {number, text, html (the text escaped for rich text), marked, accessibleName} for each verse of the chapter.
    Q_PROPERTY(QVariantList verses READ verses NOTIFY chapterChanged)
    // The index in `verses` of the first marked verse, -1 when none is.
    Q_PROPERTY(int firstMarkedIndex READ firstMarkedIndex NOTIFY chapterChanged)
    Q_PROPERTY(bool hasPrevious READ hasPrevious NOTIFY chapterChanged)
    Q_PROPERTY(bool hasNext READ hasNext NOTIFY chapterChanged)

    // The search.
    Q_PROPERTY(QString query READ query WRITE setQuery NOTIFY queryChanged)
    Q_PROPERTY(BibleSearchResults* results READ results CONSTANT)
    // Verses found in all; the list shows the first kShownResults of them.
    Q_PROPERTY(int totalCount READ totalCount NOTIFY resultsChanged)
    Q_PROPERTY(int moreCount READ moreCount NOTIFY resultsChanged)
    // The index of the Bible searched is being built: the results follow.
    Q_PROPERTY(bool indexing READ indexing NOTIFY indexingChanged)
    // The localized labels.
    Q_PROPERTY(QString searchPlaceholder READ searchPlaceholder NOTIFY languageChanged)
    Q_PROPERTY(QString noResultsText READ noResultsText NOTIFY languageChanged)
    Q_PROPERTY(QString indexingText READ indexingText NOTIFY languageChanged)
    Q_PROPERTY(QString moreText READ moreText NOTIFY resultsChanged)
    // What a screen reader announces for the results ("12 verses found"); English, as the
    // other accessibility names.
    Q_PROPERTY(QString resultsAnnouncement READ resultsAnnouncement NOTIFY resultsChanged)

public:
    static constexpr int kShownResults = 200;

    explicit BibleScreenModel(QObject* parent = nullptr);
    ~BibleScreenModel() override;

    // The Bible searched for `language`: Spanish has its own, every other language the English.
    static AppLanguage bibleLanguage(AppLanguage language);
    // Books 0…38 are the Old Testament.
    static bool isOldTestament(int book) { return book < 39; }
    // The section labels in `language`.
    static QString testamentLabel(AppLanguage language, bool oldTestament);

    ScriptureStore* store() const { return m_store; }
    void setStore(ScriptureStore* store);
    QString language() const { return m_language.rawValue(); }
    void setLanguage(const QString& rawValue);

    bool hasChapter() const { return m_chapter > 0; }
    QString title() const;
    QString translation() const;
    QVariantList verses() const;
    int firstMarkedIndex() const;
    bool hasPrevious() const;
    bool hasNext() const;
    BiblePassage passage() const { return m_passage; }
    int currentBook() const { return m_book; }
    int currentChapter() const { return m_chapter; }

    // Opens the chapter of a verse card's reference in the Bible with that translation label,
    // the passage marked. False (nothing changes) when the reference names nothing there.
    Q_INVOKABLE bool openReference(const QString& reference, const QString& translation);
    // Opens `passage` in the Bible of the search's language.
    bool openPassage(const BiblePassage& passage);
    Q_INVOKABLE bool openVerse(int book, int chapter, int verse);
    // The previous or next chapter, from the last of one book to the first of the next.
    Q_INVOKABLE void previousChapter();
    Q_INVOKABLE void nextChapter();

    QString query() const { return m_query; }
    void setQuery(const QString& query);
    BibleSearchResults* results() { return &m_results; }
    int totalCount() const { return m_totalCount; }
    int moreCount() const { return std::max(0, m_totalCount - kShownResults); }
    bool indexing() const { return m_indexing; }
    QString searchPlaceholder() const;
    QString noResultsText() const;
    QString indexingText() const;
    QString moreText() const;
    QString resultsAnnouncement() const;
    // Return in the search field: a typed reference, or else the first result, opens in the
    // reader. False when there is nothing to open.
    Q_INVOKABLE bool openFirstResult();
    Q_INVOKABLE bool openResult(int row);

    // For tests: the index of `language`'s Bible, built synchronously when missing.
    const BibleSearchIndex* indexFor(AppLanguage language);

Q_SIGNALS:
    void storeChanged();
    void languageChanged();
    void chapterChanged();
    void queryChanged();
    void resultsChanged();
    void indexingChanged();

private:
    const ScriptureStore::Bible* bible(AppLanguage language) const;
    void setChapter(AppLanguage language, int book, int chapter);
    void runSearch();
    void startIndexing(AppLanguage language);
    void updateIndexing();

    QPointer<ScriptureStore> m_store;
    AppLanguage m_language = AppLanguage::english;

    // The chapter shown: the Bible's language, book (0-based) and chapter (1-based; 0 = none).
    AppLanguage m_chapterLanguage = AppLanguage::english;
    int m_book = -1;
    int m_chapter = 0;
    BiblePassage m_passage;

    QString m_query;
    BibleSearchResults m_results;
    int m_totalCount = 0;
    bool m_indexing = false;
    QHash<AppLanguage, std::shared_ptr<const BibleSearchIndex>> m_indexes;
    QPointer<QFutureWatcher<std::shared_ptr<const BibleSearchIndex>>> m_indexWatcher;
};
