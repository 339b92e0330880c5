#include "services/speechsynthesizer.h"

#include <QLocale>
#include <QTextToSpeech>
#include <QVoice>

namespace {

// The system synthesizer through Qt's text-to-speech module (AVSpeechSynthesizer underneath).
class TextToSpeechSynthesizer : public SpeechSynthesizer {
public:
    TextToSpeechSynthesizer()
    {
        connect(&m_speech, &QTextToSpeech::stateChanged, this, [this](QTextToSpeech::State state) {
            if (state == QTextToSpeech::Ready && m_speaking) {
                m_speaking = false;
                Q_EMIT finished();
            }
        });
    }

    void speak(const QString& text, const QString& languageCode) override
    {
        m_speaking = false;
        m_speech.stop();
        // QTextToSpeech maps its rate [-1, 1] linearly onto AVSpeechUtterance's [0, 1], 0 being the
        // default 0.5; 0.96 × 0.5 = 0.48 is therefore -0.04.
        m_speech.setRate(-0.04);
        const QLocale locale(languageCode);
        QVoice chosen;
        bool found = false;
        m_speech.setLocale(locale);
        for (const QVoice& voice : m_speech.availableVoices()) {
            if (voice.locale() == locale) {
                chosen = voice;
                found = true;
                break;
            }
        }
        if (found)
            m_speech.setVoice(chosen);
        else
            m_speech.setLocale(QLocale::system());
        m_speaking = true;
        m_speech.say(text);
    }

    void stop() override
    {
        m_speaking = false;
        m_speech.stop();
    }

    // The engine's state as well: a Ready reported late for a stopped reading clears m_speaking
    // while the next reading runs; and right after say() the engine may not report Speaking yet.
    bool isSpeaking() const override { return m_speaking || m_speech.state() == QTextToSpeech::Speaking; }

private:
    QTextToSpeech m_speech;
    bool m_speaking = false; // a reading was started and neither stopped nor finished
};

} // namespace

std::unique_ptr<SpeechSynthesizer> createSystemSpeechSynthesizer()
{
    return std::make_unique<TextToSpeechSynthesizer>();
}
