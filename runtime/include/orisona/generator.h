#pragma once
// Text generation on a Session: render the chat template, tokenize (the template writes the
// only BOS), prefill reusing the session's cached prefix, then sample and decode one token per
// step until an end-of-turn id from config.json, the step limit, a full context or the cancel
// token. Text reaches the caller in pieces through a streaming detokenizer: a piece never ends
// inside a UTF-8 character, and end-of-turn tokens are never part of the text.
//
// Thread contract: runs on the calling thread, which must be the only user of the Session for
// the duration; the callback is called on that thread. Stop may be requested on `cancel` from
// any thread.
#include "orisona/chattemplate.h"
#include "orisona/lookup.h"
#include "orisona/session.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <stop_token>
#include <string_view>
#include <vector>

namespace orisona {

struct GenerationOptions {
    float temperature = 0.0f; // 0 = greedy
    float topP = 1.0f; // 1 = off
    std::optional<std::uint64_t> seed; // default: a fresh random seed
    int maxSteps = 0; // generated tokens at most; 0 = until the context is full
    std::stop_token cancel; // checked before every step and during prefill
    std::optional<CalendarDate> date; // the template's strftime_now day; default today

    // Lookup decoding: each pass checks the sampled token plus drafted guesses of the next ones
    // (from `lookupCorpus` and the request's own tokens) and keeps the guesses that equal what
    // the sampler draws at their position, in order. The sampler sees exactly the logits and
    // consumes exactly the random numbers of plain decoding, so the output is the same token
    // for token (greedy, or with one seed); only the number of passes changes.
    bool lookup = true;
    std::shared_ptr<const LookupCorpus> lookupCorpus; // null: the request's own tokens only
    // Reads the references the reply writes, so that a quotation opened after one is drafted
    // from the cited verse of `lookupCorpus` (made by LookupCorpus::fromBible). Null: none.
    std::shared_ptr<const VerseReferences> verseReferences;
    // Acceptance rates and pass costs learned so far; keep one across requests on a session so
    // that what was learned carries over. Null: a fresh one for this call.
    DraftPolicy* draftPolicy = nullptr;
    int maxDraft = DraftPolicy::kMaxPass - 1; // drafted tokens per pass at most
};

enum class StopReason { EndOfTurn, StepLimit, ContextFull, Cancelled };

struct GenerationResult {
    StopReason stopReason = StopReason::EndOfTurn;
    int promptTokens = 0;
    int reusedTokens = 0; // prompt tokens served from the KV cache
    int computedTokens = 0; // prompt tokens run through the layers (fewer when cancelled)
    int generatedTokens = 0; // sampled tokens, the end-of-turn token included
    double prefillSeconds = 0;
    double decodeSeconds = 0;
    std::vector<TokenId> tokens; // the sampled ids
    int passes = 0; // forward passes after the prefill
    int draftedTokens = 0; // drafted tokens checked
    int acceptedTokens = 0; // drafted tokens taken
};

using PieceCallback = std::function<void(std::string_view piece)>;

// Renders `messages` with the model's chat template and generates the assistant's reply.
// Throws ModelError when the model was loaded without its tokenizer, TemplateError for a
// template that cannot render, ContextError for a prompt that does not fit.
GenerationResult generate(Session& session, std::span<const Message> messages,
    const GenerationOptions& options, const PieceCallback& onPiece);

// The prompt ids generate() runs for `messages`: the rendered template, tokenized.
std::vector<TokenId> promptTokens(
    const Model& model, std::span<const Message> messages, std::optional<CalendarDate> date = std::nullopt);

// The ids every request that starts with this system prompt (and whose first other message is
// the user's) begins with, on `date`: the longest common prefix of two such prompts that
// differ only in the user's text. The key of a persisted prefix cache, and what a background
// prefill primes. Throws like generate().
std::vector<TokenId> systemPromptPrefix(
    const Model& model, const std::string& systemPrompt, std::optional<CalendarDate> date = std::nullopt);

// As generate(), from prompt ids (no template). onPiece may be empty when the model has no
// tokenizer; onToken, when set, sees every sampled id with the logits it was drawn from. Every
// callback of a token comes before anything is done for the next one: a stop requested inside one
// stops the reply right after that token, also in the middle of a pass's accepted drafts.
using TokenCallback = std::function<void(TokenId token, std::span<const float> logits)>;
GenerationResult generateTokens(Session& session, std::span<const TokenId> prompt,
    const GenerationOptions& options, const PieceCallback& onPiece, const TokenCallback& onToken = {});

} // namespace orisona
