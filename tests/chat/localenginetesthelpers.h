#pragma once
// Stand-ins shared by the tests that run the local model engine on a tiny model.
#include "chat/mlxllmengine.h"
#include "services/speechservice.h"

#include <QList>
#include <QString>

#include <chrono>

// Reads nothing aloud.
class SilentSynthesizer : public SpeechSynthesizer {
public:
    void speak(const QString&, const QString&) override { }
    void stop() override { }
    bool isSpeaking() const override { return false; }
};

// Pauses between load attempts cost no time; each is recorded.
class InstantClock : public EngineClock {
public:
    QList<std::chrono::milliseconds> pauses;
    QCoro::Task<> sleep(std::chrono::milliseconds duration) override
    {
        pauses << duration;
        co_await engine_await::NextTurn();
    }
};
