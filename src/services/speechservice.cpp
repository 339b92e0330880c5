/*
 * Reads one message aloud at a time and remembers its id. Both entry points go through toggle,
 * which stops the running speech before starting another.
 */
#include "services/speechservice.h"

SpeechService::SpeechService(QObject* parent)
    : SpeechService(createSystemSpeechSynthesizer(), parent)
{
}

SpeechService::SpeechService(std::unique_ptr<SpeechSynthesizer> synthesizer, QObject* parent)
    : QObject(parent)
    , m_synthesizer(std::move(synthesizer))
{
}

SpeechService::~SpeechService() = default;

void SpeechService::toggle(const QString& text, const QUuid& id, AppLanguage language)
{
    // A null current id is unequal to every id, the null one included.
    const bool wasCurrent = !m_speakingMessageID.isNull() && id == m_speakingMessageID;
    if (m_synthesizer->isSpeaking())
        m_synthesizer->stop();
    // Clearing first means a switch from one message to another signals twice, once for the null
    // id and once for the new one.
    setSpeakingMessageID({});
    if (wasCurrent)
        return;
    setSpeakingMessageID(id);
    m_synthesizer->speak(text, language.speechVoiceLanguage());
}

void SpeechService::speak(const QString& text, const QUuid& id, AppLanguage language)
{
    // Repeating the current id changes nothing here, whereas toggle would stop the reading.
    if (!m_speakingMessageID.isNull() && id == m_speakingMessageID)
        return;
    toggle(text, id, language);
}

void SpeechService::setSpeakingMessageID(const QUuid& id)
{
    if (m_speakingMessageID == id)
        return;
    m_speakingMessageID = id;
    Q_EMIT speakingMessageIDChanged();
}
