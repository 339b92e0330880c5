/*
 * Checks the scripture store from two sides: against the Bible texts shipped in the main bundle,
 * and against small files written into temporary bundles for one test. Tests of the shipped text
 * share one store, which a setup step loads and checks before they run; tests of loading itself
 * build their own store, because they depend on its state before the first load. Lookups take a
 * zero-based book index with one-based chapter and verse numbers, while direct access to the
 * nested lists is zero-based throughout. The Spanish text is also compared with the output of an
 * external program.
 */
#include "scripture/scripturestore.h"
#include "scripturefixtures.h"

#include <QProcess>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTest>

using namespace Qt::StringLiterals;

#ifndef ORISONA_DIATHEKE
// This fallback lets the file compile when the build does not define the macro; only the
// comparison with diatheke uses it.
#define ORISONA_DIATHEKE ""
#endif

using Bible = ScriptureStore::Bible;

// Qt Test finds the private slots through the meta-object and runs them in the order they are
// declared. A slot whose name ends in _data fills the table for the slot of the same name without
// the ending, which then runs once per row. The values streamed into a row must follow the order
// and types of its addColumn calls, and QFETCH must use the same names and types.
class TestScriptureStore : public QObject {
    Q_OBJECT

private:
    // The shipped text, loaded once for the whole test case.
    ScriptureStore m_shipped { ScriptureStore::mainBundle() };
    // Gives the tests the English Bible. The iterator is dereferenced without a check, which
    // relies on initTestCase having found the English entry.
    const Bible& shipped()
    {
        // Repeating this call is cheap: once the store is loaded it does nothing more, as
        // loadsLazilyAndOnce checks.
        m_shipped.loadIfNeeded();
        return *m_shipped.bibles().constFind(AppLanguage::english);
    }

private Q_SLOTS:
    // Qt Test calls this slot by its name before the others. If it fails, the test functions are
    // not run, so a resource that did not load gives one clear message instead of a failure in
    // every lookup.
    void initTestCase()
    {
        m_shipped.loadIfNeeded();
        QVERIFY2(m_shipped.bibles().contains(AppLanguage::english), "the shipped resource did not load");
    }

    // Walks every verse and counts as it goes. The totals catch lost or doubled text, and the
    // checks inside the loop catch remains of the conversion. A failed check returns from the slot
    // at once, so only the first bad verse is reported.
    void shippedTextHasTheWholeBible()
    {
        const Bible& bible = shipped();
        QCOMPARE(bible.translation, QStringLiteral("KJV"));
        QCOMPARE(bible.books.size(), 66);
        qsizetype chapters = 0;
        qsizetype verses = 0;
        for (const auto& book : bible.books) {
            chapters += book.size();
            for (const QStringList& chapter : book) {
                verses += chapter.size();
                for (const QString& verse : chapter) {
                    QVERIFY(!verse.isEmpty());
                    // The verse is passed as the failure message, since the condition alone would
                    // not show which text held the marker.
                    QVERIFY2(!verse.contains(u'<') && !verse.contains(u'¶') && !verse.contains(u'\\'),
                        qPrintable(verse));
                    QCOMPARE(verse.trimmed(), verse);
                }
            }
        }
        QCOMPARE(chapters, 1189);
        QCOMPARE(verses, 31102);
        // Canonical order: the books' chapter counts at both ends and in the middle.
        QCOMPARE(bible.books.first().size(), 50); // Genesis
        QCOMPARE(bible.books[18].size(), 150); // Psalms
        QCOMPARE(bible.books[39].size(), 28); // Matthew
        QCOMPARE(bible.books.last().size(), 22); // Revelation
    }

