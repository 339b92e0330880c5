#pragma once

#include "services/linux/espeakengine.h"
#include "services/speechsynthesizer.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

// Reads with espeak-ng on a worker thread and plays the samples through PulseAudio's simple API
// as they are produced. Without a sound server the reading is skipped silently (and finished()
// follows at once). The main thread never waits for synthesis or playback; stop() takes effect
// within one 100 ms chunk.
class EspeakSynthesizer : public SpeechSynthesizer {
    Q_OBJECT
public:
    explicit EspeakSynthesizer(QObject* parent = nullptr);
    ~EspeakSynthesizer() override;

    void speak(const QString& text, const QString& languageCode) override;
    void stop() override;
    bool isSpeaking() const override { return m_speaking; }

private:
    struct Request {
        std::string text;
        std::string languageCode;
        std::uint64_t generation;
    };

    void run();
    void read(const Request& request);
    void readingEnded(std::uint64_t generation);

    std::optional<EspeakEngine> m_engine; // worker thread only; made there (loading takes ~20 ms)
    // Each speak() and stop() starts a new generation; the worker abandons a reading as soon as
    // its generation is no longer the current one.
    std::atomic<std::uint64_t> m_generation { 0 };
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::optional<Request> m_pending; // guarded by m_mutex
    bool m_quit = false; // guarded by m_mutex
    bool m_speaking = false; // main thread only
    std::thread m_worker;
};
