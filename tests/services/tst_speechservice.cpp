/*
 * Checks which message SpeechService reports as being read and what it asks of the speech engine,
 * here a fake that records the requests as lines of text. The state test plays a short script of
 * steps and compares the final message, the message seen at each notification and the recorded
 * requests. The voice test checks the voice tag chosen for a language and that the text arrives
 * unaltered. The service owns the fake, so the tests keep a plain pointer to it, which is valid as
 * long as the service lives.
 */
#include "fakesynthesizer.h"
#include "services/speechservice.h"

#include <QSignalSpy>
#include <QTest>

namespace {

const QUuid kMessageA = QUuid::fromString(QStringLiteral("{6F1C0B8E-2D3A-4B5C-9E7F-0A1B2C3D4E5F}"));
const QUuid kMessageB = QUuid::fromString(QStringLiteral("{0D9E8F7A-6B5C-4D3E-8F2A-1B0C9D8E7F6A}"));

// Turns ids into the short names used in the tables, so a failed comparison prints A, B or -
// instead of long ids.
QString nameOf(const QUuid& id)
{
    // A null id is how the service says that no message is current.
    if (id.isNull())
        return QStringLiteral("-");
    // Whatever is not A counts as B, which suffices because the tests pass just these two ids.
    return id == kMessageA ? QStringLiteral("A") : QStringLiteral("B");
}

} // namespace

class TestSpeechService : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void stateMachine_data();
    void stateMachine();
    void voiceFollowsLanguage_data();
    void voiceFollowsLanguage();
};

// Steps: "toggle A", "speak B", "finish" (the current reading ends by itself); a step may end with
// a language ("toggle A turkish"). Message A's text is "A", B's is "B".
void TestSpeechService::stateMachine_data()
{
    QTest::addColumn<QStringList>("steps");
    QTest::addColumn<QString>("expectedID");
    QTest::addColumn<QStringList>("expectedNotifications"); // value seen at each notification
    QTest::addColumn<QStringList>("expectedCalls");

    const QString speakA = QStringLiteral("speak en-US A");
    const QString speakB = QStringLiteral("speak en-US B");
    const QString stop = QStringLiteral("stop");

    QTest::newRow("toggle starts reading")
        << QStringList { "toggle A" } << "A" << QStringList { "A" } << QStringList { speakA };
    QTest::newRow("toggle again stops") << QStringList { "toggle A", "toggle A" } << "-"
                                        << QStringList { "A", "-" } << QStringList { speakA, stop };
    // A switch passes through the null id, so the notifications are A, -, B, and the old reading
    // is stopped before the new one is requested.
    QTest::newRow("toggle other message switches")
        << QStringList { "toggle A", "toggle B" } << "B" << QStringList { "A", "-", "B" }
        << QStringList { speakA, stop, speakB };
    // The end of a reading does not clear the id and sends no notification: the message stays
    // current until the user stops it or another one starts.
    QTest::newRow("finished reading keeps its stop control")
        << QStringList { "toggle A", "finish" } << "A" << QStringList { "A" } << QStringList { speakA };
    // The id is cleared, but the engine has already finished, so no stop request is expected.
    QTest::newRow("stop after finish only clears") << QStringList { "toggle A", "finish", "toggle A" } << "-"
                                                   << QStringList { "A", "-" } << QStringList { speakA };
    // The id still goes through null as in any switch, yet without a stop request, since nothing
    // is playing.
    QTest::newRow("new reading after finish")
        << QStringList { "toggle A", "finish", "toggle B" } << "B" << QStringList { "A", "-", "B" }
        << QStringList { speakA, speakB };
    QTest::newRow("speak starts reading")
        << QStringList { "speak A" } << "A" << QStringList { "A" } << QStringList { speakA };
    // Unlike toggle, speak on the current message does nothing.
    QTest::newRow("speak same message does not restart")
        << QStringList { "speak A", "speak A" } << "A" << QStringList { "A" } << QStringList { speakA };
    // The id survives the finish, so the message still counts as current and speak is ignored here
    // too.
    QTest::newRow("speak same message after finish does not restart") << QStringList { "speak A", "finish",
        "speak A" } << "A" << QStringList { "A" } << QStringList { speakA };
    QTest::newRow("speak stops another reading")
        << QStringList { "toggle A", "speak B" } << "B" << QStringList { "A", "-", "B" }
        << QStringList { speakA, stop, speakB };
    QTest::newRow("toggle stops an automatic reading") << QStringList { "speak A",
        "toggle A" } << "-" << QStringList { "A", "-" } << QStringList { speakA, stop };
    // Start A, switch to B, switch back, stop: three readings, each with its own stop, make six
    // requests. Each start and each stop also changes the id, which makes six notifications.
    QTest::newRow("back and forth") << QStringList { "toggle A", "toggle B", "toggle A", "toggle A" } << "-"
                                    << QStringList { "A", "-", "B", "-", "A", "-" }
                                    << QStringList { speakA, stop, speakB, stop, speakA, stop };
}