    // The Reina-Valera 1909 (bible_es_rv1909.json, tools/bible from the SWORD module
    // spaRV1909eb): the KJV's 66 books and 1,189 chapters; the verses the 1909 edition numbers
    // at the start of the next chapter leave twelve chapters shorter (31,084 verses in all).
    void shippedSpanishText()
    {
        m_shipped.loadIfNeeded();
        QVERIFY(m_shipped.bibles().contains(AppLanguage::spanish));
        const Bible& bible = *m_shipped.bibles().constFind(AppLanguage::spanish);
        QCOMPARE(bible.translation, u"RV1909"_s);
        QVERIFY(bible.localNames);
        QCOMPARE(bible.books.size(), 66);
        // The English text is the yardstick for the shape of the Spanish one: chapters must match
        // book by book, while verse counts may differ only in the chapters listed at the end.
        const Bible& english = shipped();
        qsizetype chapters = 0;
        qsizetype verses = 0;
        QStringList shorter;
        // The backslash is escaped twice, once for C++ and once for the regular expression, so the
        // class matches a single backslash. Being static, the pattern is compiled once rather than
        // for each verse.
        static const QRegularExpression markup(u"[<>&\\\\¶0-9]"_s);
        for (qsizetype b = 0; b < bible.books.size(); ++b) {
            // This must come before the inner loop, which uses the same chapter index in both
            // texts. Without equal chapter counts the English lookup could run past its list.
            QCOMPARE(bible.books[b].size(), english.books[b].size());
            chapters += bible.books[b].size();
            for (qsizetype c = 0; c < bible.books[b].size(); ++c) {
                const QStringList& chapter = bible.books[b][c];
                verses += chapter.size();
                // Any difference is recorded, a longer chapter as well as a shorter one, so an
                // unexpected extra verse also breaks the comparison below. An entry such as "3
                // 12:15" means book index 3, chapter 12, with 15 verses.
                if (chapter.size() != english.books[b][c].size())
                    shorter.append(QStringLiteral("%1 %2:%3").arg(b).arg(c + 1).arg(chapter.size()));
                for (const QString& verse : chapter) {
                    QVERIFY(!verse.isEmpty());
                    // No markup, no Strong's numbers (nor any other digit: the text writes numbers out).
                    QVERIFY2(!verse.contains(markup), qPrintable(verse));
                    // Stricter than the trim check on the English text: simplified() also
                    // collapses runs of whitespace inside the verse, so doubled spaces fail here
                    // too.
                    QCOMPARE(verse.simplified(), verse);
                }
            }
        }
        QCOMPARE(chapters, 1189);
        // This is 18 fewer than the KJV's 31,102. The list below accounts for the difference
        // chapter by chapter.
        QCOMPARE(verses, 31084);
        // Book index, chapter and the verse it ends at.
        QCOMPARE(shorter,
            (QStringList { u"3 12:15"_s, u"3 29:39"_s, u"8 23:28"_s, u"9 20:25"_s, u"13 33:24"_s,
                u"17 35:15"_s, u"17 38:38"_s, u"17 40:19"_s, u"27 11:11"_s, u"31 1:16"_s, u"43 19:40"_s,
                u"46 13:13"_s }));
    }

    // Verses of the shipped Spanish text beside diatheke's plain rendering of the same module.
    void spanishMatchesDiatheke_data()
    {
        // The key is what diatheke is asked for, and the three numbers address the same verse in
        // the store. Both must be changed together, or the test compares two different verses.
        QTest::addColumn<QString>("key");
        QTest::addColumn<int>("book");
        QTest::addColumn<int>("chapter");
        QTest::addColumn<int>("verse");
        QTest::newRow("Genesis 1:1") << u"Genesis 1:1"_s << 0 << 1 << 1;
        QTest::newRow("Psalm 23:1, its title kept") << u"Psalms 23:1"_s << 18 << 23 << 1;
        QTest::newRow("Psalm 119:1, its letter kept") << u"Psalms 119:1"_s << 18 << 119 << 1;
        QTest::newRow("Isaiah 53:5") << u"Isaiah 53:5"_s << 22 << 53 << 5;
        // Book index 31 is Jonah. Its first chapter has 16 verses in this text, one fewer than in
        // the KJV, so this row checks the verse right after a shifted chapter boundary.
        QTest::newRow("Jonah 2:1, numbered as in 1909") << u"Jonah 2:1"_s << 31 << 2 << 1;
        QTest::newRow("John 3:16") << u"John 3:16"_s << 42 << 3 << 16;
        QTest::newRow("Acts 19:40, the chapter's last") << u"Acts 19:40"_s << 43 << 19 << 40;
        QTest::newRow("Romans 8:28") << u"Romans 8:28"_s << 44 << 8 << 28;
        QTest::newRow("1 Corinthians 13:4") << u"1 Corinthians 13:4"_s << 45 << 13 << 4;
    }

