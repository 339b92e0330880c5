#pragma once
// Stand-ins shared by the tests that run the local model engine on a tiny model.
#include "chat/mlxllmengine.h"
#include "services/speechservice.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <chrono>
#include <filesystem>
#include <optional>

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

// The tiny model ctest makes (ORISONA_TINY_MODEL), or nullopt when it was not made.
inline std::optional<std::filesystem::path> tinyModelFolder()
{
    const QByteArray model = qgetenv("ORISONA_TINY_MODEL");
    if (model.isEmpty() || !std::filesystem::exists(std::filesystem::path(model.toStdString()) / "model.safetensors"))
        return std::nullopt;
    return std::filesystem::path(model.toStdString());
}

// Copies only the files the model maker publishes (other tests may write beside them) into
// `served`, the folder a hub emulator serves.
inline void stageForServing(const std::filesystem::path& model, const std::filesystem::path& served)
{
    std::filesystem::create_directories(served);
    for (const char* name : { "config.json", "model.safetensors", "tokenizer.json", "tokenizer_config.json" })
        std::filesystem::copy_file(model / name, served / name);
}