void TestSpeechService::stateMachine()
{
    QFETCH(QStringList, steps);
    QFETCH(QString, expectedID);
    QFETCH(QStringList, expectedNotifications);
    QFETCH(QStringList, expectedCalls);

    auto owned = std::make_unique<FakeSynthesizer>();
    // Taken before the move, because owned is empty afterwards.
    FakeSynthesizer* synthesizer = owned.get();
    SpeechService service(std::move(owned));
    QStringList notifications;
    // Looks the id up at the moment of the signal, so the table checks the value a listener would
    // read and not just the number of signals.
    connect(&service, &SpeechService::speakingMessageIDChanged, this,
        [&] { notifications << nameOf(service.speakingMessageID()); });

    for (const QString& step : steps) {
        const QStringList words = step.split(u' ');
        // Handled first because this step has a single word, and the code below reads a second
        // one.
        if (words[0] == u"finish") {
            synthesizer->finish();
            continue;
        }
        // The second word picks the id and is also the text to read, which is why the recorded
        // requests end in A or B.
        const QUuid id = words[1] == u"A" ? kMessageA : kMessageB;
        // The result is used unchecked, so a language word in a step must be one that
        // fromRawValue() knows.
        const AppLanguage language
            = words.size() > 2 ? *AppLanguage::fromRawValue(words[2]) : AppLanguage::english;
        if (words[0] == u"toggle")
            service.toggle(words[1], id, language);
        else
            service.speak(words[1], id, language);
    }

    QCOMPARE(nameOf(service.speakingMessageID()), expectedID);
    QCOMPARE(notifications, expectedNotifications);
    QCOMPARE(synthesizer->calls, expectedCalls);
}

void TestSpeechService::voiceFollowsLanguage_data()
{
    // This column holds the raw value that fromRawValue() parses, so renaming a language's raw
    // value breaks its row as well.
    QTest::addColumn<QString>("language");
    QTest::addColumn<QString>("voice");
    QTest::newRow("english") << "english"
                             << "en-US";
    QTest::newRow("spanish") << "spanish"
                             << "es-ES";
    QTest::newRow("portuguese") << "portuguese"
                                << "pt-BR";
    QTest::newRow("french") << "french"
                            << "fr-FR";
    QTest::newRow("italian") << "italian"
                             << "it-IT";
    QTest::newRow("german") << "german"
                            << "de-DE";
    QTest::newRow("turkish") << "turkish"
                             << "tr-TR";
}

// The text goes to the engine exactly as stored: markdown, references and emoji included.
void TestSpeechService::voiceFollowsLanguage()
{
    QFETCH(QString, language);
    QFETCH(QString, voice);
    auto owned = std::make_unique<FakeSynthesizer>();
    FakeSynthesizer* synthesizer = owned.get();
    SpeechService service(std::move(owned));
    // Markup, typographic quotes, an emoji and a line break: stripping or rewriting any of them
    // would change the recorded request.
    const QString text = QStringLiteral("**Psalm 23:1** — “The LORD is my shepherd” 🙏\n- item");
    service.toggle(text, kMessageA, *AppLanguage::fromRawValue(language));
    // One entry is expected, so the text must not be split into several requests. Passing both
    // values to a single arg() call keeps a percent sign in the text from being taken as a
    // placeholder.
    QCOMPARE(synthesizer->calls, QStringList { QStringLiteral("speak %1 %2").arg(voice, text) });
}

QTEST_GUILESS_MAIN(TestSpeechService)
#include "tst_speechservice.moc"
