#pragma once
// A session's KV cache for a token prefix, kept on disk in a file named after its key, so that
// a new session whose tokens begin with that prefix computes only the tokens after it; and a
// background primer that loads or computes it without getting in the way of a request.
//
// File layout (little-endian), one file per prefix, named after its key:
//   "ORSNKVC1"                          8 bytes
//   u32 format version, u32 f16 code (1)
//   u64 key (of the model identity, the shape, the format and the tokens)
//   u32 layers, u32 KV heads, u32 head dim, u32 token count
//   u32 identity length, u32 reserved (0)
//   u64 checksum of everything after the header, u64 size of the whole file
//   identity bytes, token ids (u32 each), then per layer, keys then values, per KV head the
//   rows of every token (head dim f16 each).
// The file is outside input: every header field is compared with what the caller expects
// (identity and tokens exactly, not only through the key), its size must be exactly what the
// header implies and fit the session's context, and the checksum must match; otherwise it is
// ignored with the reason, and the next write replaces it.
#include "orisona/session.h"

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace orisona {

class PrefixCacheStore {
public:
    static constexpr std::uint32_t kFormatVersion = 1;
    static constexpr std::size_t kMaxIdentityBytes = 4096;

    // `folder` is created on the first write. `modelIdentity` names the exact weights (for
    // example the hub commit and the files' hashes): a file written for another identity is
    // never used. At most `keep` files stay in the folder, the most recently used ones.
    PrefixCacheStore(std::filesystem::path folder, std::string modelIdentity, int keep = 3);

    const std::filesystem::path& folder() const { return m_folder; }
    const std::string& modelIdentity() const { return m_identity; }

    std::uint64_t key(const Session::KvShape& shape, std::span<const TokenId> prefix) const;
    std::filesystem::path fileFor(const Session::KvShape& shape, std::span<const TokenId> prefix) const;

    // Makes `session` hold exactly `prefix` from its file and marks the file as recently used.
    // Returns false with the reason in *why when there is no such file or it cannot be trusted;
    // the session is then either untouched or empty, never half filled.
    bool load(Session& session, std::span<const TokenId> prefix, std::string* why) const;

    // A copy of the rows a session holds for `prefix` (which must begin its tokens()), in file
    // order, so that the file can be written without holding the session.
    struct Snapshot {
        Session::KvShape shape;
        std::vector<TokenId> tokens;
        std::vector<std::uint16_t> rows;
    };
    static Snapshot snapshot(const Session& session, std::span<const TokenId> prefix);

    // Writes the snapshot's file (a unique temporary file in the folder, synced, renamed over
    // the old one), then deletes the least recently used files beyond `keep` and temporary
    // files left by a crash. With stop requested on `cancel` meanwhile, nothing is left behind and it
    // throws. Throws std::runtime_error naming the file and the reason.
    std::filesystem::path write(const Snapshot& snapshot, std::stop_token cancel = {}) const;

private:
    void prune() const;

    std::filesystem::path m_folder;
    std::string m_identity;
    int m_keep;
};

// Brings a session to hold a prefix in the background: from its file when one matches,
// otherwise by a prefill in small pieces on a thread of lowered priority, after which the file
// is written. Also pages the weights and the cached rows back in on request (warm()).
//
// A request always wins: claim() stops the background work on the session at its next safe
// point (between two layers of a piece of at most 64 tokens) and returns a lease; while any
// lease lives the background does not touch the session, whatever prime(), prefetch() or warm()
// ask meanwhile: that work waits for the last lease to end. Pieces completed before the claim
// stay in the cache, so the request reuses them. When the last lease ends, unfinished priming
// continues (usually only the file is left to write: the request computed the prefix itself).
//
// Thread contract: prime(), warm(), claim() and status() may be called from any thread. The
// session must outlive the primer and be used by others only under a lease.
class PrefixPrimer {
public:
    // Pieces of background prefill: a claim loses at most the unfinished piece. prefetch()
    // uses smaller ones: its tokens are usually claimed soon after they are given, and on a
    // slow machine a full piece may not finish before that, keeping none of it.
    static constexpr int kPieceTokens = 64;
    static constexpr int kPrefetchPieceTokens = 16;

    PrefixPrimer(Session& session, PrefixCacheStore store);
    ~PrefixPrimer();
    PrefixPrimer(const PrefixPrimer&) = delete;
    PrefixPrimer& operator=(const PrefixPrimer&) = delete;

    // Makes `prefix` the one to hold and persist (replacing an earlier one); returns at once.
    void prime(std::vector<TokenId> prefix);
    // Brings the session to hold `tokens` in the background without writing a file: tokens a
    // coming request is likely to begin with, so that the request computes only the tokens
    // that differ. Speculative and cheap to be wrong: a request reuses only the common prefix.
    // Runs after any pending prime(); replaces an earlier call.
    void prefetch(std::vector<TokenId> tokens);
    // Starts a background pass that touches the cached rows (when no lease is held) and brings
    // every page of the weights back (Model::touchWeights); returns at once. Meant to be
    // called a little before a request is expected; it replaces keeping the weights locked
    // (LoadOptions::lockWeights), which made decoding slower (figures: the README's
    // benchmarks).
    void warm();

    class Lease {
    public:
        Lease(Lease&& other) noexcept;
        Lease& operator=(Lease&&) = delete;
        ~Lease();

    private:
        friend class PrefixPrimer;
        explicit Lease(PrefixPrimer* owner)
            : m_owner(owner)
        {
        }
        PrefixPrimer* m_owner;
    };
    // Returns once the background has left the session; it stays away until the lease ends. A
    // prefix whose file has not been tried yet is loaded first (or found unusable), so that the
    // first request of a new primer starts from it; not while another lease is held (the
    // session is in use, and the file is tried once the last lease has ended).
    [[nodiscard]] Lease claim();

    struct Status {
        enum class Phase { Idle, Loading, Prefilling, Writing, Ready, Failed };
        Phase phase = Phase::Idle;
        int prefixTokens = 0;
        bool fromFile = false; // the prefix came from its file
        int computedTokens = 0; // prefix tokens the background ran through the layers
        int yields = 0; // times a claim interrupted background work
        int prefetchedTokens = 0; // tokens prefetch() ran through the layers
        bool warming = false;
        std::string note; // why a file was not used or written, or other detail
    };
    Status status() const;
    // Returns once no background work is pending or running (a held lease counts as pending).
    void waitUntilIdle() const;

private:
    void run();
    bool primeStep(std::unique_lock<std::mutex>& lock);
    void release();

    Session& m_session;
    const PrefixCacheStore m_store;
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    // Stops the background's work on the session for a claim (under m_mutex; replaced when the
    // last lease ends).
    std::stop_source m_yield;
    std::stop_source m_quit; // stops a file write when the primer is destroyed
    bool m_stop = false;
    int m_claims = 0; // claims waiting for the session
    int m_leases = 0; // leases granted and not yet ended: the session is theirs
    bool m_usingSession = false;
    bool m_working = false;
    std::vector<TokenId> m_target;
    bool m_needPrime = false;
    bool m_fileTried = false; // the target's file was tried (loaded or refused) since prime()
    std::vector<TokenId> m_prefetch;
    bool m_needWarmWeights = false;
    bool m_needWarmCache = false;
    std::optional<std::uint64_t> m_persistedKey; // the target's file is known good
    Status m_status;
    std::thread m_thread;
};

} // namespace orisona
