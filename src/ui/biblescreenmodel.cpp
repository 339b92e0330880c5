/*
 * Drives a Bible reading and search screen: one open chapter with a cited passage marked in it,
 * and a result list for the current query. A change of query, language or store leads to
 * runSearch, which resolves the query as a reference or else looks its words up in a per-language
 * index. A missing index is built on a worker thread, and its completion runs the search again.
 * Opening a result or reference sets the marked passage first and then the chapter, whose signal
 * tells the view to read both. Books are numbered from 0, chapters and verses from 1.
 */
#include "biblescreenmodel.h"

#include <QColor>
#include <QtConcurrent/QtConcurrentRun>

#include <array>

using namespace Qt::StringLiterals;

namespace {

// One label per language, in the enumeration's order.
using LabelRow = std::array<const char16_t*, 7>;

QString label(const LabelRow& row, AppLanguage language)
{
    const auto index = size_t(language.value());
    // A language beyond the row's seven entries falls back to the first, English.
    return QString::fromUtf16(row[index < row.size() ? index : 0]);
}

constexpr LabelRow kPlaceholder { u"Search the Bible", u"Buscar en la Biblia", u"Pesquisar na Bíblia",
    u"Rechercher dans la Bible", u"Cerca nella Bibbia", u"In der Bibel suchen", u"Kutsal Kitap’ta ara" };
constexpr LabelRow kOldTestament { u"Old Testament", u"Antiguo Testamento", u"Antigo Testamento",
    u"Ancien Testament", u"Antico Testamento", u"Altes Testament", u"Eski Ahit" };
constexpr LabelRow kNewTestament { u"New Testament", u"Nuevo Testamento", u"Novo Testamento",
    u"Nouveau Testament", u"Nuovo Testamento", u"Neues Testament", u"Yeni Ahit" };
constexpr LabelRow kNoResults { u"No verses found", u"No se encontraron versículos",
    u"Nenhum versículo encontrado", u"Aucun verset trouvé", u"Nessun versetto trovato", u"Keine Verse gefunden",
    u"Ayet bulunamadı" };
constexpr LabelRow kIndexing { u"Preparing the search…", u"Preparando la búsqueda…", u"Preparando a pesquisa…",
    u"Préparation de la recherche…", u"Preparazione della ricerca…", u"Suche wird vorbereitet…",
    u"Arama hazırlanıyor…" };
constexpr LabelRow kMore { u"and %1 more", u"y %1 más", u"e mais %1", u"et %1 de plus", u"e altri %1",
    u"und %1 weitere", u"ve %1 tane daha" };

// The marked words' background: the palette's gold at 22 % over the window's white, opaque
// (Qt's rich text takes no alpha).
QString markStyle()
{
    // Blends each channel with white as 1 - a + a * c: red becomes 0.78 + 0.22 * 0.79, about 0.95,
    // green about 0.92 and blue about 0.84.
    const double a = 0.22;
    const QColor color = QColor::fromRgbF(float(1 - a + a * 0.79), float(1 - a + a * 0.63), float(1 - a + a * 0.29));
    return u"<span style=\"font-weight:600; background-color:%1\">"_s.arg(color.name());
}

// The spans are (start, length) offsets into the plain text and must be ascending and free of
// overlaps, because each piece is cut from where the last one ended. Pieces are escaped
// separately: escaping the whole text first would shift the offsets. "a < b" with span (4, 1)
// gives "a &lt; " followed by the marked "b".
QString markedHtml(const QString& text, const QList<std::pair<qsizetype, qsizetype>>& spans)
{
    static const QString open = markStyle();
    QString html;
    qsizetype at = 0;
    for (const auto& [start, length] : spans) {
        html += text.mid(at, start - at).toHtmlEscaped();
        html += open + text.mid(start, length).toHtmlEscaped() + u"</span>"_s;
        at = start + length;
    }
    html += text.mid(at).toHtmlEscaped();
    return html;
}

// A book can have several names; the first is the one displayed. An unknown book gives an empty
// string.
QString bookName(AppLanguage language, int book)
{
    const QList<QStringList>& names = ScriptureStore::bookNames(language);
    return book >= 0 && book < names.size() ? names[book].value(0) : QString();
}

} // namespace

