/*
 * Tests speech through espeak-ng at two levels: the engine, which hands 16-bit samples to a
 * callback while synthesize() runs, and the synthesizer, which starts a reading and signals its
 * end. Engine tests that need the audio or the chosen voice go through read(), which gathers the
 * chunks into one result. Where a synthesizer test expects finished(), it waits with a QTRY macro
 * that keeps events running. Platforms other than Linux get a single skipped test.
 */
#include <QTest>

#if defined(Q_OS_LINUX)

#include "services/linux/espeakengine.h"
#include "services/linux/espeaksynthesizer.h"

#include <espeak-ng/speak_lib.h>

#include <QElapsedTimer>
#include <QSet>
#include <QSignalSpy>

#include <vector>

namespace {

const char* const kVoiceCodes[] = { "en-US", "es-ES", "pt-BR", "fr-FR", "it-IT", "de-DE", "tr-TR" };

struct Reading {
    EspeakEngine::Result result;
    std::vector<std::int16_t> samples;
};

Reading read(EspeakEngine& engine, const char* text, const char* code)
{
    Reading reading;
    // The sink copies the chunks so they outlive the call, and returns true to ask for more; false
    // would end the synthesis early.
    reading.result = engine.synthesize(text, code, [&](const std::int16_t* samples, std::size_t count) {
        reading.samples.insert(reading.samples.end(), samples, samples + count);
        return true;
    });
    return reading;
}

// Samples range from -32768 to 32767, so a peak above 1000 is about 3% of full scale. An empty
// vector counts as silent.
bool hasSound(const std::vector<std::int16_t>& samples)
{
    for (std::int16_t sample : samples)
        if (sample > 1000 || sample < -1000)
            return true;
    return false;
}

} // namespace

class TestEspeakEngine : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase()
    {
        EspeakEngine engine;
        QVERIFY2(engine.isValid(), "espeak-ng could not initialise (espeak-ng-data missing?)");
    }

    void everyLanguageHasItsOwnVoice()
    {
        EspeakEngine engine;
        QSet<QString> voices;
        for (const char* code : kVoiceCodes) {
            // The text mixes Markdown, typographic quotes, an emoji, a tag and double brackets,
            // which espeak-ng can take as phoneme notation; none of it may cut the reading short.
            const Reading reading
                = read(engine, "**Psalm 23:1** — “The LORD is my shepherd” 🙏 <b> & [[x]] 123", code);
            QVERIFY2(reading.result.completed, code);
            // Half a second at least: the text takes well over that at any speaking rate.
            QVERIFY2(reading.samples.size() > std::size_t(engine.sampleRate() / 2), code);
            QVERIFY2(hasSound(reading.samples), code);
            voices.insert(QString::fromStdString(reading.result.voiceIdentifier));
            // The language of the chosen voice matches the code's language subtag.
            QVERIFY2(QString::fromStdString(reading.result.voiceIdentifier)
                         .contains(QString::fromLatin1(code).left(2), Qt::CaseInsensitive),
                reading.result.voiceIdentifier.c_str());
        }
        // The set drops duplicates: if two of the seven codes shared a voice, its size would be 6.
        QCOMPARE(voices.size(), int(std::size(kVoiceCodes)));
    }

    // An unknown code must not keep the previous voice (the engine's own behaviour when a
    // selection fails): it reads with the default voice.
    void unknownVoiceFallsBackToDefault_data()
    {
        QTest::addColumn<QString>("code");
        QTest::newRow("unknown language") << "xx-YY";
        QTest::newRow("empty") << "";
        QTest::newRow("garbage") << "!!";
    }
    void unknownVoiceFallsBackToDefault()
    {
        QFETCH(QString, code);
        EspeakEngine engine;
        const std::string defaultVoice = engine.voiceFor("en");
        // German comes first so that the engine holds a voice other than the default; otherwise
        // the last comparison would pass even if a failed selection kept the old voice.
        QVERIFY(read(engine, "Hallo", "de-DE").result.voiceIdentifier != defaultVoice);
        const Reading reading = read(engine, "Hello", code.toStdString().c_str());
        QVERIFY(reading.result.completed);
        QVERIFY(!reading.samples.empty());
        QCOMPARE(reading.result.voiceIdentifier, defaultVoice);
    }

    void speaksSlightlySlowerThanDefault()
    {
        EspeakEngine engine;
        read(engine, "Amen", "en-US");
        // The argument 1 asks espeak-ng for the value in use; 0 would return its default.
        QCOMPARE(espeak_GetParameter(espeakRATE, 1), 168); // 0.96 × 175 words per minute
    }

    void sinkCanStopSynthesis()
    {
        EspeakEngine engine;
        std::size_t chunks = 0;
        const auto result
            = engine.synthesize("In the beginning God created the heaven and the earth. And the "
                                "earth was without form, and void.",
                "en-US", [&](const std::int16_t*, std::size_t) {
                    ++chunks;
                    return false;
                });
        QVERIFY(!result.completed);
        // Exactly one call: once the sink has returned false, it must not be called again.
        QCOMPARE(chunks, std::size_t(1));
    }

    // Without a sound server the reading is skipped; either way it ends and the main thread never
    // waits for it.
    void synthesizerEndsReading()
    {
        EspeakSynthesizer synthesizer;
        QSignalSpy finished(&synthesizer, &SpeechSynthesizer::finished);
        synthesizer.speak(QStringLiteral("Grace"), QStringLiteral("fr-FR"));
        QVERIFY(synthesizer.isSpeaking());
        QTRY_COMPARE_WITH_TIMEOUT(finished.size(), 1, 20000);
        QVERIFY(!synthesizer.isSpeaking());
    }

    void stoppedReadingDoesNotFinish()
    {
        EspeakSynthesizer synthesizer;
        QSignalSpy finished(&synthesizer, &SpeechSynthesizer::finished);
        synthesizer.speak(QStringLiteral("First reading"), QStringLiteral("en-US"));
        synthesizer.stop();
        QVERIFY(!synthesizer.isSpeaking());
        synthesizer.speak(QStringLiteral("Second reading"), QStringLiteral("de-DE"));
        QTRY_COMPARE_WITH_TIMEOUT(finished.size(), 1, 20000);
        // A late finished() from the stopped reading could still arrive; the extra wait gives it
        // time to show up as a count of 2.
        QTest::qWait(200);
        QCOMPARE(finished.size(), 1);
    }

    void destroyedWhileReading()
    {
        auto synthesizer = std::make_unique<EspeakSynthesizer>();
        // The long text makes it likely that the reading is still under way when reset() runs.
        // Nothing is asserted: the destructor has to return without a crash or hang.
        synthesizer->speak(QString(2000, u'a'), QStringLiteral("it-IT"));
        synthesizer.reset();
    }
};

#else

class TestEspeakEngine : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void linuxOnly() { QSKIP("espeak-ng is the Linux synthesizer"); }
};

#endif

QTEST_GUILESS_MAIN(TestEspeakEngine)
#include "tst_espeakengine.moc"
