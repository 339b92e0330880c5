#pragma once
// Helpers shared by the tests that run the local model engine on a tiny model.
#include "chat/mlxllmengine.h"
#include "fakeengines.h"
#include "fakesynthesizer.h"
#include "services/speechservice.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <chrono>
#include <filesystem>
#include <optional>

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