    // Runs diatheke on one key, cuts the reference off its first output line and compares the rest
    // with the stored verse. It needs both the program and the Spanish module to be installed, and
    // fails rather than skips without them.
    void spanishMatchesDiatheke()
    {
        QFETCH(QString, key);
        QFETCH(int, book);
        QFETCH(int, chapter);
        QFETCH(int, verse);
        const QString diatheke = QStringLiteral(ORISONA_DIATHEKE);
        QVERIFY2(!diatheke.isEmpty(), "diatheke is not installed: run scripts/deps.sh");
        QProcess process;
        // The arguments go to the program as a list with no shell between, so a key with a space
        // in it, such as "1 Corinthians 13:4", arrives as one argument.
        process.start(diatheke, { u"-b"_s, u"spaRV1909eb"_s, u"-f"_s, u"plain"_s, u"-k"_s, key });
        // This is false both when the program could not be started and when it is still running
        // after 30 seconds, so the output is read only from a finished process.
        QVERIFY(process.waitForFinished(30000));
        QCOMPARE(process.exitCode(), 0);
        // "Psalms 23:1: Salmo de David. …", then "(spaRV1909eb)".
        const QString first = QString::fromUtf8(process.readAllStandardOutput()).section(u'\n', 0, 0);
        // The lazy start stops at the first space followed by number, colon, number, colon. For "1
        // Corinthians 13:4: text" the leading 1 is not taken for the chapter, as no colon follows
        // it, and the capture holds just "text".
        const QRegularExpressionMatch match
            = QRegularExpression(u"^.*? \\d+:\\d+: (.*)$"_s).match(first);
        QVERIFY2(match.hasMatch(), qPrintable(first + u" (is sword-text-sparv installed?)"_s));
        m_shipped.loadIfNeeded();
        const Bible& bible = *m_shipped.bibles().constFind(AppLanguage::spanish);
        // Chapter and verse are lowered by one because the lists start at zero. The output is
        // simplified because the stored verses are already in that form, so differences in spacing
        // do not count.
        QCOMPARE(bible.books[book][chapter - 1][verse - 1], match.captured(1).simplified());
    }

    void shippedVersesArePlainText_data()
    {
        // The expected texts are written out in full and compared exactly, so each row pins down
        // one effect of the conversion, down to the punctuation.
        QTest::addColumn<int>("book");
        QTest::addColumn<int>("chapter");
        QTest::addColumn<int>("verse");
        QTest::addColumn<QString>("text");
        QTest::newRow("Genesis 1:1") << 0 << 1 << 1
                                     << u"In the beginning God created the heaven and the earth."_s;
        // Psalm title dropped; italics ("is") kept as plain words.
        QTest::newRow("Psalm 23:1") << 18 << 23 << 1 << u"The LORD is my shepherd; I shall not want."_s;
        QTest::newRow("Psalm 3:1 (titled psalm)")
            << 18 << 3 << 1
            << u"LORD, how are they increased that trouble me! many are they that rise up against me."_s;
        // The acrostic letter heading ("ב BETH.") dropped.
        QTest::newRow("Psalm 119:9")
            << 18 << 119 << 9
            << u"Wherewithal shall a young man cleanse his way? by taking heed thereto "
               "according to thy word."_s;
        // Red letters and the pilcrow gone.
        QTest::newRow("John 3:16")
            << 42 << 3 << 16
            << u"For God so loved the world, that he gave his only begotten Son, that "
               "whosoever believeth in him should not perish, but have everlasting life."_s;
        // The closing subscription of the epistle dropped.
        QTest::newRow("Romans 16:27")
            << 44 << 16 << 27 << u"To God only wise, be glory through Jesus Christ for ever. Amen."_s;
        // A leftover conversion marker before the divine name removed.
        QTest::newRow("Exodus 6:3")
            << 1 << 6 << 3
            << u"And I appeared unto Abraham, unto Isaac, and unto Jacob, by the name of God "
               "Almighty, but by my name JEHOVAH was I not known to them."_s;
        // The expected text has the curly apostrophe; a straight one would fail the comparison.
        QTest::newRow("Psalm 23:3 (typographic apostrophe)")
            << 18 << 23 << 3
            << u"He restoreth my soul: he leadeth me in the paths of righteousness for his name’s sake."_s;
        // Book index 65 with the last verse of the last chapter: an error of one in any of the
        // three numbers would miss it.
        QTest::newRow("Revelation 22:21")
            << 65 << 22 << 21 << u"The grace of our Lord Jesus Christ be with you all. Amen."_s;
    }