void BibleSearchResults::setRows(QList<Row> rows)
{
    // Compared before the move, since the old size is lost afterwards. The signal waits until the
    // reset is over, when the new count can be read.
    const bool countChanges = rows.size() != m_rows.size();
    beginResetModel();
    m_rows = std::move(rows);
    endResetModel();
    if (countChanges)
        Q_EMIT countChanged();
}

int BibleSearchResults::rowCount(const QModelIndex& parent) const
{
    // A flat list: rows have no children, so a valid parent has none to report.
    return parent.isValid() ? 0 : int(m_rows.size());
}

QVariant BibleSearchResults::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || index.row() >= m_rows.size())
        return {};
    const Row& row = m_rows[index.row()];
    switch (role) {
    case ReferenceRole:
        return row.reference;
    case MarkedTextRole:
        return row.markedText;
    case AccessibleTextRole:
        return row.reference + u": "_s + row.plainText;
    case TestamentRole:
        return row.testament;
    case BookRole:
        return row.passage.book;
    case ChapterRole:
        return row.passage.chapter;
    case VerseRole:
        return row.passage.verse;
    default:
        return {};
    }
}

QHash<int, QByteArray> BibleSearchResults::roleNames() const
{
    return {
        { ReferenceRole, "reference" },
        { MarkedTextRole, "markedText" },
        { AccessibleTextRole, "accessibleText" },
        { TestamentRole, "testament" },
        { BookRole, "book" },
        { ChapterRole, "chapter" },
        { VerseRole, "verse" },
    };
}

BibleScreenModel::BibleScreenModel(QObject* parent)
    : QObject(parent)
    , m_language(AppLanguage::current())
{
}

BibleScreenModel::~BibleScreenModel() = default;

// Only two texts are searched: Spanish for a Spanish interface, English for all others. A French
// interface therefore shows French labels around English verses.
AppLanguage BibleScreenModel::bibleLanguage(AppLanguage language)
{
    return language == AppLanguage::spanish ? AppLanguage::spanish : AppLanguage::english;
}

QString BibleScreenModel::testamentLabel(AppLanguage language, bool oldTestament)
{
    return label(oldTestament ? kOldTestament : kNewTestament, language);
}

void BibleScreenModel::setStore(ScriptureStore* store)
{
    if (m_store == store)
        return;
    m_store = store;
    // The indexes hold verse locations in the previous store's texts, so they cannot serve the new
    // one.
    m_indexes.clear();
    Q_EMIT storeChanged();
    runSearch();
}

void BibleScreenModel::setLanguage(const QString& rawValue)
{
    // Unknown values are ignored. The open chapter keeps its own language in m_chapterLanguage, so
    // switching the interface redoes the search but leaves the page being read.
    const auto language = AppLanguage::fromRawValue(rawValue);
    if (!language || *language == m_language)
        return;
    m_language = *language;
    Q_EMIT languageChanged();
    runSearch();
}

// Loads the store on first need and gives null when there is no store or no Bible in that
// language. Callers look the pointer up anew for each use instead of keeping it.
const ScriptureStore::Bible* BibleScreenModel::bible(AppLanguage language) const
{
    if (!m_store)
        return nullptr;
    m_store->loadIfNeeded();
    const auto found = m_store->bibles().constFind(language);
    return found == m_store->bibles().constEnd() ? nullptr : &found.value();
}

QString BibleScreenModel::title() const
{
    if (!hasChapter())
        return {};
    // Named in the open chapter's language, which can differ from the interface language after
    // openReference.
    return bookName(m_chapterLanguage, m_book) + u' ' + QString::number(m_chapter);
}

QString BibleScreenModel::translation() const
{
    const ScriptureStore::Bible* shown = hasChapter() ? bible(m_chapterLanguage) : nullptr;
    return shown ? shown->translation : QString();
}

QVariantList BibleScreenModel::verses() const
{
    QVariantList list;
    const ScriptureStore::Bible* shown = hasChapter() ? bible(m_chapterLanguage) : nullptr;
    if (!shown)
        return list;
    const QStringList& texts = shown->books[m_book][m_chapter - 1];
    list.reserve(texts.size());
    for (qsizetype i = 0; i < texts.size(); ++i) {
        const int number = int(i + 1);
        // The book is compared here because contains() is given only chapter and verse; without it
        // the same numbers in another book would be marked.
        const bool marked = m_passage.book == m_book && m_passage.contains(m_chapter, number);
        // Both placeholders of the accessible name are filled by a single arg() call, so a percent
        // sequence inside the verse text is not taken for a placeholder.
        list.append(QVariantMap {
            { u"number"_s, number },
            { u"text"_s, texts[i] },
            { u"html"_s, texts[i].toHtmlEscaped() },
            { u"marked"_s, marked },
            { u"accessibleName"_s,
                (marked ? u"Verse %1, cited: %2"_s : u"Verse %1: %2"_s).arg(QString::number(number), texts[i]) },
        });
    }
    return list;
}

