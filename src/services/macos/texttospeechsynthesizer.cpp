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

    bool isSpeaking() const override { return m_speaking; }

private:
    QTextToSpeech m_speech;
    bool m_speaking = false;
};

} // namespace

std::unique_ptr<SpeechSynthesizer> createSystemSpeechSynthesizer()
{
    return std::make_unique<TextToSpeechSynthesizer>();
}