    void shippedVersesArePlainText()
    {
        QFETCH(int, book);
        QFETCH(int, chapter);
        QFETCH(int, verse);
        QFETCH(QString, text);
        // No end verse is given, so this also covers the default for a single verse. Wrapping the
        // expected text in an optional makes a missing result fail as a mismatch instead of being
        // dereferenced.
        QCOMPARE(shipped().passageText(book, chapter, verse), std::optional<QString>(text));
    }

    // The rows separate two kinds of bad range. An end that is too low or too high is tolerated
    // and adjusted, while a book, chapter or start verse outside the text gives no result at all.
    void passageText_data()
    {
        QTest::addColumn<int>("book");
        QTest::addColumn<int>("chapter");
        QTest::addColumn<int>("start");
        QTest::addColumn<int>("end"); // 0: no end verse
        QTest::addColumn<QString>("expected"); // null: no result
        // Left null on purpose: the test asks isNull() to tell "no result expected" from an
        // expected text.
        const QString none;
        const QString p1 = u"The LORD is my shepherd; I shall not want."_s;
        const QString p2
            = u"He maketh me to lie down in green pastures: he leadeth me beside the still waters."_s;
        const QString p3
            = u"He restoreth my soul: he leadeth me in the paths of righteousness for his name’s sake."_s;
        const QString p6
            = u"Surely goodness and mercy shall follow me all the days of my life: and I will dwell "
              "in the house of the LORD for ever."_s;
        QTest::newRow("single verse") << 18 << 23 << 1 << 0 << p1;
        QTest::newRow("range") << 18 << 23 << 1 << 3 << p1 + u' ' + p2 + u' ' + p3;
        QTest::newRow("end equal to start") << 18 << 23 << 2 << 2 << p2;
        // Start 3 with end 1 gives verse 3 alone; the two ends are not swapped.
        QTest::newRow("end lower than start") << 18 << 23 << 3 << 1 << p3;
        QTest::newRow("range past the chapter's end is cut") << 18 << 23 << 6 << 99 << p6;
        QTest::newRow("last verse alone") << 18 << 23 << 6 << 0 << p6;
        QTest::newRow("chapter 0") << 18 << 0 << 1 << 0 << none;
        QTest::newRow("verse 0") << 18 << 23 << 0 << 0 << none;
        // The range is not cut to its valid part: -1 to 2 gives nothing, not verses 1 and 2.
        QTest::newRow("negative verse") << 18 << 23 << -1 << 2 << none;
        QTest::newRow("chapter past the book's end") << 18 << 151 << 1 << 0 << none;
        // Psalm 23 has six verses. A start of 7 is refused even with an end verse given, so only
        // the end of a range is cut to the chapter.
        QTest::newRow("verse past the chapter's end") << 18 << 23 << 7 << 9 << none;
        QTest::newRow("book past the end") << 66 << 1 << 1 << 0 << none;
        QTest::newRow("negative book") << -1 << 1 << 1 << 0 << none;
    }

    void passageText()
    {
        QFETCH(int, book);
        QFETCH(int, chapter);
        QFETCH(int, start);
        QFETCH(int, end);
        QFETCH(QString, expected);
        // Zero in the table stands for an absent end verse and becomes nullopt here, so a row
        // cannot pass a real end of 0.
        const std::optional<QString> text
            = shipped().passageText(book, chapter, start, end ? std::optional<int>(end) : std::nullopt);
        if (expected.isNull())
            QCOMPARE(text, std::nullopt);
        else
            QCOMPARE(text, std::optional<QString>(expected));
    }

    void wholeRangeOfAChapter()
    {
        // Psalm 117 has two verses; 1–99 gives both, joined by one space and nothing else.
        const Bible& bible = shipped();
        // Psalm 117 sits at index 116. The expected text is built from the stored verses, so this
        // test depends on how they are joined and not on their wording.
        const QStringList& psalm = bible.books[18][116];
        QCOMPARE(psalm.size(), 2);
        QCOMPARE(bible.passageText(18, 117, 1, 99), std::optional<QString>(psalm[0] + u' ' + psalm[1]));
    }