// Gives a list index, not a verse number: if verse 16 is the first one marked, the result is 15.
// It is -1 when the open chapter has no marked verse.
int BibleScreenModel::firstMarkedIndex() const
{
    const ScriptureStore::Bible* shown = hasChapter() ? bible(m_chapterLanguage) : nullptr;
    if (!shown || m_passage.book != m_book)
        return -1;
    const qsizetype count = shown->books[m_book][m_chapter - 1].size();
    for (int v = 1; v <= count; ++v) {
        if (m_passage.contains(m_chapter, v))
            return v - 1;
    }
    return -1;
}

// Follows the same walk as previousChapter(), skipping books without chapters; the two must stay
// in step, or a button would be enabled with nowhere to go.
bool BibleScreenModel::hasPrevious() const
{
    const ScriptureStore::Bible* shown = hasChapter() ? bible(m_chapterLanguage) : nullptr;
    if (!shown)
        return false;
    if (m_chapter > 1)
        return true;
    for (int b = m_book - 1; b >= 0; --b) {
        if (!shown->books[b].isEmpty())
            return true;
    }
    return false;
}

// The counterpart of nextChapter(), with the same rule of skipping empty books.
bool BibleScreenModel::hasNext() const
{
    const ScriptureStore::Bible* shown = hasChapter() ? bible(m_chapterLanguage) : nullptr;
    if (!shown)
        return false;
    if (m_chapter < shown->books[m_book].size())
        return true;
    for (qsizetype b = m_book + 1; b < shown->books.size(); ++b) {
        if (!shown->books[b].isEmpty())
            return true;
    }
    return false;
}

// Checks nothing: callers pass a chapter that exists in that language's Bible. The signal is sent
// even for the same chapter, because the marked passage may have changed, and so m_passage must be
// assigned before this call.
void BibleScreenModel::setChapter(AppLanguage language, int book, int chapter)
{
    m_chapterLanguage = language;
    m_book = book;
    m_chapter = chapter;
    Q_EMIT chapterChanged();
}

bool BibleScreenModel::openReference(const QString& reference, const QString& translation)
{
    if (!m_store)
        return false;
    m_store->loadIfNeeded();
    for (auto it = m_store->bibles().constBegin(); it != m_store->bibles().constEnd(); ++it) {
        // The translation's name picks the Bible, whatever the interface language. The first match
        // decides: if the reference cannot be found there, no other Bible is tried and the open
        // chapter stays.
        if (it.value().translation != translation)
            continue;
        const std::optional<BiblePassage> passage = parseBiblePassage(it.value(), reference);
        if (!passage || passage->book >= it.value().books.size()
            || passage->chapter > it.value().books[passage->book].size())
            return false;
        m_passage = *passage;
        setChapter(it.key(), passage->book, passage->chapter);
        return true;
    }
    return false;
}

bool BibleScreenModel::openPassage(const BiblePassage& passage)
{
    const AppLanguage language = bibleLanguage(m_language);
    const ScriptureStore::Bible* shown = bible(language);
    // Book and chapter are checked before any member changes, so a refused passage leaves the
    // screen as it was. The verses are not checked; they only affect the marking.
    if (!shown || passage.book < 0 || passage.book >= shown->books.size() || passage.chapter < 1
        || passage.chapter > shown->books[passage.book].size())
        return false;
    m_passage = passage;
    setChapter(language, passage.book, passage.chapter);
    return true;
}

bool BibleScreenModel::openVerse(int book, int chapter, int verse)
{
    // Start and end are the same verse, so just this one is marked.
    return openPassage(BiblePassage { book, chapter, verse, chapter, verse });
}

