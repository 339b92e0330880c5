// The app's own path from send to the first and the 64th piece on the random-weight 3B model:
// MLXLLMEngine on LocalModel::loader(), the request built by ConversationContext from the app's
// system prompt (English, a filled profile) and a ~30-token question.
//   (a) cold: a launch with no prefix file, the request sent as soon as the load ends
//   (b) a launch with the persisted prefix file, the request sent as soon as the load ends
//   (c) a follow-up turn, sent at once
//   (b2), (c2) the same with the question typed over 3 s first
//   (d) after an idle spell and a page-out of the weights, warmUp() (the popover opens) 3 s
//       before the question is sent at once (a quick prompt)
//   (d2) the same, with the question typed over those 3 s
//   (e) the same with no warning and no typing
// Typing is what the chat does while a draft grows: every 300 ms the request the draft would
// make goes to prepareRequest(); the question grows evenly over the time.
// The model folder is laid out as the hub client keeps a copy (hard links to the model's files
// and a manifest written here, with the hub unreachable), so nothing is downloaded. Run by hand:
//   promptcache_engine_bench [--model DIR] [--threads 2] [--idle-seconds 120] [--skip-idle] [--lookup on|off]
//       [--kernels CLASS]
// --lookup off runs the engine without lookup decoding, to compare with it (on by default).
// --kernels runs another kernel class than the CPU's best (avx2, avx2-vnni, ...; see
// ComputeContext::kernelClasses); one the CPU cannot run is refused.
#include "benchsupport.h"
#include "chat/chatviewmodel.h"
#include "chat/conversationcontext.h"
#include "chat/localmodel.h"
#include "chat/localmodelstatistics.h"
#include "chat/mlxllmengine.h"
#include "orisona/compute.h"

#include <QCoreApplication>
#include <QCoroTask>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>


namespace {

using bench::Clock;
using bench::Range;
using bench::residentShare;
using bench::seconds;
namespace fs = std::filesystem;

const QString kRepo = QStringLiteral("bench-owner/Llama-3B-random");
const std::string kCommit = "0123456789abcdef0123456789abcdef01234567";

// <models>/bench-owner--Llama-3B-random/<commit>/ with hard links to the model's files (and its
// packed weights, so the load maps them), and the manifest the hub client would have written.
// The hashes are stand-ins: nothing verifies them once a copy is complete.
void layOutCopy(const fs::path& source, const fs::path& models)
{
    const fs::path repo = models / "bench-owner--Llama-3B-random";
    const fs::path copy = repo / kCommit;
    fs::create_directories(copy);
    std::string files;
    for (const char* name : { "config.json", "model.safetensors", "tokenizer.json", "tokenizer_config.json" }) {
        if (!fs::exists(copy / name))
            fs::create_hard_link(source / name, copy / name);
        if (!files.empty())
            files += ',';
        files += "{\"name\":\"" + std::string(name) + "\",\"size\":" + std::to_string(fs::file_size(copy / name))
            + ",\"sha256\":\"" + std::string(64, 'b') + "\",\"mtime\":"
            + std::to_string(fs::last_write_time(copy / name).time_since_epoch().count()) + "}";
    }
    if (fs::exists(source / "model.orisona-packed") && !fs::exists(copy / "model.orisona-packed"))
        fs::create_hard_link(source / "model.orisona-packed", copy / "model.orisona-packed");
    std::ofstream(repo / (kCommit + ".manifest.json"))
        << "{\"repo\":\"" << kRepo.toStdString() << "\",\"commit\":\"" << kCommit
        << "\",\"complete\":true,\"completedAt\":1,\"files\":[" << files << "]}\n";
}

struct Row {
    std::string name;
    ContainerStatistics stats;
    double first = 0, last = 0;
    int pieces = 0;
    std::string note;
};

struct Launch {
    Launch(const fs::path& models, int threads, bool lookup)
        : configuration([] {
            ModelConfiguration c = ModelConfiguration::application();
            c.modelId = kRepo;
            c.maxOutputTokens = 64; // the stream ends with the 64th token
            return c;
        }())
        , engine(configuration,
              LocalModel::loader(LocalModel::Options {
                  models, "http://127.0.0.1:9", {}, std::make_shared<orisona::ComputeContext>(threads), 2048, {},
                  QString::fromUtf8(ORISONA_KJV_JSON), lookup }))
        , context { configuration, AppLanguage(AppLanguage::english) }
        , summary(bench::profileSummary())
    {
        engine.setSystemPrompt(ConversationContext::systemPrompt(context.language, summary));
    }

