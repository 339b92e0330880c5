#pragma once

#include "chat/modelruntime.h"

#include <QDate>
#include <QString>

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>

namespace orisona {
class ComputeContext;
class HubClient;
}

// The runtime of this project (runtime/): the model hub client downloads into the models folder,
// Model::load maps the copy's packed weights file (writing it from model.safetensors at the first
// load, after which it replaces the download in the copy's manifest and the download is removed;
// damaged, it is discarded and the weights are fetched again), and a Session on the process's
// compute threads generates. No Qt beyond the strings it is handed.
class LocalModelRuntime : public ModelRuntime {
public:
    struct Options {
        // Where models are kept; empty = defaultModelsFolder(), computed at the first load.
        std::filesystem::path modelsFolder;
        // Empty = HF_ENDPOINT when set, else the endpoint this build was configured with.
        std::string endpoint;
        // Certificate authorities to trust instead of the system's (tests).
        std::filesystem::path caFile;
        // The process's compute threads; null = a context of every available core.
        std::shared_ptr<orisona::ComputeContext> compute;
        // KV cache capacity of the session in tokens (prompt plus reply).
        int contextTokens = 4096;
        // The day the chat template's date line shows; empty = the local calendar day.
        std::function<QDate()> today;
        // A Bible in the app's JSON layout (a file or resource path) whose text lookup decoding
        // drafts from, indexed after each load on a thread of its own; empty = none.
        QString lookupText = QStringLiteral(":/orisona/resources/bible_en_kjv.json");
        // Lookup decoding (the same replies in fewer passes); off only to compare with it.
        bool lookup = true;
    };

    explicit LocalModelRuntime(Options options);
    ~LocalModelRuntime() override;

    // "OrisonaDesk/Models" under the user's application data folder (created), or under the
    // cache folder when that cannot be created.
    static std::filesystem::path defaultModelsFolder();
    // The packed weights file the runtime keeps beside a copy's files.
    static std::filesystem::path packedWeightsFile(const std::filesystem::path& modelFolder);
    // Where the system prompts' KV caches are kept: a folder of their own in the models folder.
    static std::filesystem::path prefixCacheFolder(const std::filesystem::path& modelsFolder);

    // Scratch memory is what this runtime keeps for reuse between calls: the session's
    // per-batch buffers, whose batch size is chosen to fit `bytes`.
    void setCacheLimit(std::uint64_t bytes) override;
    std::shared_ptr<ModelContainer> load(const ModelConfiguration& configuration, const QString& revision,
        const ProgressCallback& progress, std::stop_token cancel) override;

private:
    Options m_options;
    std::mutex m_mutex;
    std::uint64_t m_cacheLimit = 0;
    // Created once, at the first load, and shared by every later load.
    std::unique_ptr<orisona::HubClient> m_hub;
};
