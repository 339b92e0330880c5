/*
 * Speaks text aloud on a worker thread, which synthesizes it and writes the samples to a
 * PulseAudio stream. speak() leaves a request in a single slot and wakes run(), which passes it to
 * read(). Each request carries the generation it was made under, and a reading that finds the
 * counter has moved on gives up. A reading that was not overtaken posts readingEnded() back to the
 * object's own thread, where finished() is emitted.
 */
#include "services/linux/espeaksynthesizer.h"

#include <pulse/error.h>
#include <pulse/simple.h>

#include <memory>

namespace {

struct PulseStreamDeleter {
    void operator()(pa_simple* stream) const { pa_simple_free(stream); }
};
using PulseStream = std::unique_ptr<pa_simple, PulseStreamDeleter>;

// Connects a playback stream for 16-bit mono at `sampleRate`, or returns null when there is no
// sound server. The small target length makes writes block at the playback pace, so a stop
// request is noticed within about 100 ms.
PulseStream openPlayback(int sampleRate)
{
    pa_sample_spec spec {};
    spec.format = PA_SAMPLE_S16NE;
    spec.rate = static_cast<std::uint32_t>(sampleRate);
    spec.channels = 1;
    pa_buffer_attr attributes {};
    attributes.maxlength = static_cast<std::uint32_t>(-1);
    // The size is in bytes: at 22050 Hz, 100 ms is 2205 samples of 2 bytes, so 4410.
    attributes.tlength = static_cast<std::uint32_t>(pa_usec_to_bytes(100 * 1000, &spec));
    attributes.prebuf = static_cast<std::uint32_t>(-1);
    attributes.minreq = static_cast<std::uint32_t>(-1);
    attributes.fragsize = static_cast<std::uint32_t>(-1);
    int error = 0;
    return PulseStream(pa_simple_new(nullptr, "OrisonaDesk", PA_STREAM_PLAYBACK, nullptr, "Reading aloud",
        &spec, nullptr, &attributes, &error));
}

} // namespace

std::unique_ptr<SpeechSynthesizer> createSystemSpeechSynthesizer()
{
    return std::make_unique<EspeakSynthesizer>();
}

EspeakSynthesizer::EspeakSynthesizer(QObject* parent)
    : SpeechSynthesizer(parent)
    , m_worker([this] { run(); })
{
}

EspeakSynthesizer::~EspeakSynthesizer()
{
    {
        std::lock_guard lock(m_mutex);
        m_quit = true;
        m_pending.reset();
    }
    // Makes a reading in progress stop at its next chunk, so join() does not wait for the rest of
    // the text.
    ++m_generation;
    m_wake.notify_one();
    m_worker.join();
}

void EspeakSynthesizer::speak(const QString& text, const QString& languageCode)
{
    const std::uint64_t generation = ++m_generation;
    m_speaking = true;
    {
        std::lock_guard lock(m_mutex);
        // Replaces a request the worker has not taken yet, so only the newest text is read.
        m_pending = Request { text.toStdString(), languageCode.toStdString(), generation };
    }
    m_wake.notify_one();
}

void EspeakSynthesizer::stop()
{
    ++m_generation;
    m_speaking = false;
    std::lock_guard lock(m_mutex);
    m_pending.reset();
}

void EspeakSynthesizer::run()
{
    m_engine.emplace();
    for (;;) {
        Request request;
        {
            std::unique_lock lock(m_mutex);
            m_wake.wait(lock, [this] { return m_quit || m_pending; });
            if (m_quit)
                return;
            request = std::move(*m_pending);
            // A moved-from optional still holds a value; without the reset the wait would return
            // at once with an emptied request.
            m_pending.reset();
        }
        read(request);
    }
}

void EspeakSynthesizer::read(const Request& request)
{
    const auto current = [&] { return m_generation.load() == request.generation; };
    if (!current())
        return;
    PulseStream stream = m_engine->isValid() ? openPlayback(m_engine->sampleRate()) : nullptr;
    if (stream && current()) {
        bool playing = true;
        const auto result = m_engine->synthesize(
            request.text, request.languageCode, [&](const std::int16_t* samples, std::size_t count) {
                if (!current())
                    return false;
                playing = pa_simple_write(stream.get(), samples, count * sizeof *samples, nullptr) == 0;
                return playing;
            });
        if (!current()) {
            // Discards samples still buffered. No end is posted, since the call that advanced the
            // generation has already settled the speaking state.
            pa_simple_flush(stream.get(), nullptr);
            return;
        }
        if (result.completed && playing)
            pa_simple_drain(stream.get(), nullptr);
    }
    QMetaObject::invokeMethod(
        this, [this, generation = request.generation] { readingEnded(generation); }, Qt::QueuedConnection);
}

void EspeakSynthesizer::readingEnded(std::uint64_t generation)
{
    // A newer call may have run while this one was queued: if generation 2 began meanwhile, the
    // end of 1 must not clear its speaking flag.
    if (generation != m_generation.load() || !m_speaking)
        return;
    m_speaking = false;
    Q_EMIT finished();
}
