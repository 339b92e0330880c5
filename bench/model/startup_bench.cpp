// The app's model load on the random-weight 3B model, as a user meets it: the first start after
// a download (the packed weights are written from model.safetensors, which is then removed) and
// a later start (the packed weights are mapped), each in a process of its own, in interleaved
// rounds. Per start: the load's wall time, the models folder's disk use, resident anonymous and
// file-backed memory after the load and after generating, and decode speed through the app's
// runtime (LocalModel::loader(); the copy laid out as the hub client keeps one, the hub
// unreachable, so nothing is downloaded). Run by hand:
//   startup_bench [--model DIR] [--threads 2] [--rounds 3] [--gen-tokens 64]
#include "chat/localmodel.h"
#include "chat/modelconfiguration.h"
#include "orisona/compute.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const QString kRepo = QStringLiteral("bench-owner/Llama-3B-random");
const std::string kCommit = "0123456789abcdef0123456789abcdef01234567";

// <models>/bench-owner--Llama-3B-random/<commit>/ with hard links to the published files (no
// packed weights) and the manifest the hub client writes for a verified download; the hashes
// are stand-ins, nothing verifies them once a copy is complete.
void layOutDownload(const fs::path& source, const fs::path& models)
{
    const fs::path repo = models / "bench-owner--Llama-3B-random";
    const fs::path copy = repo / kCommit;
    fs::create_directories(copy);
    std::string files;
    for (const char* name :
        { "config.json", "model.safetensors", "tokenizer.json", "tokenizer_config.json" }) {
        fs::create_hard_link(source / name, copy / name);
        if (!files.empty())
            files += ',';
        files += "{\"name\":\"" + std::string(name) + "\",\"size\":"
            + std::to_string(fs::file_size(copy / name)) + ",\"sha256\":\"" + std::string(64, 'b')
            + "\",\"mtime\":" + std::to_string(fs::last_write_time(copy / name).time_since_epoch().count())
            + "}";
    }
    std::ofstream(repo / (kCommit + ".manifest.json"))
        << "{\"repo\":\"" << kRepo.toStdString() << "\",\"commit\":\"" << kCommit
        << "\",\"complete\":true,\"completedAt\":1,\"files\":[" << files << "]}\n";
}

// Bytes the folder's files take on disk (allocated blocks; links not followed).
double diskMiB(const fs::path& dir)
{
    std::uint64_t bytes = 0;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
        struct stat st { };
        if (::lstat(entry.path().c_str(), &st) == 0 && S_ISREG(st.st_mode))
            bytes += std::uint64_t(st.st_blocks) * 512;
    }
    return double(bytes) / 1048576.0;
}

struct Resident {
    double anonymousMiB = 0, fileMiB = 0;
};

Resident resident()
{
    Resident r;
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        long kib = 0;
        if (std::sscanf(line.c_str(), "RssAnon: %ld kB", &kib) == 1)
            r.anonymousMiB = double(kib) / 1024.0;
        else if (std::sscanf(line.c_str(), "RssFile: %ld kB", &kib) == 1)
            r.fileMiB = double(kib) / 1024.0;
    }
    return r;
}

// One start in this process: load, measure, generate `tokens` events, measure.
int start(const char* name, const fs::path& models, int threads, int tokens)
{
    auto compute = std::make_shared<orisona::ComputeContext>(threads);
    const ModelLoader load = LocalModel::loader(LocalModel::Options { models, "http://127.0.0.1:9", {}, compute, 2048, {} });
    ModelLoadRequest request;
    request.configuration = ModelConfiguration::application();
    request.configuration.modelId = kRepo;
    request.revision = QStringLiteral("main");
    const auto t0 = Clock::now();
    std::shared_ptr<ModelContainer> container;
    try {
        container = load(request);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s: load failed: %s\n", name, e.what());
        return 1;
    }
    const double loadSeconds = std::chrono::duration<double>(Clock::now() - t0).count();
    const Resident loaded = resident();
    const double disk = diskMiB(models);

    QList<ChatMessage> messages { ChatMessage(ChatMessage::system, QStringLiteral("Be brief."), false),
        ChatMessage(ChatMessage::user, QStringLiteral("What does Psalm 23 say about fear?"), false) };
    GenerationParameters parameters;
    parameters.temperature = 0;
    int events = 0;
    Clock::time_point first, last;
    container->generate(
        messages, parameters,
        [&](const std::optional<QString>&) {
            last = Clock::now();
            if (++events == 1)
                first = last;
            return events < tokens;
        },
        {});
    const double decode
        = events > 1 ? (events - 1) / std::chrono::duration<double>(last - first).count() : 0.0;
    const Resident generated = resident();
    std::printf("%-12s load %6.3f s | models folder %7.0f MiB | after load: anon %5.0f MiB, file %5.0f MiB | "
                "after %d tokens: anon %5.0f MiB, file %5.0f MiB | decode %.2f tok/s\n",
        name, loadSeconds, disk, loaded.anonymousMiB, loaded.fileMiB, events, generated.anonymousMiB,
        generated.fileMiB, decode);
    std::fflush(stdout);
    return 0;
}

int inChild(const char* name, const fs::path& models, int threads, int tokens)
{
    std::fflush(stdout); // else the child prints what the parent buffered once more
    const pid_t pid = ::fork();
    if (pid == 0)
        ::_exit(start(name, models, threads, tokens));
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

} // namespace

int main(int argc, char** argv)
{
    fs::path model = ORISONA_DEFAULT_BENCH_MODEL;
    int threads = 2, rounds = 3, tokens = 64;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const bool hasValue = i + 1 < argc;
        if (a == "--model" && hasValue)
            model = argv[++i];
        else if (a == "--threads" && hasValue)
            threads = std::atoi(argv[++i]);
        else if (a == "--rounds" && hasValue)
            rounds = std::atoi(argv[++i]);
        else if (a == "--gen-tokens" && hasValue)
            tokens = std::atoi(argv[++i]);
        else {
            std::fprintf(
                stderr, "usage: startup_bench [--model DIR] [--threads 2] [--rounds 3] [--gen-tokens 64]\n");
            return 2;
        }
    }
    if (!fs::exists(model / "model.safetensors")) {
        std::fprintf(stderr, "no model at %s; build the random-3b-model target\n", model.c_str());
        return 1;
    }
    const fs::path work = fs::path(ORISONA_BENCH_WORK_DIR) / ("startup-" + std::to_string(::getpid()));
    std::printf(
        "model %s, %d threads, %d rounds (first start, later start)\n", model.c_str(), threads, rounds);
    std::fflush(stdout);
    int failed = 0;
    for (int round = 0; round < rounds; ++round) {
        const fs::path models = work / "Models";
        fs::remove_all(work);
        layOutDownload(model, models);
        std::printf("round %d: models folder before the first start %.0f MiB\n", round + 1, diskMiB(models));
        failed |= inChild("first start", models, threads, tokens);
        failed |= inChild("later start", models, threads, tokens);
        fs::remove_all(work);
    }
    return failed;
}