    // Sends the history (ending with the user's question) and times the pieces; the reply is
    // appended to the history.
    // Types `question` over `duration` as the chat would hand it over, then appends it.
    void type(QList<ChatMessage>& history, const char* question, std::chrono::milliseconds duration)
    {
        const QString text = QString::fromUtf8(question);
        const auto start = Clock::now();
        for (auto next = start; next < start + duration; next += ChatViewModel::draftPrefetchInterval) {
            std::this_thread::sleep_until(next);
            const double share = std::chrono::duration<double>(Clock::now() - start) / duration;
            QList<ChatMessage> draft = history;
            draft.append(ChatMessage(ChatMessage::user, text.left(qsizetype(share * double(text.size()))).trimmed(), false));
            if (!draft.last().content.isEmpty())
                engine.prepareRequest(context.buildMessages(draft, summary));
        }
        std::this_thread::sleep_until(start + duration);
        history.append(ChatMessage(ChatMessage::user, text, false));
    }

    Row send(QList<ChatMessage>& history, const std::string& name)
    {
        Row row;
        row.name = name;
        const auto sent = Clock::now();
        GenerationStream stream = engine.generate(context.buildMessages(history, summary));
        QString reply;
        QCoro::waitFor([&]() -> QCoro::Task<> {
            while (const auto piece = co_await stream.next()) {
                if (++row.pieces == 1)
                    row.first = seconds(sent, Clock::now());
                reply += *piece;
            }
        }());
        row.last = seconds(sent, Clock::now());
        if (stream.error())
            row.note = "error: " + stream.error()->message().toStdString();
        row.stats = localContainerStatistics(*engine.container());
        history.append(ChatMessage(ChatMessage::assistant, reply, false));
        return row;
    }

    ModelConfiguration configuration;
    MLXLLMEngine engine;
    ConversationContext context;
    std::optional<QString> summary;
};

constexpr std::chrono::seconds kTyping { 3 };

const char* const kQuestions[] = {
    "I have been feeling anxious about my job and my family lately, and I struggle to pray at night. "
    "What does the Bible say about peace when worry keeps me awake?",
    "Thank you. Could you share another verse about trusting God when the future feels uncertain, and "
    "explain how I might pray it each morning?",
    "How can I lead my Thursday group through the Psalms of lament without the evening feeling heavy or "
    "hopeless for the younger members who are new to faith?",
    "Some days I feel that my prayers go unanswered. What do the Scriptures teach about waiting on the "
    "Lord with patience and hope?",
    "My sister and I have not spoken in a year. How do I take the first step toward forgiving her when "
    "the hurt still feels fresh?",
    "What would a short evening prayer look like for someone who feels far from God after a long and "
    "tiring week at work?",
};

ChatMessage user(const char* text)
{
    return ChatMessage(ChatMessage::user, QString::fromUtf8(text), false);
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    fs::path source = ORISONA_DEFAULT_BENCH_MODEL;
    int threads = 2;
    int idleSeconds = 120;
    bool idleCases = true;
    bool lookup = true;
    std::string kernelClass;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--model" && i + 1 < argc)
            source = argv[++i];
        else if (a == "--threads" && i + 1 < argc)
            threads = std::atoi(argv[++i]);
        else if (a == "--idle-seconds" && i + 1 < argc)
            idleSeconds = std::atoi(argv[++i]);
        else if (a == "--skip-idle")
            idleCases = false;
        else if (a == "--lookup" && i + 1 < argc && (std::strcmp(argv[i + 1], "on") == 0 || std::strcmp(argv[i + 1], "off") == 0))
            lookup = std::strcmp(argv[++i], "on") == 0;
        else if (a == "--kernels" && i + 1 < argc)
            kernelClass = argv[++i];
        else {
            std::cerr << "usage: promptcache_engine_bench [--model DIR] [--threads 2] [--idle-seconds 120] [--skip-idle] "
                         "[--lookup on|off] [--kernels CLASS]\n";
            return 2;
        }
    }
    if (!kernelClass.empty()) {
        try {
            orisona::ComputeContext::useKernelClass(kernelClass);
        } catch (const std::invalid_argument& e) {
            std::cerr << e.what() << "\n";
            return 2;
        }
    }
    std::printf("kernels %s\n", orisona::ComputeContext::kernelClass().c_str());
    if (!fs::exists(source / "model.safetensors")) {
        std::cerr << "no model at " << source << "; build the random-3b-model target\n";
        return 1;
    }
    // In the build folder (hard links need the model on the same file system).
    const fs::path models = fs::path(ORISONA_BENCH_WORK_DIR) / ("engine-bench-models-" + std::to_string(::getpid()));
    layOutCopy(source, models);
    const fs::path packed = models / "bench-owner--Llama-3B-random" / kCommit / "model.orisona-packed";
    std::vector<Row> rows;