void BibleScreenModel::previousChapter()
{
    const ScriptureStore::Bible* shown = hasChapter() ? bible(m_chapterLanguage) : nullptr;
    if (!shown)
        return;
    if (m_chapter > 1)
        return setChapter(m_chapterLanguage, m_book, m_chapter - 1);
    // Stepping back over a book's start lands on the last chapter of the nearest earlier book that
    // has any, its size being that chapter's number. At the very beginning nothing happens.
    // m_passage is kept, so the marks return with the cited chapter.
    for (int b = m_book - 1; b >= 0; --b) {
        if (!shown->books[b].isEmpty())
            return setChapter(m_chapterLanguage, b, int(shown->books[b].size()));
    }
}

void BibleScreenModel::nextChapter()
{
    const ScriptureStore::Bible* shown = hasChapter() ? bible(m_chapterLanguage) : nullptr;
    if (!shown)
        return;
    if (m_chapter < shown->books[m_book].size())
        return setChapter(m_chapterLanguage, m_book, m_chapter + 1);
    // Past the last chapter, reading goes on at chapter 1 of the next book that has chapters;
    // after the final one nothing happens.
    for (int b = m_book + 1; b < shown->books.size(); ++b) {
        if (!shown->books[b].isEmpty())
            return setChapter(m_chapterLanguage, b, 1);
    }
}

void BibleScreenModel::setQuery(const QString& query)
{
    if (query == m_query)
        return;
    m_query = query;
    Q_EMIT queryChanged();
    runSearch();
}

void BibleScreenModel::runSearch()
{
    QList<BibleSearchResults::Row> rows;
    int total = 0;
    const AppLanguage language = bibleLanguage(m_language);
    const ScriptureStore::Bible* searched = m_query.trimmed().isEmpty() ? nullptr : bible(language);
    // Every way out of the search passes through here, so a blank query or a missing Bible clears
    // the old rows. resultsChanged comes last, when rows, total and the indexing flag all belong
    // to the same search.
    auto finish = [&] {
        m_results.setRows(std::move(rows));
        m_totalCount = total;
        updateIndexing();
        Q_EMIT resultsChanged();
    };
    if (!searched)
        return finish();

    // A reference opens its passage: the one result.
    if (const std::optional<BiblePassage> passage = parseBiblePassage(*searched, m_query)) {
        // Verse 0 stands for a whole chapter; its first verse then supplies the text shown.
        const int verse = std::max(passage->verse, 1);
        // A reference to a chapter or verse this Bible lacks is not an error: the query goes on to
        // the word search below.
        if (passage->book < searched->books.size() && passage->chapter <= searched->books[passage->book].size()
            && verse <= searched->books[passage->book][passage->chapter - 1].size()) {
            // Chapter 3, verses 16 to 18 reads "3:16-18"; a passage from 5:3 to 6:2 reads
            // "5:3-6:2"; a single verse or whole chapter gets no range.
            QString reference = bookName(language, passage->book) + u' ' + QString::number(passage->chapter);
            if (passage->verse > 0) {
                reference += u':' + QString::number(passage->verse);
                if (passage->endChapter != passage->chapter)
                    reference += u'-' + QString::number(passage->endChapter) + u':' + QString::number(passage->endVerse);
                else if (passage->endVerse > passage->verse)
                    reference += u'-' + QString::number(passage->endVerse);
            }
            // The row shows only the starting verse but carries the whole passage, so opening it
            // marks the full range.
            const QString text = searched->books[passage->book][passage->chapter - 1][verse - 1];
            rows.append(BibleSearchResults::Row { reference, text.toHtmlEscaped(), text,
                testamentLabel(m_language, isOldTestament(passage->book)), *passage });
            total = 1;
            return finish();
        }
    }

    const auto index = m_indexes.value(language);
    if (!index) {
        // Started before finish(), so that updateIndexing() already sees the running build. The
        // rows stay empty until the completed build repeats the search.
        startIndexing(language);
        return finish();
    }
    const BibleSearchIndex::Query parsed = BibleSearchIndex::parseQuery(m_query);
    const std::vector<quint32> found = index->search(parsed);
    // The total covers every match, while the rows stop at kShownResults; moreText() and the
    // announcement rely on that difference.
    total = int(found.size());
    rows.reserve(std::min<qsizetype>(qsizetype(found.size()), kShownResults));
    for (size_t i = 0; i < found.size() && i < size_t(kShownResults); ++i) {
        const BibleSearchIndex::VerseLocation at = index->location(found[i]);
        // The location's chapter and verse count from 1 and the lists from 0; the book is already
        // a list index.
        const QString& text = searched->books[at.book][at.chapter - 1][at.verse - 1];
        rows.append(BibleSearchResults::Row { bookName(language, at.book) + u' ' + QString::number(at.chapter) + u':'
                + QString::number(at.verse),
            markedHtml(text, BibleSearchIndex::matchedSpans(text, parsed)), text,
            testamentLabel(m_language, isOldTestament(at.book)),
            BiblePassage { at.book, at.chapter, at.verse, at.chapter, at.verse } });
    }
    finish();
}

