/*
 * Checks what the chat screen shows and when: how a reply is cut into styled runs and rendered,
 * which screen and controls appear, the wording in several languages, and the text of the model's
 * download progress. Many slots come in pairs, where a _data slot fills a table and the slot of
 * the same name runs once per row. The others build an object and take it through a sequence of
 * calls, so the order of their steps matters. Where speech or sending is involved, a UiFixture
 * supplies the chat controller and its staged engine.
 */
#include "chatpresentation.h"
#include "i18n/chatstrings.h"
#include "modelloadprogress.h"
#include "screenformat.h"
#include "styledreply.h"
#include "uifixture.h"
#include "uistrings.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTest>
#include <QTextBlock>
#include <QTextDocument>

using namespace Qt::StringLiterals;

using StyledReply::Style;

namespace {

// bubbleDecisions() expects the HTML from decoration(), which is given no colour, to equal
// toHtml() with this one. The value therefore has to stay the same as the colour the presentation
// code gives to references.
const QColor kGold(201, 161, 74);

// A value outside the three cases gives an empty name, so a run with an unlisted style reads
// ":text" and fails against the expected rows.
QString styleName(Style style)
{
    switch (style) {
    case Style::plain:
        return u"plain"_s;
    case Style::quotation:
        return u"quote"_s;
    case Style::reference:
        return u"ref"_s;
    }
    return {};
}

// "style:text" per run.
QStringList describe(const QString& text, const QList<StyledReply::Span>& spans)
{
    QStringList out;
    // start and length count UTF-16 units of the whole text, as mid() does. In "see John 3:16
    // today" the reference has start 4 and length 9 and comes out as "ref:John 3:16". Text covered
    // by no span is absent from the list, so a gap between spans fails the row as well.
    for (const auto& span : spans)
        out << styleName(span.style) + u':' + text.mid(span.start, span.length);
    return out;
}

// A source of load progress shaped like an engine that reports it.
class ProgressSource : public QObject {
    Q_OBJECT
    Q_PROPERTY(qint64 downloadedBytes MEMBER downloaded NOTIFY changed)
    Q_PROPERTY(qint64 totalBytes MEMBER total NOTIFY changed)
public:
    // Writing these members directly sends no signal; only set() tells a listener that they
    // changed.
    qint64 downloaded = 0;
    qint64 total = 0;
    void set(qint64 d, qint64 t)
    {
        // Both numbers are stored before the single signal, so a listener does not read a new
        // count beside an old total, and one call means one notification.
        downloaded = d;
        total = t;
        Q_EMIT changed();
    }
Q_SIGNALS:
    void changed();
};

} // namespace

