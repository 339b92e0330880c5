// The Bible converter's markup stripping (tools/bible), on fragments shaped like the SWORD module's.

#include "osistext.h"

#include <QTest>

// Feeds small markup fragments to the converter's functions and compares the results byte for
// byte. Qt Test pairs each slot with the one of the same name ending in _data and runs it once per
// row, so the column names and types there must match the QFETCH lines. One table holds input that
// must convert, the other input that must be refused with a message, and the JSON escaping is
// checked on its own.
class TestOsisText : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void plainVerseText_data()
    {
        QTest::addColumn<QByteArray>("osis");
        QTest::addColumn<QByteArray>("text");
        QTest::newRow("Strong's words")
            << QByteArray(R"(In the <w lemma="strong:H7225">beginning</w> <w lemma="strong:H0430">God</w>.)")
            << QByteArray("In the beginning God.");
        QTest::newRow("italics and divine name") << QByteArray(
            R"(The <divineName><w>LORD</w></divineName> <transChange type="added">is</transChange> my shepherd)")
                                                 << QByteArray("The LORD is my shepherd");
        // The title goes with its words, while a milestone loses only its tag. The spaces left
        // between them must not lead the verse.
        QTest::newRow("psalm title and line milestones") << QByteArray(
            R"(<div type="x-milestone" subType="x-preverse" sID="p"/><title canonical="true" type="psalm">A <w>Psalm</w> of David.</title> <lg sID="g"/> <l level="1" sID="l"/> <div type="x-milestone" eID="p"/>The LORD. <l eID="l" level="1"/>)")
                                                         << QByteArray("The LORD.");
        // The space after \x91 ends the hex escape; without it the B and E of BETH would be read
        // as more hex digits.
        QTest::newRow("acrostic heading")
            << QByteArray("<title><foreign>\xD7\x91 BETH.</foreign></title> Wherewithal")
            << QByteArray("Wherewithal");
        QTest::newRow("red letters and pilcrow")
            << QByteArray(R"(<q marker="" who="Jesus">¶ <w>For</w> God so loved</q>)")
            << QByteArray("For God so loved");
        // The first divineName is never closed, so the skip has to end at the note's own end tag,
        // or " Next" would be lost.
        QTest::newRow("note with a stray unclosed tag") << QByteArray(
            R"(the LORD.<note placement="foot"><reference>6.2 </reference>the <divineName>LORD\+nd*: or, <seg><divineName>JEHOVAH</divineName></seg></note> Next)")
                                                        << QByteArray("the LORD. Next");
        QTest::newRow("USFM marker before a word")
            << QByteArray(R"(my name \nd <w>JEHOVAH</w></divineName> was)")
            << QByteArray("my name JEHOVAH was");
        QTest::newRow("closing subscription") << QByteArray(
            R"(Amen. <chapter eID="Rom.16"/> <title>Written to the Romans from Corinthus.</title> <div eID="x"/>)")
                                              << QByteArray("Amen.");
        // Decoded brackets are text: &lt;c&gt; must come out as <c> and not then be stripped as a
        // tag.
        QTest::newRow("entities") << QByteArray("a &amp; b &lt;c&gt; &#8217;s &#x2014;")
                                  << QByteArray("a & b <c> ’s —");
        QTest::newRow("white space collapsed and trimmed") << QByteArray("  a \t\n b  ") << QByteArray("a b");
        QTest::newRow("own punctuation kept")
            << QByteArray("sin\xE2\x80\x94; [but] name\xE2\x80\x99s") << QByteArray("sin—; [but] name’s");
        // An empty verse is a success with empty text, not an error.
        QTest::newRow("empty") << QByteArray() << QByteArray();
    }

    void plainVerseText()
    {
        QFETCH(QByteArray, osis);
        QFETCH(QByteArray, text);
        std::string plain;
        std::string error;
        QVERIFY2(bible::plainVerseText(osis.toStdString(), plain, error), error.c_str());
        QCOMPARE(QByteArray::fromStdString(plain), text);
    }

    void unreadableMarkup_data()
    {
        QTest::addColumn<QByteArray>("osis");
        QTest::newRow("unterminated tag") << QByteArray("a <w lemma=");
        QTest::newRow("unclosed note") << QByteArray("a <note>b");
        QTest::newRow("unknown entity") << QByteArray("a &nbsp; b");
        QTest::newRow("unterminated entity") << QByteArray("a & b");
        // Unlike \nd above, this backslash has no marker name after it, so it is refused rather
        // than dropped.
        QTest::newRow("lone backslash") << QByteArray("a \\ b");
    }

    void unreadableMarkup()
    {
        QFETCH(QByteArray, osis);
        std::string plain;
        std::string error;
        QVERIFY(!bible::plainVerseText(osis.toStdString(), plain, error));
        QVERIFY(!error.empty());
    }

    void jsonString()
    {
        std::string out;
        bible::appendJsonString(out, "say \"hi\" \\ ok\n\x01 ’");
        QCOMPARE(QByteArray::fromStdString(out), QByteArray("\"say \\\"hi\\\" \\\\ ok\\n\\u0001 ’\""));
    }
};

QTEST_GUILESS_MAIN(TestOsisText)
#include "tst_osistext.moc"