    {
        Launch cold(models, threads, lookup);
        auto t = Clock::now();
        QCoro::waitFor(cold.engine.loadModel());
        std::printf("load %.2f s, state %s\n", seconds(t, Clock::now()),
            cold.engine.hasContainer() ? "ready" : "not loaded");
        if (!cold.engine.hasContainer())
            return 1;
        QList<ChatMessage> history { user(kQuestions[0]) };
        rows.push_back(cold.send(history, "(a) cold, no prefix file"));
        cold.engine.container()->waitUntilIdle();
        const std::string written = localContainerStatistics(*cold.engine.container()).prefixNote;
        rows.back().note = written.empty() ? "then the prefix file was written" : "prefix file: " + written;
    }

    std::optional<Row> typedLaunch;
    {
        Launch typed(models, threads, lookup);
        QCoro::waitFor(typed.engine.loadModel());
        QList<ChatMessage> history;
        typed.type(history, kQuestions[0], kTyping);
        typedLaunch = typed.send(history, "(b2) launch, typed 3 s");
        typedLaunch->note = typedLaunch->stats.prefixFromFile ? "prefix read from its file" : "prefix NOT from its file";
    }

    Launch launch(models, threads, lookup);
    QCoro::waitFor(launch.engine.loadModel());
    QList<ChatMessage> history { user(kQuestions[0]) };
    rows.push_back(launch.send(history, "(b) launch, persisted prefix"));
    rows.back().note = rows.back().stats.prefixFromFile ? "prefix read from its file" : "prefix NOT from its file";
    rows.push_back(*typedLaunch);
    history.append(user(kQuestions[1]));
    rows.push_back(launch.send(history, "(c) follow-up turn"));
    launch.type(history, kQuestions[4], kTyping);
    rows.push_back(launch.send(history, "(c2) follow-up, typed 3 s"));
    rows.back().note = "drafts computed " + std::to_string(rows.back().stats.prefetchedTokens) + " tokens so far";

    if (idleCases) {
        const auto mappings = bench::mappingsOf(packed);
        auto idle = [&] {
            std::this_thread::sleep_for(std::chrono::seconds(idleSeconds));
            const double before = residentShare(mappings);
            bench::pageOut(mappings);
            char note[120];
            std::snprintf(note, sizeof note, "resident %.0f %% after idle, %.0f %% after page-out", 100 * before,
                100 * residentShare(mappings));
            return std::string(note);
        };
        char at[64];
        std::string note = idle();
        launch.engine.warmUp(); // what PopoverWindow::popoverOpened does
        std::this_thread::sleep_for(kTyping);
        history.append(user(kQuestions[5]));
        std::snprintf(at, sizeof at, "; %.0f %% at send", 100 * residentShare(mappings));
        rows.push_back(launch.send(history, "(d) idle, popover 3 s before, sent at once"));
        rows.back().note = note + at;
        note = idle();
        launch.engine.warmUp();
        launch.type(history, kQuestions[2], kTyping);
        std::snprintf(at, sizeof at, "; %.0f %% at send", 100 * residentShare(mappings));
        rows.push_back(launch.send(history, "(d2) idle, popover, typed 3 s"));
        rows.back().note = note + at;
        history.append(user(kQuestions[3]));
        note = idle();
        rows.push_back(launch.send(history, "(e) idle, no warning"));
        rows.back().note = note;
    }

    std::printf("\n| case | prompt tokens | reused | computed | to 1st piece | to 64th | note |\n");
    std::printf("|---|---:|---:|---:|---:|---:|---|\n");
    for (const Row& r : rows)
        std::printf("| %s | %zu | %d | %d | %.2f s | %.2f s%s | %s |\n", r.name.c_str(), r.stats.prompt.size(),
            r.stats.reusedTokens, r.stats.computedTokens, r.first, r.last,
            r.stats.sampled.size() < 64 ? " (ended early)" : "", r.note.c_str());
    fs::remove_all(models);
    return 0;
}
