#pragma once

#include <QObject>
#include <QString>

#include <memory>

// A text-to-speech engine that reads one text at a time on the system's sound output.
// All calls come from the thread the object lives on (the main thread); reading happens in the
// background and the calls return at once.
class SpeechSynthesizer : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

    // Starts reading `text` with the voice for `languageCode` (a BCP 47 tag such as "en-US"); an
    // unknown code reads with the engine's default voice. A reading already running is replaced.
    virtual void speak(const QString& text, const QString& languageCode) = 0;
    // Stops the current reading at once; does nothing when idle.
    virtual void stop() = 0;
    // True from speak() until the reading ends by itself or is stopped.
    virtual bool isSpeaking() const = 0;

Q_SIGNALS:
    // A reading started by speak() ended by itself (not emitted after stop()).
    void finished();
};

// The platform's synthesizer: espeak-ng played through PulseAudio on Linux, QTextToSpeech on macOS.
std::unique_ptr<SpeechSynthesizer> createSystemSpeechSynthesizer();