    // Checks the table of names and the index built from it together, since a lookup works only if
    // the normalized form of a name is a key of the index.
    void bookNameTable()
    {
        const QList<QStringList>& names = ScriptureStore::englishBookNames();
        QCOMPARE(names.size(), 66);
        QCOMPARE(names.first().first(), u"Genesis"_s);
        QCOMPARE(names.last().first(), u"Revelation"_s);
        // Comparing addresses shows that both calls return the same list rather than equal copies.
        QCOMPARE(&names, &ScriptureStore::englishBookNames()); // built once, shared
        // Every accepted name is its own lower-case key and maps to its row.
        const Bible& bible = shipped();
        int keys = 0;
        for (int row = 0; row < names.size(); ++row) {
            for (const QString& name : names[row]) {
                // This holds only for names without dots, doubled spaces or spaces at the ends. A
                // name added to the table in another form fails here.
                QCOMPARE(ScriptureStore::normalizedBookKey(name), name.toLower());
                // The default of -1 keeps a missing name apart from row 0, which the plain default
                // of 0 would confuse with Genesis.
                QCOMPARE(bible.nameToIndex.value(name.toLower(), -1), row);
                ++keys;
            }
        }
        // A name used twice would take one key but be counted twice, so the index would come out
        // smaller than the count.
        QCOMPARE(bible.nameToIndex.size(), keys); // no clash between rows
    }

