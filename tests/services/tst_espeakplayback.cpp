// espeak-ng readings played through a real PulseAudio server: the test starts a private daemon
// whose only sink is a null sink (it consumes audio at the playback pace, no device needed).
#include <QTest>

#if defined(Q_OS_LINUX)

#include "services/linux/espeakengine.h"
#include "services/linux/espeaksynthesizer.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <csignal>
#include <sys/prctl.h>

namespace {

const QString kSentence = QStringLiteral("The Lord is my shepherd; I shall not want.");

// Length in milliseconds of what the engine produces for `text`.
qint64 spokenMilliseconds(const QString& text, const char* code)
{
    EspeakEngine engine;
    std::size_t samples = 0;
    engine.synthesize(text.toStdString(), code, [&](const std::int16_t*, std::size_t count) {
        samples += count;
        return true;
    });
    return qint64(samples) * 1000 / engine.sampleRate();
}

} // namespace

class TestEspeakPlayback : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void playsAtSpeakingPace();
    void stopEndsPlaybackPromptly();

private:
    QTemporaryDir m_runtime;
    QProcess m_server;
};

void TestEspeakPlayback::initTestCase()
{
    const QString pulseaudio = QStandardPaths::findExecutable(QStringLiteral("pulseaudio"));
    if (pulseaudio.isEmpty())
        QSKIP("needs the pulseaudio daemon");
    QVERIFY(m_runtime.isValid());
    const QString socket = m_runtime.filePath(QStringLiteral("native"));
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("HOME"), m_runtime.path());
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), m_runtime.path());
    m_server.setProcessEnvironment(environment);
    m_server.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    m_server.setStandardOutputFile(QProcess::nullDevice());
    // The daemon must not outlive a crashed test.
    m_server.setChildProcessModifier([] { prctl(PR_SET_PDEATHSIG, SIGTERM); });
    m_server.start(pulseaudio,
        { "-n", "--daemonize=no", "--exit-idle-time=20", "--use-pid-file=no", "--log-level=error",
            "--load=module-null-sink sink_name=silence",
            "--load=module-native-protocol-unix auth-anonymous=1 socket=" + socket });
    QVERIFY(m_server.waitForStarted());
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(socket), 10000);
    qputenv("PULSE_SERVER", "unix:" + socket.toLocal8Bit());
}

void TestEspeakPlayback::cleanupTestCase()
{
    if (m_server.state() != QProcess::NotRunning) {
        m_server.terminate();
        if (!m_server.waitForFinished(5000))
            m_server.kill();
    }
}

// finished() comes when the audio has been played, not when it has been synthesized (which
// takes a small fraction of the time).
void TestEspeakPlayback::playsAtSpeakingPace()
{
    const qint64 duration = spokenMilliseconds(kSentence, "en-US");
    QVERIFY(duration > 1000);
    EspeakSynthesizer synthesizer;
    QSignalSpy finished(&synthesizer, &SpeechSynthesizer::finished);
    QElapsedTimer clock;
    clock.start();
    synthesizer.speak(kSentence, QStringLiteral("en-US"));
    QVERIFY(synthesizer.isSpeaking());
    QTRY_COMPARE_WITH_TIMEOUT(finished.size(), 1, int(duration) + 10000);
    QVERIFY2(clock.elapsed() >= duration * 8 / 10,
        qPrintable(
            QStringLiteral("finished after %1 ms, audio lasts %2 ms").arg(clock.elapsed()).arg(duration)));
    QVERIFY(!synthesizer.isSpeaking());
}

// A long reading is cut off: the next one starts and ends long before the first would have.
void TestEspeakPlayback::stopEndsPlaybackPromptly()
{
    QString longText;
    for (int i = 0; i < 12; ++i)
        longText += kSentence + u' ';
    const qint64 longDuration = spokenMilliseconds(longText, "de-DE");
    EspeakSynthesizer synthesizer;
    QSignalSpy finished(&synthesizer, &SpeechSynthesizer::finished);
    QElapsedTimer clock;
    clock.start();
    synthesizer.speak(longText, QStringLiteral("de-DE"));
    QTest::qWait(500);
    QCOMPARE(finished.size(), 0);
    synthesizer.stop();
    synthesizer.speak(QStringLiteral("Amen."), QStringLiteral("en-US"));
    QTRY_COMPARE_WITH_TIMEOUT(finished.size(), 1, int(longDuration));
    // The null sink takes up to 2 s to start a new stream; the long reading would take ~35 s.
    QVERIFY2(clock.elapsed() < longDuration / 3,
        qPrintable(
            QStringLiteral("%1 ms; the first reading lasts %2 ms").arg(clock.elapsed()).arg(longDuration)));
}

#else

class TestEspeakPlayback : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void linuxOnly() { QSKIP("espeak-ng is the Linux synthesizer"); }
};

#endif

QTEST_GUILESS_MAIN(TestEspeakPlayback)
#include "tst_espeakplayback.moc"