void BibleScreenModel::startIndexing(AppLanguage language)
{
    // One build at a time: a call made during a build does nothing.
    if (m_indexWatcher)
        return;
    const ScriptureStore::Bible* source = bible(language);
    if (!source)
        return;
    using Result = std::shared_ptr<const BibleSearchIndex>;
    // As a child of the model the watcher dies with it, so a build that outlasts the model never
    // calls the handler.
    auto* watcher = new QFutureWatcher<Result>(this);
    m_indexWatcher = watcher;
    // Connected before setFuture(), so that even a build that finishes at once is noticed.
    connect(watcher, &QFutureWatcher<Result>::finished, this, [this, watcher, language] {
        // Stored before runSearch() below, which would otherwise find no index and start the same
        // build again.
        m_indexes.insert(language, watcher->result());
        // Cleared now, not when the deferred delete runs: the search below may need the other
        // language's index (switched while this one was built) and must be free to start it.
        m_indexWatcher.clear();
        watcher->deleteLater();
        runSearch();
    });
    // The worker reads its own copy of the text (the lists are shared, never changed).
    watcher->setFuture(QtConcurrent::run(
        [copy = *source]() -> Result { return std::make_shared<const BibleSearchIndex>(BibleSearchIndex::build(copy)); }));
}

void BibleScreenModel::updateIndexing()
{
    // Waiting for the searched Bible's index only: another language's index still being built
    // (the language was switched meanwhile) holds back nothing shown now.
    const bool indexing = m_indexWatcher && !m_indexes.contains(bibleLanguage(m_language));
    if (indexing == m_indexing)
        return;
    m_indexing = indexing;
    Q_EMIT indexingChanged();
}

// Builds a missing index on the calling thread and blocks until it is ready, unlike
// startIndexing(). The cache owns the result: setStore() or a background build finishing for the
// same language can release it, so the pointer is for immediate use.
const BibleSearchIndex* BibleScreenModel::indexFor(AppLanguage language)
{
    if (!m_indexes.contains(language)) {
        const ScriptureStore::Bible* source = bible(language);
        if (!source)
            return nullptr;
        m_indexes.insert(language, std::make_shared<const BibleSearchIndex>(BibleSearchIndex::build(*source)));
    }
    return m_indexes.value(language).get();
}

bool BibleScreenModel::openResult(int row)
{
    if (row < 0 || row >= m_results.count())
        return false;
    return openPassage(m_results.rows()[row].passage);
}

bool BibleScreenModel::openFirstResult()
{
    // An empty list is covered by the range check in openResult(), which then returns false.
    return openResult(0);
}

QString BibleScreenModel::searchPlaceholder() const
{
    return label(kPlaceholder, m_language);
}

QString BibleScreenModel::noResultsText() const
{
    return label(kNoResults, m_language);
}

QString BibleScreenModel::indexingText() const
{
    return label(kIndexing, m_language);
}

QString BibleScreenModel::moreText() const
{
    // Empty when every match is listed, so no line about further results appears.
    return moreCount() > 0 ? label(kMore, m_language).arg(moreCount()) : QString();
}

QString BibleScreenModel::resultsAnnouncement() const
{
    // Silent while the index is being prepared: the total is 0 then, and would be announced as a
    // search that found nothing.
    if (m_query.trimmed().isEmpty() || m_indexing)
        return {};
    if (m_totalCount == 0)
        return u"No verses found"_s;
    if (m_totalCount == 1)
        return u"1 verse found"_s;
    if (moreCount() > 0)
        return u"%1 verses found, the first %2 listed"_s.arg(m_totalCount).arg(kShownResults);
    return u"%1 verses found"_s.arg(m_totalCount);
}
