#include "services/linux/espeakengine.h"

#include <espeak-ng/espeak_ng.h>
#include <espeak-ng/speak_lib.h>

#include <cmath>
#include <cstring>
#include <mutex>

namespace {

// espeak-ng is a process-wide, non-reentrant library: one initialisation, one caller at a time.
std::mutex& espeakMutex()
{
    static std::mutex mutex;
    return mutex;
}

int initializeOnce()
{
    static const int sampleRate = [] {
        // Synchronous output: espeak_Synth() returns once the whole text went through the callback.
        // 100 ms chunks keep a stop request responsive.
        const int rate = espeak_Initialize(AUDIO_OUTPUT_SYNCHRONOUS, 100, nullptr, 0);
        return rate > 0 ? rate : 0;
    }();
    return sampleRate;
}

struct SynthContext {
    const EspeakEngine::Sink* sink;
    bool stopped = false;
};

int synthCallback(short* samples, int count, espeak_EVENT* events)
{
    // The event list always carries the user data given to espeak_Synth().
    auto* context = static_cast<SynthContext*>(events->user_data);
    if (!context || context->stopped)
        return 1;
    if (samples && count > 0 && !(*context->sink)(samples, static_cast<std::size_t>(count))) {
        context->stopped = true;
        return 1;
    }
    return 0;
}

// Called with the lock held. espeak_SetVoiceByName() would keep the previous voice for tags it
// does not know by name ("fr-fr"); matching by language finds the closest voice instead.
std::string selectVoice(std::string_view languageCode)
{
    const std::string language(languageCode);
    espeak_VOICE properties;
    std::memset(&properties, 0, sizeof properties);
    properties.languages = language.c_str();
    if (language.empty() || espeak_SetVoiceByProperties(&properties) != EE_OK)
        espeak_SetVoiceByName(ESPEAKNG_DEFAULT_VOICE);
    const espeak_VOICE* voice = espeak_GetCurrentVoice();
    return voice && voice->identifier ? voice->identifier : std::string(ESPEAKNG_DEFAULT_VOICE);
}

} // namespace

EspeakEngine::EspeakEngine()
{
    std::lock_guard lock(espeakMutex());
    m_sampleRate = initializeOnce();
    if (m_sampleRate > 0)
        espeak_SetSynthCallback(synthCallback);
}

std::string EspeakEngine::voiceFor(std::string_view languageCode)
{
    if (!isValid())
        return {};
    std::lock_guard lock(espeakMutex());
    return selectVoice(languageCode);
}

EspeakEngine::Result EspeakEngine::synthesize(
    std::string_view utf8Text, std::string_view languageCode, const Sink& sink)
{
    Result result;
    if (!isValid())
        return result;
    std::lock_guard lock(espeakMutex());
    result.voiceIdentifier = selectVoice(languageCode);
    const int defaultRate = espeak_GetParameter(espeakRATE, 0);
    espeak_SetParameter(espeakRATE, static_cast<int>(std::lround(kRateFactor * defaultRate)), 0);

    SynthContext context { &sink };
    const std::string text(utf8Text); // espeak reads a NUL-terminated buffer
    const espeak_ERROR error = espeak_Synth(
        text.c_str(), text.size() + 1, 0, POS_CHARACTER, 0, espeakCHARS_UTF8, nullptr, &context);
    result.completed = error == EE_OK && !context.stopped;
    return result;
}
