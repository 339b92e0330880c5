// orisona-llm download: fetch a model repository from the hub into a models folder, laid out as
// the app lays it out, with a progress bar on a terminal.
#include "command.h"

#include "orisona/hub.h"
#include "orisona/packedcheck.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <thread>

#include <pthread.h>
#include <unistd.h>

namespace {

const char* kUsage = "download <owner/name> [--dir MODELS] [--revision main] [--endpoint URL] [--ca-file PEM]";

const char* phaseName(orisona::HubProgress::Phase phase)
{
    switch (phase) {
    case orisona::HubProgress::Phase::Listing:
        return "listing";
    case orisona::HubProgress::Phase::Downloading:
        return "downloading";
    case orisona::HubProgress::Phase::Verifying:
        return "verifying";
    case orisona::HubProgress::Phase::Done:
        return "done";
    }
    return "";
}

int run(std::span<char*> args)
{
    std::string repo, dir = ".", revision = "main";
    orisona::HubOptions options;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string_view a = args[i];
        const bool hasValue = i + 1 < args.size();
        if (a == "--dir" && hasValue)
            dir = args[++i];
        else if (a == "--revision" && hasValue)
            revision = args[++i];
        else if (a == "--endpoint" && hasValue)
            options.endpoint = args[++i];
        else if (a == "--ca-file" && hasValue)
            options.caFile = args[++i];
        else if (!a.starts_with("--") && repo.empty())
            repo = a;
        else
            throw std::runtime_error(std::string("unexpected argument '") + std::string(a) + "'; usage: " + kUsage);
    }
    if (repo.empty())
        throw std::runtime_error(std::string("usage: ") + kUsage);
    options.modelsDir = dir;
    // Packed weights the app made in this folder whose time or size changed are read in full
    // and kept when they still hold what was recorded.
    options.checkReplacement = orisona::packedWeightsChecker();
    // HF_ENDPOINT (when --endpoint is not given), HF_HUB_OFFLINE and the Hugging Face cache.
    orisona::HubClient client(orisona::HubClient::withEnvironment(options));

    // Ctrl-C stops the download. A signal handler may not request a stop, so SIGINT is blocked
    // (also for the threads started from here on) and taken by a thread of its own.
    sigset_t interrupt;
    sigemptyset(&interrupt);
    sigaddset(&interrupt, SIGINT);
    pthread_sigmask(SIG_BLOCK, &interrupt, nullptr);
    std::stop_source interrupted;
    std::jthread watcher([&interrupt, &interrupted](std::stop_token done) {
        const timespec tick { 0, 100'000'000 };
        while (!done.stop_requested())
            if (sigtimedwait(&interrupt, nullptr, &tick) == SIGINT) {
                interrupted.request_stop();
                return;
            }
    });
    const bool tty = ::isatty(STDERR_FILENO);
    const auto start = std::chrono::steady_clock::now();
    orisona::HubProgress::Phase lastPhase = orisona::HubProgress::Phase::Done;
    std::string lastFile;
    int lastTenth = -1;
    auto onProgress = [&](const orisona::HubProgress& p) {
        const double fraction = p.bytesTotal ? double(p.bytesDone) / double(p.bytesTotal) : 0.0;
        if (tty) {
            const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            constexpr int width = 30;
            const int filled = int(fraction * width);
            std::string bar(std::size_t(filled), '#');
            bar.resize(width, ' ');
            std::fprintf(stderr, "\r\033[K[%s] %5.1f %% %8.1f / %.1f MB %6.1f MB/s %s %s", bar.c_str(), 100.0 * fraction,
                double(p.bytesDone) / 1e6, double(p.bytesTotal) / 1e6,
                seconds > 0 ? double(p.bytesDone) / 1e6 / seconds : 0.0, phaseName(p.phase), p.file.c_str());
            std::fflush(stderr);
            return;
        }
        // Not a terminal: a line per phase or file, and one per tenth of the bytes.
        const int tenth = int(fraction * 10);
        if (p.phase != lastPhase || p.file != lastFile || tenth != lastTenth) {
            std::fprintf(stderr, "%s %s %llu/%llu bytes\n", phaseName(p.phase), p.file.c_str(),
                static_cast<unsigned long long>(p.bytesDone), static_cast<unsigned long long>(p.bytesTotal));
            lastPhase = p.phase;
            lastFile = p.file;
            lastTenth = tenth;
        }
    };
    const orisona::HubSnapshot snapshot = client.download(repo, revision, onProgress, interrupted.get_token());
    if (tty)
        std::fprintf(stderr, "\n");
    if (snapshot.offline)
        std::printf("the hub cannot be reached (%s); a complete copy is already here: %s (commit %s)\n",
            snapshot.offlineReason.c_str(), snapshot.directory.c_str(), snapshot.commit.c_str());
    else
        std::printf("%s at commit %s: complete and verified in %s (%.1f MB fetched)\n", repo.c_str(),
            snapshot.commit.c_str(), snapshot.directory.c_str(), double(snapshot.downloadedBytes) / 1e6);
    return 0;
}

const orisona::cli::Registration reg { "download", kUsage, &run };

} // namespace
