#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

// espeak-ng synthesizing into memory: 16-bit signed mono samples at sampleRate(), handed to a sink
// chunk by chunk as the engine produces them.
//
// espeak-ng keeps its state in process globals, so every engine in the process shares one
// initialisation and synthesize() calls are serialised by a process-wide lock; an engine may be
// used from any thread. The library is never terminated (it stays loaded with the process).
class EspeakEngine {
public:
    // Receives the next chunk; returning false stops the synthesis.
    using Sink = std::function<bool(const std::int16_t* samples, std::size_t count)>;

    struct Result {
        bool completed = false; // false when the sink stopped it or the engine failed
        std::string voiceIdentifier; // the voice that read, e.g. "gmw/en-US"
    };

    EspeakEngine();

    // False when espeak-ng could not initialise (no data files).
    bool isValid() const { return m_sampleRate > 0; }
    int sampleRate() const { return m_sampleRate; }

    // Reads `utf8Text` with the voice for `languageCode` ("pt-BR"); an unknown code falls back to
    // the engine's default voice. The speaking rate is 0.96 × the engine's default rate.
    Result synthesize(std::string_view utf8Text, std::string_view languageCode, const Sink& sink);

    // The voice that `languageCode` selects, without synthesizing.
    std::string voiceFor(std::string_view languageCode);

    static constexpr double kRateFactor = 0.96;

private:
    int m_sampleRate = 0;
};
