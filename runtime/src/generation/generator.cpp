#include "orisona/generator.h"

#include "orisona/tokenizer.h"
#include "sampling/sampler.h"

#include <chrono>
#include <random>

namespace orisona {
namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point t)
{
    return std::chrono::duration<double>(Clock::now() - t).count();
}

bool cancelled(const std::atomic<bool>* flag)
{
    return flag && flag->load(std::memory_order_relaxed);
}

} // namespace

GenerationResult generateTokens(Session& session, std::span<const TokenId> prompt,
    const GenerationOptions& options, const PieceCallback& onPiece, const TokenCallback& onToken)
{
    const Model& model = session.model();
    const ModelConfig& config = model.config();
    const std::uint64_t seed = options.seed
        ? *options.seed
        : (std::uint64_t(std::random_device {}()) << 32) ^ std::random_device {}();
    Sampler sampler(options.temperature, options.topP, seed);
    std::optional<StreamDecoder> decoder;
    if (onPiece && model.tokenizer())
        decoder.emplace(*model.tokenizer(), /*skipSpecialTokens=*/true);

    GenerationResult result;
    result.promptTokens = int(prompt.size());
    auto emit = [&](std::string piece) {
        if (!piece.empty())
            onPiece(piece);
    };

    if (cancelled(options.cancel)) {
        result.stopReason = StopReason::Cancelled;
        return result;
    }
    const auto prefillStart = Clock::now();
    std::span<const float> logits = session.prefill(prompt, options.cancel);
    result.reusedTokens = session.reusedTokens();
    result.computedTokens = session.computedTokens();
    result.prefillSeconds = secondsSince(prefillStart);
    if (logits.empty()) {
        result.stopReason = StopReason::Cancelled;
        return result;
    }

    const auto decodeStart = Clock::now();
    for (;;) {
        const TokenId token = sampler.sample(logits);
        result.tokens.push_back(token);
        ++result.generatedTokens;
        if (onToken)
            onToken(token, logits);
        if (config.isEos(token)) {
            result.stopReason = StopReason::EndOfTurn;
            break;
        }
        if (decoder)
            emit(decoder->push(token));
        if (options.maxSteps > 0 && result.generatedTokens >= options.maxSteps) {
            result.stopReason = StopReason::StepLimit;
            break;
        }
        if (cancelled(options.cancel)) {
            result.stopReason = StopReason::Cancelled;
            break;
        }
        if (int(session.tokens().size()) >= session.maxContextTokens()) {
            result.stopReason = StopReason::ContextFull;
            break;
        }
        logits = session.decode(token);
    }
    result.decodeSeconds = secondsSince(decodeStart);
    if (decoder)
        emit(decoder->flush());
    return result;
}

std::vector<TokenId> promptTokens(
    const Model& model, std::span<const Message> messages, std::optional<CalendarDate> date)
{
    if (!model.tokenizer() || !model.chatTemplate())
        throw ModelError("the model was loaded without its tokenizer; cannot generate text");
    RenderOptions render;
    render.addGenerationPrompt = true;
    render.bosToken = model.bosToken();
    render.date = date;
    const std::string prompt = model.chatTemplate()->render(messages, render);
    return model.tokenizer()->encode(prompt, /*addSpecialTokens=*/false);
}

std::vector<TokenId> systemPromptPrefix(
    const Model& model, const std::string& systemPrompt, std::optional<CalendarDate> date)
{
    // Two user texts whose first tokens differ: whatever the template writes before the
    // user's text is common to both, and to every real request.
    const Message a[] = { { "system", systemPrompt }, { "user", "A" } };
    const Message b[] = { { "system", systemPrompt }, { "user", "B" } };
    std::vector<TokenId> first = promptTokens(model, a, date);
    const std::vector<TokenId> second = promptTokens(model, b, date);
    std::size_t common = 0;
    while (common < first.size() && common < second.size() && first[common] == second[common])
        ++common;
    first.resize(common);
    return first;
}

GenerationResult generate(Session& session, std::span<const Message> messages,
    const GenerationOptions& options, const PieceCallback& onPiece)
{
    const std::vector<TokenId> ids = promptTokens(session.model(), messages, options.date);
    return generateTokens(session, ids, options, onPiece);
}

} // namespace orisona
