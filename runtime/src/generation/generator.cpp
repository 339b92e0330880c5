/*
 * Turns a prompt into generated tokens on a session, sampling from each row of logits, and can
 * speed this up by checking drafted tokens several at a time. A message list is rendered and
 * encoded first; the session then prefills the ids, and the loop samples, streams text, builds a
 * draft and runs the next pass. The session's token list is the shared state: rejected drafts have
 * to be truncated from it before the drafter catches up or another pass starts. Sampling decides
 * each token, so a draft only changes how many tokens one pass can yield.
 */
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

} // namespace

GenerationResult generateTokens(Session& session, std::span<const TokenId> prompt,
    const GenerationOptions& options, const PieceCallback& onPiece, const TokenCallback& onToken)
{
    const Model& model = session.model();
    const ModelConfig& config = model.config();
    // Without a given seed, two 32-bit draws fill 64 bits: the first is shifted into the high half
    // and the second is mixed into the low half.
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

    // Checked before prefill, so a request that is already cancelled leaves the session as it was.
    if (options.cancel.stop_requested()) {
        result.stopReason = StopReason::Cancelled;
        return result;
    }
    const auto prefillStart = Clock::now();
    std::span<const float> logits = session.prefill(prompt, options.cancel);
    result.reusedTokens = session.reusedTokens();
    result.computedTokens = session.computedTokens();
    result.prefillSeconds = secondsSince(prefillStart);
    // Empty logits are taken as cancellation, here and after each decode pass; no row may be read
    // from them.
    if (logits.empty()) {
        result.stopReason = StopReason::Cancelled;
        return result;
    }

    const auto decodeStart = Clock::now();
    const std::size_t vocab = std::size_t(config.vocabSize);
    std::optional<DraftPolicy> ownPolicy;
    DraftPolicy* policy = options.lookup ? options.draftPolicy : nullptr; // null: plain decoding
    if (options.lookup && !policy)
        policy = &ownPolicy.emplace();
    std::optional<Drafter> drafter; // built after the first token, which it does not delay
    Draft draft; // what the pass that produced `logits` checks, k tokens of it
    int k = 0;
    std::vector<TokenId> pass;
    for (;;) {
        // Row i of `logits` follows the pass's first token and drafts [0, i): sample in order,
        // keep going while the sample equals the draft at that position.
        const std::size_t base = session.tokens().size(); // the pass's tokens end here
        // The last pass added one sampled token and k drafts. With base 105 and k = 4 it began at
        // 100. After prefill k is 0 and this value goes unused.
        const std::size_t passStart = base - std::size_t(1 + k);
        bool stop = false;
        int accepted = 0;
        TokenId token = 0;
        for (int i = 0; i <= k; ++i) {
            const auto row = logits.subspan(std::size_t(i) * vocab, vocab);
            token = sampler.sample(row);
            result.tokens.push_back(token);
            ++result.generatedTokens;
            // Plain decoding's cache holds every token but the last sampled one: so does this.
            if (onToken)
                onToken(token, row);
            // An end token is counted, stored and reported to onToken, but its text is not
            // streamed.
            if (config.isEos(token)) {
                result.stopReason = StopReason::EndOfTurn;
                stop = true;
            } else {
                if (decoder)
                    emit(decoder->push(token));
                if (options.maxSteps > 0 && result.generatedTokens >= options.maxSteps) {
                    result.stopReason = StopReason::StepLimit;
                    stop = true;
                } else if (options.cancel.stop_requested()) {
                    result.stopReason = StopReason::Cancelled;
                    stop = true;
                }
            }
            // The test for i == k comes before the draft is indexed, as the last row has no draft
            // to compare with. With drafts 5, 6, 7 and samples 5, 6, 9, two are accepted and 9
            // starts the next pass.
            if (stop || i == k || token != draft.tokens[std::size_t(i)])
                break;
            ++accepted;
        }
        if (k > 0) {
            // Keeps the pass's first token and the accepted drafts. From passStart 100 with 2
            // accepted, 103 tokens stay. This runs before the stop test so that a finished reply
            // leaves no rejected drafts in the session.
            session.truncate(passStart + 1 + std::size_t(accepted));
            result.acceptedTokens += accepted;
            policy->record(draft, k, accepted);
        }
        if (stop)
            break;
        if (int(session.tokens().size()) >= session.maxContextTokens()) {
            result.stopReason = StopReason::ContextFull;
            break;
        }

        k = 0;
        if (policy) {
            if (!drafter) {
                drafter.emplace(options.lookupCorpus, options.verseReferences, model.tokenizer());
                drafter->reset(session.tokens());
            } else {
                // The drafter already holds the token that opened the last pass, so this loop adds
                // just the accepted drafts. The newest sample is pushed separately because the
                // session has not decoded it yet.
                for (std::size_t i = drafter->tokens().size(); i < session.tokens().size(); ++i)
                    drafter->push(session.tokens()[i]);
            }
            drafter->push(token);
            // Leaves space for the sampled token as well as the drafts. With a limit of 4096 and
            // 4090 tokens held, room is 5, and a pass of 6 fills the context exactly.
            const int room = session.maxContextTokens() - int(session.tokens().size()) - 1;
            draft = drafter->draft(
                std::min({ options.maxDraft, room, session.maxPassTokens() - 1, DraftPolicy::kMaxPass - 1 }));
            k = policy->choose(draft);
        }
        pass.assign(1, token);
        pass.insert(pass.end(), draft.tokens.begin(), draft.tokens.begin() + k);
        const auto passStarted = Clock::now();
        logits = session.decodeMany(pass, options.cancel);
        if (logits.empty()) {
            result.stopReason = StopReason::Cancelled;
            break;
        }
        ++result.passes;
        result.draftedTokens += k;
        // Timed by pass size, drafts included, since the policy weighs the cost of longer passes
        // against the tokens they may yield.
        if (policy)
            policy->notePass(1 + k, secondsSince(passStarted));
    }
    result.decodeSeconds = secondsSince(decodeStart);
    // Every way out of the loop arrives here, so text the decoder still holds back is delivered
    // after a cancellation too.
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
    // The template was handed the BOS token for rendering, so the encoder is told not to add
    // special tokens itself.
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
    // If the two encodings were 7 8 9 20 4 and 7 8 9 21 4, the prefix would be 7 8 9. The tokens
    // after the first difference are dropped even where they agree again.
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
