#pragma once
// A synthesizer that reads nothing aloud and records what it is asked. A reading lasts from
// speak() until finish() (the reading ending by itself) or stop().
#include "services/speechsynthesizer.h"

#include <QString>
#include <QStringList>

class FakeSynthesizer : public SpeechSynthesizer {
public:
    void speak(const QString& text, const QString& languageCode) override
    {
        calls << QStringLiteral("speak %1 %2").arg(languageCode, text);
        spoken << languageCode + QStringLiteral(": ") + text;
        texts << text;
        m_speaking = true;
    }
    void stop() override
    {
        calls << QStringLiteral("stop");
        m_speaking = false;
    }
    bool isSpeaking() const override { return m_speaking; }

    // The current reading ends by itself.
    void finish()
    {
        m_speaking = false;
        Q_EMIT finished();
    }

    QStringList calls; // "speak <language> <text>" and "stop", in order
    QStringList spoken; // "<language>: <text>" per reading
    QStringList texts; // the text of each reading

private:
    bool m_speaking = false;
};