    void bookAliases_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<int>("index");
        QTest::newRow("Psalm") << u"Psalm"_s << 18;
        QTest::newRow("Psalms") << u"Psalms"_s << 18;
        QTest::newRow("Song of Solomon") << u"Song of Solomon"_s << 21;
        QTest::newRow("Song of Songs") << u"Song of Songs"_s << 21;
        QTest::newRow("Canticles") << u"Canticles"_s << 21;
        QTest::newRow("Acts") << u"Acts"_s << 43;
        QTest::newRow("Acts of the Apostles") << u"Acts of the Apostles"_s << 43;
        QTest::newRow("Revelation") << u"Revelation"_s << 65;
        QTest::newRow("Revelations") << u"Revelations"_s << 65;
        QTest::newRow("Revelation of John") << u"Revelation of John"_s << 65;
        QTest::newRow("capitals") << u"JOHN"_s << 42;
        QTest::newRow("mixed case, numbered") << u"1 jOhN"_s << 61;
        QTest::newRow("3 John") << u"3 John"_s << 63;
        // Dots are dropped wherever they stand, so "1 Sam.uel." becomes "1 samuel" and finds row
        // 8.
        QTest::newRow("dots ignored") << u"1 Sam.uel."_s << 8;
        QTest::newRow("no abbreviations") << u"Gen"_s << -1;
        // Normalizing removes spaces but does not add them, so "1john" is not a key although "1
        // john" is.
        QTest::newRow("digit without space") << u"1John"_s << -1;
        QTest::newRow("unknown") << u"Hezekiah"_s << -1;
    }

    void bookAliases()
    {
        QFETCH(QString, name);
        QFETCH(int, index);
        QCOMPARE(shipped().nameToIndex.value(ScriptureStore::normalizedBookKey(name), -1), index);
    }

    // The rows fix the exact steps: lower-case, drop the dots, replace each pair of spaces by one
    // in a single pass, then trim. The result is narrower than simplified(), which would collapse
    // whole runs of whitespace.
    void normalizedBookKey_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("key");
        QTest::newRow("lower-cased") << u"Song of Solomon"_s << u"song of solomon"_s;
        QTest::newRow("dots removed") << u"St. John."_s << u"st john"_s;
        QTest::newRow("two spaces made one") << u"1  John"_s << u"1 john"_s;
        // The first two spaces become one and the third has no partner, which leaves two. The
        // result is not scanned again.
        QTest::newRow("one pass: three spaces leave two") << u"a   b"_s << u"a  b"_s;
        QTest::newRow("four spaces leave two") << u"a    b"_s << u"a  b"_s;
        // Dropping the dots leaves three spaces, and one pass makes them two. With the steps the
        // other way round there would be no pair to replace, and three spaces would remain.
        QTest::newRow("dots removed before pairing spaces") << u"a . . b"_s << u"a  b"_s;
        QTest::newRow("pairs then trim") << u"   John  "_s << u"john"_s;
        QTest::newRow("tabs trimmed, not paired") << u"\t\tSong\t\tof  "_s << u"song\t\tof"_s;
        // QString::trimmed() would strip these two characters as well as line breaks, so it cannot
        // stand in for the trimming expected here.
        QTest::newRow("other ASCII controls kept") << u"\vJohn\f"_s << u"\vjohn\f"_s;
        QTest::newRow("non-ASCII pairs and trim") << u"  É  b "_s << u"é b"_s;
        QTest::newRow("horizontal space trimmed") << u"\t John\u00A0\u2003"_s << u"john"_s;
        QTest::newRow("line breaks kept") << u"\nJohn\n"_s << u"\njohn\n"_s;
        QTest::newRow("inner tab kept") << u"a\tb"_s << u"a\tb"_s;
        QTest::newRow("full Unicode lower-casing") << u"ÉSAÏE"_s << u"ésaïe"_s;
        QTest::newRow("empty") << QString() << QString();
    }

    void normalizedBookKey()
    {
        QFETCH(QString, name);
        QFETCH(QString, key);
        QCOMPARE(ScriptureStore::normalizedBookKey(name), key);
    }

    void loadsLazilyAndOnce()
    {
        ScriptureStore store(ScriptureStore::mainBundle());
        // The spies must be attached before the first lookup, since that lookup triggers the load
        // and its signals.
        QSignalSpy loadedSpy(&store, &ScriptureStore::loadedChanged);
        QSignalSpy biblesSpy(&store, &ScriptureStore::biblesChanged);
        QVERIFY(!store.loaded());
        QVERIFY(store.bibles().isEmpty());

        QCOMPARE(store.verifiedVerses(u"John 3:16"_s, AppLanguage::english).size(), 1);
        QVERIFY(store.loaded());
        QList<AppLanguage> languages = store.bibleLanguages();
        // Sorted by value so that the comparison does not depend on the order in which the store
        // lists its languages.
        std::sort(languages.begin(), languages.end(),
            [](AppLanguage a, AppLanguage b) { return a.value() < b.value(); });
        QCOMPARE(languages, (QList<AppLanguage> { AppLanguage::english, AppLanguage::spanish }));
        QCOMPARE(loadedSpy.size(), 1);
        // Two Bibles were loaded, yet the change is announced once, for both together.
        QCOMPARE(biblesSpy.size(), 1);

        // Neither an explicit load nor another lookup may emit again, so the counts below stay at
        // one.
        store.loadIfNeeded();
        QCOMPARE(store.verifiedVerses(u"John 3:16"_s, AppLanguage::english).size(), 1);
        QCOMPARE(loadedSpy.size(), 1);
        QCOMPARE(biblesSpy.size(), 1);
    }

    // A failed load still counts as loaded, and biblesChanged stays silent because there is
    // nothing new to show.
    void missingResourceIsSilentAndNotRetried()
    {
        fixtures::Bundle bundle; // no file
        ScriptureStore store(bundle.path());
        QSignalSpy biblesSpy(&store, &ScriptureStore::biblesChanged);
        QVERIFY(store.verifiedVerses(u"John 3:16"_s, AppLanguage::english).isEmpty());
        QVERIFY(store.loaded());
        QVERIFY(store.bibles().isEmpty());

        // The file appearing later is not read: the failed load stands for the run.
        QFile file(bundle.path() + u"/bible_en_kjv.json"_s);
        QVERIFY(file.open(QIODevice::WriteOnly));
        // Valid contents, so that an empty result below can only mean the file was not read again.
        // Closing the file writes out the buffered data first.
        file.write(fixtures::books(66));
        file.close();
        QVERIFY(store.verifiedVerses(u"John 3:16"_s, AppLanguage::english).isEmpty());
        QVERIFY(store.bibles().isEmpty());
        QCOMPARE(biblesSpy.size(), 0);
    }

    // One fault anywhere rejects the whole file. Rows that put a good book before a bad one check
    // that the books already read are not kept.
    void malformedFilesGiveNoBible_data()
    {
        QTest::addColumn<QByteArray>("contents");
        const QByteArray good = R"({"a":"Gen","c":[["v1"]]})";
        QTest::newRow("last book without a") << QByteArray("[" + good + R"(,{"c":[["v1"]]}])");
        QTest::newRow("a is not a string") << QByteArray(R"([{"a":1,"c":[["v1"]]}])");
        QTest::newRow("a is null") << QByteArray(R"([{"a":null,"c":[["v1"]]}])");
        QTest::newRow("book without c") << QByteArray("[" + good + R"(,{"a":"Exod"}])");
        QTest::newRow("c is an object") << QByteArray(R"([{"a":"Gen","c":{"1":["v1"]}}])");
        QTest::newRow("chapter is a string") << QByteArray(R"([{"a":"Gen","c":["v1"]}])");
        QTest::newRow("verse is a number") << QByteArray(R"([{"a":"Gen","c":[["v1",2]]}])");
        QTest::newRow("book is an array") << QByteArray(R"([["Gen",[["v1"]]]])");
        QTest::newRow("top level is an object") << QByteArray(R"({"a":"Gen","c":[["v1"]]})");
        QTest::newRow("truncated") << fixtures::books(66).chopped(2);
        QTest::newRow("trailing garbage") << QByteArray("[" + good + "]x");
        // The byte C3 opens a two-byte sequence, but 28 is not a continuation byte, so the verse
        // cannot be decoded.
        QTest::newRow("invalid UTF-8") << QByteArray("[{\"a\":\"Gen\",\"c\":[[\"v\xC3\x28\"]]}]");
        QTest::newRow("empty file") << QByteArray();
    }

    void malformedFilesGiveNoBible()
    {
        QFETCH(QByteArray, contents);
        fixtures::Bundle bundle(contents);
        // The file is tried both ways: directly, where the failure shows as nullopt, and through a
        // lookup, where it shows only as an empty result in a store marked as loaded.
        ScriptureStore store(bundle.path());
        QCOMPARE(
            store.loadBible(u"bible_en_kjv"_s, u"KJV"_s, ScriptureStore::englishBookNames()), std::nullopt);
        QVERIFY(store.verifiedVerses(u"Genesis 1:1"_s, AppLanguage::english).isEmpty());
        QVERIFY(store.loaded());
        QVERIFY(store.bibles().isEmpty());
    }

    void unusualButValidFiles()
    {
        // Extra members are ignored; a book without chapters and a chapter without verses are
        // allowed, and lookups into them fail.
        fixtures::Bundle bundle(R"([
            {"a":"Gen","c":[["In the beginning.","Second."],[]],"extra":{"x":[1,2]}},
            {"c":[],"a":"Exod"}
        ])");
        ScriptureStore store(bundle.path());
        const std::optional<Bible> bible
            = store.loadBible(u"bible_en_kjv"_s, u"Test"_s, ScriptureStore::englishBookNames());
        QVERIFY(bible);
        // The name comes from the argument, as the file has no field for it.
        QCOMPARE(bible->translation, u"Test"_s);
        QCOMPARE(bible->books.size(), 2);
        QCOMPARE(bible->passageText(0, 1, 1, 2), std::optional<QString>(u"In the beginning. Second."_s));
        QCOMPARE(bible->passageText(0, 2, 1), std::nullopt); // empty chapter
        QCOMPARE(bible->passageText(1, 1, 1), std::nullopt); // book without chapters
        QCOMPARE(bible->passageText(2, 1, 1), std::nullopt); // fewer books than names
        // The name index covers all 66 books whatever the file holds.
        QCOMPARE(bible->nameToIndex.value(u"revelation"_s, -1), 65);
    }

    // An empty array is valid, unlike an empty file: the English entry exists, and only the
    // lookups into it find nothing.
    void emptyArrayIsABibleWithoutBooks()
    {
        fixtures::Bundle bundle("[]");
        ScriptureStore store(bundle.path());
        store.loadIfNeeded();
        QVERIFY(store.bibles().contains(AppLanguage::english));
        QVERIFY(store.verifiedVerses(u"Genesis 1:1"_s, AppLanguage::english).isEmpty());
    }

    void loadBibleUsesTheGivenAliasTable()
    {
        fixtures::Bundle bundle(fixtures::books(2));
        ScriptureStore store(bundle.path());
        // "Uno" and "uno" differ only in case and so share one key. Four names therefore give
        // three keys, and the shared one points to the second row.
        const QList<QStringList> aliases = { { u"First"_s, u"Uno"_s }, { u"Second"_s, u"uno"_s } };
        const std::optional<Bible> bible = store.loadBible(u"bible_en_kjv"_s, u"X"_s, aliases);
        QVERIFY(bible);
        QCOMPARE(bible->nameToIndex.size(), 3);
        QCOMPARE(bible->nameToIndex.value(u"first"_s), 0);
        QCOMPARE(bible->nameToIndex.value(u"uno"_s), 1); // a later equal key overwrites
        QCOMPARE(store.loadBible(u"missing"_s, u"X"_s, aliases), std::nullopt);
    }
};

// Creates a QCoreApplication, so the tests run without a display. The include after it brings in
// the meta-object code that moc generates for a Q_OBJECT class defined in a source file.
QTEST_GUILESS_MAIN(TestScriptureStore)
#include "tst_scripturestore.moc"