// Qt Test finds the private slots through the meta-object and runs each as a test, so helpers
// belong outside them, like describe(). A failed QCOMPARE or QVERIFY returns from the slot at
// once, which lets later lines rely on what earlier ones checked.
class TestChatPresentation : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Joined without their style names, the runs of a row give back its text character for
    // character. A new row must keep to that, because spans() reports the plain stretches too.
    void styledSpans_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QStringList>("runs");
        QTest::newRow("neither") << u"Grace and peace to you."_s
                                 << QStringList { u"plain:Grace and peace to you."_s };
        QTest::newRow("empty") << QString() << QStringList {};
        QTest::newRow("straight quotes")
            << u"He said \"Be still\" today."_s
            << QStringList { u"plain:He said "_s, u"quote:\"Be still\""_s, u"plain: today."_s };
        QTest::newRow("curly quotes")
            << u"“Fear not,” he said."_s << QStringList { u"quote:“Fear not,”"_s, u"plain: he said."_s };
        // The closing mark need not match the opening one, and both marks belong to the run.
        QTest::newRow("curly opened, straight closed")
            << u"“Peace be with you\""_s << QStringList { u"quote:“Peace be with you\""_s };
        QTest::newRow("reference") << u"see John 3:16 today"_s
                                   << QStringList { u"plain:see "_s, u"ref:John 3:16"_s,
                                          u"plain: today"_s };
        // Capitalised words before the book belong to the match, as the pattern reads.
        QTest::newRow("capitalised word before the book")
            << u"Read John 3:16."_s << QStringList { u"ref:Read John 3:16"_s, u"plain:."_s };
        // The book's leading number and the verses after the hyphen are part of the reference, so
        // the run is "1 John 4:7-8" and not "John 4:7".
        QTest::newRow("numbered book, hyphen range")
            << u"in 1 John 4:7-8 we"_s
            << QStringList { u"plain:in "_s, u"ref:1 John 4:7-8"_s, u"plain: we"_s };
        QTest::newRow("en dash range and of")
            << u"Song of Solomon 2:4–6"_s << QStringList { u"ref:Song of Solomon 2:4–6"_s };
        // The space before the dash ends the match: the reference stops after 23:1 and " – 3"
        // falls back to plain.
        QTest::newRow("spaced range highlights the first verse only")
            << u"Psalm 23:1 – 3"_s << QStringList { u"ref:Psalm 23:1"_s, u"plain: – 3"_s };
        // Two numbers around a colon are not enough: with no book name before 10:30 the text stays
        // one plain run.
        QTest::newRow("time of day") << u"at 10:30 today"_s << QStringList { u"plain:at 10:30 today"_s };
        // The translation after the verse is outside the reference, so " KJV)" is plain, as is the
        // opening bracket.
        QTest::newRow("both") << u"\"For God so loved the world\" (John 3:16 KJV)"_s
                              << QStringList { u"quote:\"For God so loved the world\""_s, u"plain: ("_s,
                                     u"ref:John 3:16"_s, u"plain: KJV)"_s };
        // The reference takes its characters out of the quotation, which resumes behind it, so one
        // quotation gives three runs that do not overlap.
        QTest::newRow("reference inside a quotation")
            << u"“as in Romans 8:28 we read”"_s
            << QStringList { u"quote:“as in "_s, u"ref:Romans 8:28"_s, u"quote: we read”"_s };
        // Without a closing mark there is no quotation, and the opening mark remains ordinary
        // text.
        QTest::newRow("unbalanced quote")
            << u"She wrote “Be still and know"_s << QStringList { u"plain:She wrote “Be still and know"_s };
        // A single letter between the marks is too short to count, so the marks and the letter
        // join the plain text around them in one run.
        QTest::newRow("one-character quotation is not one")
            << u"a \"b\" c"_s << QStringList { u"plain:a \"b\" c"_s };
        QTest::newRow("markdown stays text")
            << u"**Peace** _be_ with you"_s << QStringList { u"plain:**Peace** _be_ with you"_s };
    }

    void styledSpans()
    {
        QFETCH(QString, text);
        QFETCH(QStringList, runs);
        QCOMPARE(describe(text, StyledReply::spans(text)), runs);
    }

    // The rich text shows every character as typed and styles exactly the runs: rendered into a
    // text document, each character carries its run's italic, weight and colour.
    void styledHtmlRendersTheRuns_data()
    {
        QTest::addColumn<QString>("text");
        QTest::newRow("both") << u"\"For God so loved\" (John 3:16 KJV)"_s;
        QTest::newRow("markup and entities")
            << u"<b>bold</b> & <i>x</i> &amp; **md** \"a < b\" 1 Peter 5:7"_s;
        QTest::newRow("line breaks and spaces")
            << u"First line\nsecond  line with   spaces\n\nPsalm 46:10"_s;
        QTest::newRow("reference inside quotation") << u"“in Romans 8:28 we read”"_s;
    }

    // Two views of the same text are compared: the style spans() assigns to each character, and
    // the format that character really has after Qt has parsed the HTML.
    void styledHtmlRendersTheRuns()
    {
        QFETCH(QString, text);
        QTextDocument document;
        // Parsing the HTML instead of comparing strings leaves toHtml() free in its choice of
        // markup. Typed markup must come through escaped, or it would be interpreted here and
        // vanish from the shown text.
        document.setHtml(StyledReply::toHtml(text, kGold));
        QString shown = document.toPlainText();
        // A line break may be a separator inside a block or the start of a new block; both count
        // as '\n'. toPlainText() also returns no-break spaces as ordinary ones, so either way of
        // preserving repeated spaces passes.
        shown.replace(QChar::LineSeparator, u'\n');
        // This has to hold before the styles are compared, since the walk below uses a position in
        // the document as an index into expected.
        QCOMPARE(shown, text);

        // One style per UTF-16 unit, plain unless a span says otherwise. For "“in Romans 8:28 we
        // read”" indexes 0 to 3 are quotation, 4 to 14 reference and 15 to 23 quotation.
        QList<Style> expected(text.size(), Style::plain);
        for (const auto& span : StyledReply::spans(text))
            for (qsizetype i = span.start; i < span.start + span.length; ++i)
                expected[i] = span.style;

        // Runs over the whole document, not per block. If "First line" is a block of its own, it
        // takes 0 to 9, the break takes 10, and "second" starts at 11.
        qsizetype position = 0;
        for (QTextBlock block = document.begin(); block.isValid(); block = block.next()) {
            for (auto it = block.begin(); !it.atEnd(); ++it) {
                const QTextFragment fragment = it.fragment();
                // A fragment is a stretch of characters sharing one format, so the format is read
                // once and checked against the expected style of each character in it.
                const QTextCharFormat format = fragment.charFormat();
                for (qsizetype i = 0; i < fragment.length(); ++i, ++position) {
                    const Style style = expected.at(position);
                    // Both checks work in two directions: a quotation must be italic and nothing
                    // else may be, and likewise a reference must be at least DemiBold. A reference
                    // inside a quotation is therefore bold but upright.
                    QCOMPARE(format.fontItalic(), style == Style::quotation);
                    QCOMPARE(format.fontWeight() >= QFont::DemiBold, style == Style::reference);
                    // The colour is compared for references only; the other runs may keep whatever
                    // the document uses by default.
                    if (style == Style::reference)
                        QCOMPARE(format.foreground().color(), kGold);
                }
            }
            ++position; // the block separator stands for one line break
        }
    }

    // Each screen flag counts only if those before it do not decide: an unfinished first run beats
    // settings, settings beat the journal, and chat is what remains. Note that onboarded is true
    // once the first run is over.
    void screenSelection_data()
    {
        QTest::addColumn<bool>("onboarded");
        QTest::addColumn<bool>("settings");
        QTest::addColumn<bool>("journal");
        QTest::addColumn<int>("screen");
        QTest::newRow("first run wins over all")
            << false << true << true << int(ChatPresentation::Onboarding);
        QTest::newRow("first run") << false << false << false << int(ChatPresentation::Onboarding);
        QTest::newRow("settings before journal") << true << true << true << int(ChatPresentation::Settings);
        QTest::newRow("journal") << true << false << true << int(ChatPresentation::Journal);
        QTest::newRow("chat") << true << false << false << int(ChatPresentation::Chat);
    }

    void screenSelection()
    {
        QFETCH(bool, onboarded);
        QFETCH(bool, settings);
        QFETCH(bool, journal);
        QFETCH(int, screen);
        QCOMPARE(int(ChatPresentation::screen(onboarded, settings, journal)), screen);
    }

    // Idle counts as loading, and generating counts as ready. A failed engine is neither, so "not
    // loading" must not be taken to mean "ready".
    void engineStateMeanings_data()
    {
        QTest::addColumn<EngineState>("state");
        QTest::addColumn<bool>("loading");
        QTest::addColumn<bool>("green");
        QTest::newRow("idle") << EngineState::idle() << true << false;
        QTest::newRow("loading") << EngineState::loading() << true << false;
        QTest::newRow("ready") << EngineState::ready() << false << true;
        QTest::newRow("generating") << EngineState::generating() << false << true;
        QTest::newRow("failed") << EngineState::failed(u"x"_s) << false << false;
    }

    void engineStateMeanings()
    {
        QFETCH(EngineState, state);
        QFETCH(bool, loading);
        QFETCH(bool, green);
        QCOMPARE(ChatPresentation::isModelLoading(state), loading);
        QCOMPARE(ChatPresentation::isStatusReady(state), green);
    }

    void headerStatusTexts_data()
    {
        QTest::addColumn<QString>("language");
        QTest::addColumn<QStringList>("texts"); // loading, ready, failed
        QTest::newRow("english") << u"english"_s
                                 << QStringList { u"Loading model…"_s, u"Offline Mode"_s,
                                        u"Model unavailable"_s };
        QTest::newRow("spanish") << u"spanish"_s
                                 << QStringList { u"Cargando modelo…"_s, u"Modo sin conexión"_s,
                                        u"Modelo no disponible"_s };
        QTest::newRow("portuguese") << u"portuguese"_s
                                    << QStringList { u"Carregando modelo…"_s, u"Modo offline"_s,
                                           u"Modelo indisponível"_s };
        QTest::newRow("french") << u"french"_s
                                << QStringList { u"Chargement du modèle…"_s, u"Mode hors ligne"_s,
                                       u"Modèle indisponible"_s };
        QTest::newRow("italian") << u"italian"_s
                                 << QStringList { u"Caricamento del modello…"_s, u"Modalità offline"_s,
                                        u"Modello non disponibile"_s };
        QTest::newRow("german") << u"german"_s
                                << QStringList { u"Modell wird geladen…"_s, u"Offline-Modus"_s,
                                       u"Modell nicht verfügbar"_s };
        QTest::newRow("turkish") << u"turkish"_s
                                 << QStringList { u"Model yükleniyor…"_s, u"Çevrimdışı Mod"_s,
                                        u"Model kullanılamıyor"_s };
    }

    // Five engine states share three texts: idle reads like loading, generating like ready, and a
    // failure has its own.
    void headerStatusTexts()
    {
        QFETCH(QString, language);
        QFETCH(QStringList, texts);
        UiStrings strings;
        strings.setLanguage(language);
        // An unknown language name is ignored by setLanguage(), so a misspelt row is caught here
        // and not as a confusing mismatch of texts further down.
        QCOMPARE(strings.language(), language);
        QCOMPARE(strings.engineStatusText(EngineState::idle()), texts[0]);
        QCOMPARE(strings.engineStatusText(EngineState::loading()), texts[0]);
        QCOMPARE(strings.engineStatusText(EngineState::ready()), texts[1]);
        QCOMPARE(strings.engineStatusText(EngineState::generating()), texts[1]);
        // The failure carries its own message, yet the header must show the translated text and
        // not "runtime text".
        QCOMPARE(strings.engineStatusText(EngineState::failed(u"runtime text"_s)), texts[2]);
    }

    // One UiStrings object is switched from language to language, so a text that stayed with the
    // previous language would be noticed.
    void screenTextsFollowTheLanguage()
    {
        UiStrings strings;
        strings.setLanguage(u"english"_s);
        // Attached after English is set, so the count starts at zero and the switch to German is
        // its first signal.
        QSignalSpy changed(&strings, &UiStrings::languageChanged);

        strings.setLanguage(u"german"_s);
        QCOMPARE(changed.count(), 1);
        QCOMPARE(strings.inputPlaceholder(), u"Frag nach der Heiligen Schrift…"_s);
        // The chips reach QML as a list of maps, with the visible text under "label" and the text
        // to send under "prompt".
        QStringList labels;
        for (const QVariant& chip : strings.quickPrompts())
            labels << chip.toMap().value(u"label"_s).toString();
        // The extra parentheses are needed: the preprocessor would otherwise split the braced list
        // at its commas into further macro arguments.
        QCOMPARE(
            labels, (QStringList { u"Beten"_s, u"Frieden finden"_s, u"Morgen"_s, u"Dankbarkeit"_s }));

        strings.setLanguage(u"Turkish"_s); // not a raw value: ignored
        QCOMPARE(strings.language(), u"german"_s);
        QCOMPARE(changed.count(), 1);

        strings.setLanguage(u"turkish"_s);
        QCOMPARE(strings.updateLabel(), u"Güncelle"_s);
        QCOMPARE(strings.updateAvailableText(u"1.2.0"_s), u"1.2.0 sürümü mevcut"_s);
        QCOMPARE(strings.namePrompt(), u"Sana nasıl hitap edeyim?"_s);
        QCOMPARE(strings.retryLabel(), u"Tekrar dene"_s);
        // The journal's texts follow the same language.
        QCOMPARE(strings.answeredLabel(), AppLanguage(AppLanguage::turkish).journalStrings().answered);
        // Compared with the language's own table and not with a literal, so rewording the journal
        // needs no change here.
        QCOMPARE(strings.journalTitle(), AppLanguage(AppLanguage::turkish).journalStrings().title);
        QCOMPARE(strings.modelErrorMessage(), u"Model yüklenemedi — bağlantını kontrol et."_s);

        strings.setLanguage(u"spanish"_s);
        QCOMPARE(strings.greeting(), u"La paz sea contigo. ¿En qué puedo ayudarte hoy?"_s);
        QCOMPARE(strings.loadingTitle(), u"Cargando modelo…"_s);
#ifdef Q_OS_MACOS
        QCOMPARE(strings.privacyNote(), u"Todo funciona de forma privada en tu Mac."_s);
#else
        QCOMPARE(strings.privacyNote(), u"Todo funciona de forma privada en tu ordenador."_s);
#endif

        strings.setLanguage(u"french"_s);
        QCOMPARE(
            strings.greeting(), u"Que la paix soit avec vous. Comment puis-je vous aider aujourd’hui ?"_s);
        // Chips keep their order across languages, so index 1 is the counterpart of "Frieden
        // finden" above.
        QCOMPARE(strings.quickPrompts().at(1).toMap().value(u"prompt"_s).toString(),
            u"Partagez quelques versets pour apaiser mon anxiété, avec un mot d’encouragement."_s);
    }

    // Texts that name the machine say "Mac" only on the Mac, in every language.
    void textsNameThisComputer()
    {
        const bool mac =
#ifdef Q_OS_MACOS
            true;
#else
            false;
#endif
        // The word boundaries keep longer words that merely contain "Mac" from matching, and the
        // match is case-sensitive.
        static const QRegularExpression macWord(u"\\bMac\\b"_s);
        for (const AppLanguage language : AppLanguage::allCases()) {
            const QString note = ChatStrings::privacyNote(language);
            // The note is printed on failure because the loop has no row name to tell which
            // language went wrong.
            QVERIFY2(note.contains(macWord) == mac, qPrintable(note));
        }
        QVERIFY(UiStrings::onboardingFooter().contains(macWord) == mac);
#ifdef Q_OS_MACOS
        QCOMPARE(UiStrings::settingsPrivacyText(),
            QStringLiteral("All AI runs privately, on-device. Your conversations never leave your Mac."));
        QCOMPARE(UiStrings::shortcutText(), QStringLiteral("⌃⌥B"));
#else
        QCOMPARE(UiStrings::settingsPrivacyText(),
            QStringLiteral(
                "All AI runs privately, on-device. Your conversations never leave your computer."));
        QCOMPARE(UiStrings::shortcutText(), QStringLiteral("Ctrl+Alt+B"));
#endif
        // The loop above would also accept a note that names no machine at all, so two
        // translations are spelled out in full for the other platforms.
        if (!mac) {
            QCOMPARE(
                ChatStrings::privacyNote(AppLanguage::german), u"Alles läuft privat auf deinem Computer."_s);
            QCOMPARE(ChatStrings::privacyNote(AppLanguage::turkish),
                u"Her şey gizlice senin bilgisayarında çalışır."_s);
        }
    }

    // Every language has four chips with the same symbols in the same order, and distinct texts.
    void quickPromptTable()
    {
        const QStringList symbols { u"hands.and.sparkles.fill"_s, u"dove.fill"_s, u"sun.max.fill"_s,
            u"heart.fill"_s };
        for (const AppLanguage language : AppLanguage::allCases()) {
            const auto prompts = ChatStrings::quickPrompts(language);
            // Must come before the inner loop, which uses the same index for the four symbols.
            QCOMPARE(prompts.size(), 4);
            for (qsizetype i = 0; i < prompts.size(); ++i) {
                QCOMPARE(prompts[i].symbol, symbols[i]);
                QVERIFY(!prompts[i].label.isEmpty());
                // A prompt has to be longer than its label, which catches a label entered in both
                // places.
                QVERIFY(prompts[i].prompt.size() > prompts[i].label.size());
                // Every symbol is drawn: by the icon font or by one of our images.
                QVERIFY(!ChatPresentation::symbolGlyph(prompts[i].symbol).isEmpty()
                    || !ChatPresentation::symbolImage(prompts[i].symbol).isEmpty());
            }
        }
        QCOMPARE(ChatStrings::quickPrompts(AppLanguage::english).at(2).prompt,
            u"Give me an uplifting morning verse and a one-line reflection to start my day."_s);
    }

    // Controls need an assistant reply that is finished and not empty. The indicator needs a reply
    // that is streaming and still empty, so the two are never expected together. Verse cards
    // appear only under a finished assistant reply, even when a user message cites the same verse.
    void bubbleDecisions_data()
    {
        QTest::addColumn<int>("role");
        QTest::addColumn<bool>("streaming");
        QTest::addColumn<QString>("content");
        QTest::addColumn<bool>("controls");
        QTest::addColumn<bool>("indicator");
        QTest::addColumn<int>("verses");
        const QString cited = u"For God so loved the world (John 3:16 KJV)."_s;
        QTest::newRow("finished reply")
            << int(ChatMessage::assistant) << false << cited << true << false << 1;
        QTest::newRow("streaming reply")
            << int(ChatMessage::assistant) << true << cited << false << false << 0;
        QTest::newRow("waiting reply")
            << int(ChatMessage::assistant) << true << QString() << false << true << 0;
        QTest::newRow("empty finished reply")
            << int(ChatMessage::assistant) << false << QString() << false << false << 0;
        QTest::newRow("user message citing a verse")
            << int(ChatMessage::user) << false << cited << false << false << 0;
    }

    void bubbleDecisions()
    {
        QFETCH(int, role);
        QFETCH(bool, streaming);
        QFETCH(QString, content);
        QFETCH(bool, controls);
        QFETCH(bool, indicator);
        QFETCH(int, verses);
        // Passed to decoration() without any loading step here, so the lookup has to work on a
        // store that has just been built.
        ScriptureStore scripture(ScriptureStore::mainBundle());
        QCOMPARE(ChatPresentation::showsControls(role, streaming, content), controls);
        QCOMPARE(ChatPresentation::showsStreamingIndicator(streaming, content), indicator);
        const ChatMessage message(ChatMessage::Role(role), content, streaming);
        const QVariantList found
            = ChatPresentation::decoration(message, AppLanguage::english, &scripture).verses;
        // Checked first so that found[0] below exists whenever the row expects a verse.
        QCOMPARE(found.size(), verses);
        if (verses > 0) {
            QCOMPARE(found[0].toMap().value(u"caption"_s).toString(), u"John 3:16 · KJV"_s);
            QVERIFY(
                found[0].toMap().value(u"text"_s).toString().startsWith(u"For God so loved the world"_s));
        }
        // Turkish has no shipped text.
        QVERIFY(ChatPresentation::decoration(message, AppLanguage::turkish, &scripture).verses.isEmpty());
        // Replies show styled, the user's own words as typed.
        const QString styled
            = ChatPresentation::decoration(message, AppLanguage::english, &scripture).styledText;
        // An empty styledText marks a message to be shown as typed. Replies are styled while they
        // stream as well, since the expectation depends on the role alone.
        if (role == int(ChatMessage::user))
            QCOMPARE(styled, QString());
        else
            QCOMPARE(styled, StyledReply::toHtml(content, kGold));
    }

    // toggleSpeech() starts reading a message, and a second call with the same id stops it. The
    // results are read straight after each call, without waiting, so the speaking id has to change
    // within the call.
    void readAloudState()
    {
        UiFixture f;
        SpeechService& speech = f.speech;
        const QUuid a = QUuid::createUuid();
        const QUuid b = QUuid::createUuid();
        QVERIFY(!ChatPresentation::isBeingRead(
            QVariant::fromValue(speech.speakingMessageID()), QVariant::fromValue(a)));
        f.chat.toggleSpeech(u"Amen."_s, QVariant::fromValue(a));
        QVERIFY(ChatPresentation::isBeingRead(
            QVariant::fromValue(speech.speakingMessageID()), QVariant::fromValue(a)));
        // Only the message being read may light up, not every bubble while speech is running.
        QVERIFY(!ChatPresentation::isBeingRead(
            QVariant::fromValue(speech.speakingMessageID()), QVariant::fromValue(b)));
        // The id as QML hands it back as text.
        QVERIFY(ChatPresentation::isBeingRead(QVariant::fromValue(speech.speakingMessageID()), a.toString()));
        // Stopped by the same id in its text form, as QML may hand it over.
        f.chat.toggleSpeech(u"Amen."_s, a.toString());
        QVERIFY(!ChatPresentation::isBeingRead(
            QVariant::fromValue(speech.speakingMessageID()), QVariant::fromValue(a)));
        // Two empty ids are equal as values, but they must not pass for a message being read.
        QVERIFY(!ChatPresentation::isBeingRead(QVariant(), QVariant()));
    }

    void copyPutsThePlainContentOnTheClipboard()
    {
        // Puts known other text there first, so a copy that did nothing could not pass on what the
        // clipboard already held.
        QGuiApplication::clipboard()->setText(u"something else"_s);
        const QString content = u"**Peace** \"be still\" (Psalm 46:10)\nAmen."_s;
        ScreenFormat::copyText(content);
        QCOMPARE(QGuiApplication::clipboard()->text(), content);
    }

    // Follows one chip through refusal, sending and a busy engine. sendQuickPrompt() reports by
    // its return value whether the prompt was taken.
    void quickPromptSendsOnlyWhenTheControllerCan()
    {
        UiFixture f;
        f.engine.reply = u"Amen."_s;
        // Keeps the reply unfinished until release(), so the checks made during streaming do not
        // depend on timing.
        f.engine.holdOpen = true;
        f.engine.stage(EngineState::loading());
        f.chat.setDraft(u"my own words"_s);
        // A refused prompt must leave no trace: the typed draft survives and no message is added.
        QVERIFY(!f.chat.sendQuickPrompt(u"Pray for me."_s));
        QCOMPARE(f.chat.draft(), u"my own words"_s);
        QVERIFY(f.chat.messages().isEmpty());

        f.engine.stage(EngineState::ready());
        QVERIFY(f.chat.sendQuickPrompt(u"Pray for me."_s));
        QCOMPARE(f.chat.messages().first().content, u"Pray for me."_s);
        // Once a prompt is taken, the draft typed earlier is cleared along with it.
        QCOMPARE(f.chat.draft(), QString());
        // The reply starts through the event loop, so the state is polled and not read at once.
        QTRY_VERIFY(f.chat.engineState().isGenerating());

        // While the reply streams a second chip does nothing.
        QVERIFY(!f.chat.sendQuickPrompt(u"Another."_s));
        // The two are the user's prompt and the reply in progress; a second prompt getting through
        // would add more.
        QCOMPARE(f.chat.messages().size(), 2);
        f.engine.release();
        // Waits for the reply to end, so the fixture is not torn down in the middle of one.
        QTRY_VERIFY(!f.chat.messages().last().isStreaming);
    }

    void loadProgressFromTheEngine()
    {
        ModelLoadProgress progress;
        // A bare QObject has neither byte property, as with an engine that reports no progress:
        // that gives an empty text, not an error.
        QObject plain;
        progress.setSource(&plain);
        QVERIFY(!progress.hasProgress());
        QCOMPARE(progress.text(), QString());

        ProgressSource source;
        // Attached before setSource(), so the count of 1 below also shows that taking on a source
        // without a total sent no signal of its own.
        QSignalSpy changed(&progress, &ModelLoadProgress::progressChanged);
        progress.setSource(&source);
        QVERIFY(!progress.hasProgress()); // no total yet
        // 500,000,000 of 2,000,000,000 bytes is a fraction of 0.25, shown as 25%.
        source.set(500'000'000, 2'000'000'000);
        QCOMPARE(changed.count(), 1);
        QVERIFY(progress.hasProgress());
        QCOMPARE(progress.fraction(), 0.25);
        QCOMPARE(progress.text(), u"500.0 MB / 2.0 GB · 25%"_s);
        source.set(3'000'000'000, 2'000'000'000); // more than the total: shown as done
        // 3 GB of 2 GB would be 1.5; the fraction is capped at 1.0.
        QCOMPARE(progress.fraction(), 1.0);
        progress.setSource(nullptr);
        QVERIFY(!progress.hasProgress());
        // These numbers would count as progress if the old source were still connected.
        source.set(1, 2); // no longer followed
        QVERIFY(!progress.hasProgress());
    }

    void progressText_data()
    {
        QTest::addColumn<qint64>("downloaded");
        QTest::addColumn<qint64>("total");
        QTest::addColumn<QString>("text");
        // A total of zero means the size is unknown, so the text is empty and no percentage is
        // worked out.
        QTest::newRow("unknown total") << qint64(10) << qint64(0) << QString();
        QTest::newRow("start") << qint64(0) << qint64(1'810'000'000) << u"0 bytes / 1.8 GB · 0%"_s;
        // One byte short of the total is about 99.99999994%. Rounding to nearest would claim 100%
        // before the download is complete, although both sizes already read 1.8 GB.
        QTest::newRow("percent rounds down")
            << qint64(1'809'999'999) << qint64(1'810'000'000) << u"1.8 GB / 1.8 GB · 99%"_s;
        QTest::newRow("done") << qint64(1'810'000'000) << qint64(1'810'000'000)
                              << u"1.8 GB / 1.8 GB · 100%"_s;
        // A negative count is treated as zero. The total shows that units step by 1000: 2000 bytes
        // are 2.0 kB.
        QTest::newRow("negative received") << qint64(-5) << qint64(2000) << u"0 bytes / 2.0 kB · 0%"_s;
    }

    void progressText()
    {
        QFETCH(qint64, downloaded);
        QFETCH(qint64, total);
        QFETCH(QString, text);
        QCOMPARE(ModelLoadProgress::format(downloaded, total), text);
    }
};

// Creates the GUI application that the clipboard test needs, then runs the slots. The moc file is
// included below because the Q_OBJECT classes are defined in this source file.
QTEST_MAIN(TestChatPresentation)
#include "tst_chatpresentation.moc"
