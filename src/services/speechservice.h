#pragma once

#include "i18n/applanguage.h"
#include "services/speechsynthesizer.h"

#include <QObject>
#include <QUuid>

#include <memory>

// Reads assistant replies aloud and remembers which message it last started, so that message's
// bubble shows a stop control. The id is kept when a reading ends by itself; only the next
// toggle() or speak() clears it. Main thread only.
class SpeechService : public QObject {
    Q_OBJECT
    // Null when no reading has been started (or the last one was stopped by toggle()).
    Q_PROPERTY(QUuid speakingMessageID READ speakingMessageID NOTIFY speakingMessageIDChanged)
public:
    // Uses the platform synthesizer.
    explicit SpeechService(QObject* parent = nullptr);
    explicit SpeechService(std::unique_ptr<SpeechSynthesizer> synthesizer, QObject* parent = nullptr);
    ~SpeechService() override;

    QUuid speakingMessageID() const { return m_speakingMessageID; }
    SpeechSynthesizer* synthesizer() const { return m_synthesizer.get(); }

    // The speaker button: stops the reading of `id` when it is the current message, otherwise
    // stops any reading and reads `text` in the voice of `language`.
    Q_INVOKABLE void toggle(const QString& text, const QUuid& id, AppLanguage language);
    // Automatic reading: does nothing when `id` is already the current message, else toggle().
    Q_INVOKABLE void speak(const QString& text, const QUuid& id, AppLanguage language);

Q_SIGNALS:
    void speakingMessageIDChanged();

private:
    void setSpeakingMessageID(const QUuid& id);

    std::unique_ptr<SpeechSynthesizer> m_synthesizer;
    QUuid m_speakingMessageID;
};
