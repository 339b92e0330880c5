/*
 * Stores the KV rows of a token prefix in files, so that a session can be filled from disk instead
 * of computing them, and runs a background thread that does this between requests. A snapshot
 * copies rows out of a session, write() makes a file of it, and load() checks such a file while
 * filling a session. Callers of PrefixPrimer set flags under m_mutex and its thread acts on them.
 * A request calls claim(), which interrupts background prefills and waits until m_usingSession
 * clears; the returned Lease keeps the thread off the session until it is destroyed.
 */
#include "orisona/prefixcache.h"

#include "orisona/model.h"

#include "io/checkedfile.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace orisona {
namespace {

constexpr char kMagic[8] = { 'O', 'R', 'S', 'N', 'K', 'V', 'C', '1' };
constexpr std::uint32_t kF16 = 1;
// Magic, version and dtype, key, four shape and count fields, identity length and reserved,
// checksum and file size: 8 + 8 + 8 + 16 + 8 + 16 = 64 bytes. It must equal what encodeHeader()
// emits and decodeHeader() consumes.
constexpr std::size_t kHeaderBytes = 8 + 4 * 2 + 8 + 4 * 4 + 4 * 2 + 8 * 2;
constexpr const char* kFilePrefix = "prefix-";
constexpr const char* kFileSuffix = ".orisona-kv";

// A 64-bit streaming hash (four multiply-rotate lanes over 8-byte words, then a final mix):
// fast enough for tens of megabytes of KV rows, and any changed bit changes the result.
class Hash64 {
public:
    explicit Hash64(std::uint64_t seed = 0)
    {
        for (int i = 0; i < 4; ++i)
            m_lane[i] = seed + kPrime1 * std::uint64_t(i + 1);
    }

    // The result depends only on the bytes in sequence, not on how calls split them: load() can
    // add rows span by span and match the single add in write(). After 40 bytes one 32-byte block
    // is mixed and 8 bytes wait; adding 30 more takes 24 to fill the buffer, mixes it and keeps 6.
    void add(const void* data, std::size_t bytes)
    {
        const auto* p = static_cast<const std::uint8_t*>(data);
        m_total += bytes;
        if (m_pending > 0) {
            const std::size_t take = std::min(bytes, sizeof m_buffer - m_pending);
            std::memcpy(m_buffer + m_pending, p, take);
            m_pending += take;
            p += take;
            bytes -= take;
            if (m_pending < sizeof m_buffer)
                return;
            block(m_buffer);
            m_pending = 0;
        }
        for (; bytes >= sizeof m_buffer; p += sizeof m_buffer, bytes -= sizeof m_buffer)
            block(p);
        // Fewer than 32 bytes are left here, so m_pending stays below the buffer size between
        // calls, which the subtraction above relies on.
        std::memcpy(m_buffer, p, bytes);
        m_pending = bytes;
    }

    template <class T> void addValue(T value) { add(&value, sizeof value); }

    // Works on copies of the lanes, so the state is unchanged and more data could still be added.
    // The total length goes in first, then the lanes, then the pending tail byte by byte.
    std::uint64_t finish() const
    {
        std::uint64_t h = m_total * kPrime2;
        for (int i = 0; i < 4; ++i)
            h = rotl(h ^ mixLane(m_lane[i]), 27) * kPrime1 + kPrime3;
        for (std::size_t i = 0; i < m_pending; ++i)
            h = rotl(h ^ (std::uint64_t(m_buffer[i]) * kPrime3), 11) * kPrime1;
        h ^= h >> 33;
        h *= kPrime2;
        h ^= h >> 29;
        h *= kPrime3;
        h ^= h >> 32;
        return h;
    }

private:
    static constexpr std::uint64_t kPrime1 = 0x9E3779B185EBCA87ull;
    static constexpr std::uint64_t kPrime2 = 0xC2B2AE3D27D4EB4Full;
    static constexpr std::uint64_t kPrime3 = 0x165667B19E3779F9ull;

    // r must be from 1 to 63: at 0 the right shift would be by 64 bits, which is undefined.
    static std::uint64_t rotl(std::uint64_t x, int r) { return (x << r) | (x >> (64 - r)); }
    static std::uint64_t mixLane(std::uint64_t x) { return rotl(x * kPrime2, 31) * kPrime1; }

    void block(const std::uint8_t* p)
    {
        for (int i = 0; i < 4; ++i) {
            std::uint64_t w;
            std::memcpy(&w, p + 8 * i, 8);
            m_lane[i] = rotl(m_lane[i] + w * kPrime2, 31) * kPrime1;
        }
    }

    std::uint64_t m_lane[4];
    std::uint8_t m_buffer[32];
    std::size_t m_pending = 0;
    std::uint64_t m_total = 0;
};

struct Header {
    std::uint32_t version = 0, dtype = 0;
    std::uint64_t key = 0;
    std::uint32_t layers = 0, kvHeads = 0, headDim = 0, tokens = 0;
    std::uint32_t identityBytes = 0, reserved = 0;
    std::uint64_t checksum = 0, fileBytes = 0;
};

// Fields go out one by one in the host's byte order. The order here is the file format:
// decodeHeader() reads the same sequence, and changing either alone shifts every later field.
std::vector<std::uint8_t> encodeHeader(const Header& h)
{
    std::vector<std::uint8_t> out(kMagic, kMagic + 8);
    auto put = [&](auto v) {
        const auto* b = reinterpret_cast<const std::uint8_t*>(&v);
        out.insert(out.end(), b, b + sizeof v);
    };
    put(h.version), put(h.dtype), put(h.key), put(h.layers), put(h.kvHeads), put(h.headDim), put(h.tokens);
    put(h.identityBytes), put(h.reserved), put(h.checksum), put(h.fileBytes);
    return out;
}

// The caller must supply kHeaderBytes readable bytes. Only the magic is judged here; load()
// compares the decoded fields with what it expects.
bool decodeHeader(const std::uint8_t* p, Header& h)
{
    if (std::memcmp(p, kMagic, 8) != 0)
        return false;
    std::size_t at = 8;
    auto get = [&](auto& v) {
        std::memcpy(&v, p + at, sizeof v);
        at += sizeof v;
    };
    get(h.version), get(h.dtype), get(h.key), get(h.layers), get(h.kvHeads), get(h.headDim), get(h.tokens);
    get(h.identityBytes), get(h.reserved), get(h.checksum), get(h.fileBytes);
    return true;
}

// Four bytes per token id, then keys and values (the factor 2) of two bytes per number. With 10
// identity bytes, 100 tokens, 2 layers, 4 heads and head size 64: 10 + 400 + 2*2*4*100*64*2 =
// 205210. The 64-bit casts keep the product from overflowing int.
std::uint64_t payloadBytes(const Session::KvShape& shape, std::uint64_t tokens, std::uint64_t identityBytes)
{
    return identityBytes + tokens * 4
        + std::uint64_t(shape.layers) * 2 * std::uint64_t(shape.kvHeads) * tokens * std::uint64_t(shape.headDim) * 2;
}

std::string systemError(const std::string& what)
{
    return what + ": " + std::strerror(errno);
}

// read() may deliver less than asked or be interrupted by a signal, so it loops until everything
// has arrived. The end of the file counts as failure, just like an error.
bool readAll(int fd, void* data, std::size_t bytes)
{
    auto* p = static_cast<std::uint8_t*>(data);
    while (bytes > 0) {
        const ssize_t n = ::read(fd, p, bytes);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        bytes -= std::size_t(n);
    }
    return true;
}

// Closes the descriptor on each of the many early returns of load(); a failed open leaves a
// negative fd, which is not closed.
struct FileCloser {
    int fd;
    ~FileCloser()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

std::string hex(std::uint64_t v)
{
    char text[17];
    std::snprintf(text, sizeof text, "%016" PRIx64, v);
    return text;
}

} // namespace

// At least one file is kept whatever the caller passes, otherwise prune() at the end of write()
// would delete the file just written.
PrefixCacheStore::PrefixCacheStore(std::filesystem::path folder, std::string modelIdentity, int keep)
    : m_folder(std::move(folder))
    , m_identity(std::move(modelIdentity))
    , m_keep(std::max(1, keep))
{
    if (m_identity.size() > kMaxIdentityBytes)
        throw std::invalid_argument("model identity longer than " + std::to_string(kMaxIdentityBytes) + " bytes");
}

// Names a file by everything its rows depend on here: format, model identity, shape and tokens.
// The lengths are hashed before the variable parts, so that bytes cannot move from one part to the
// next and give the same input. A new format version changes the key and so the file name.
std::uint64_t PrefixCacheStore::key(const Session::KvShape& shape, std::span<const TokenId> prefix) const
{
    Hash64 h(0x4B5643ull);
    h.addValue(kFormatVersion);
    h.addValue(std::uint64_t(m_identity.size()));
    h.add(m_identity.data(), m_identity.size());
    h.addValue(std::int32_t(shape.layers));
    h.addValue(std::int32_t(shape.kvHeads));
    h.addValue(std::int32_t(shape.headDim));
    h.addValue(std::uint64_t(prefix.size()));
    h.add(prefix.data(), prefix.size_bytes());
    return h.finish();
}

std::filesystem::path PrefixCacheStore::fileFor(
    const Session::KvShape& shape, std::span<const TokenId> prefix) const
{
    return m_folder / (kFilePrefix + hex(key(shape, prefix)) + kFileSuffix);
}

// Refusals up to the restore() call leave the session untouched; from there on a failure resets
// it, because rows may already have been overwritten. On success *why is emptied.
bool PrefixCacheStore::load(Session& session, std::span<const TokenId> prefix, std::string* why) const
{
    std::string ignored;
    std::string& reason = why ? *why : ignored;
    const Session::KvShape shape = session.kvShape();
    const auto path = fileFor(shape, prefix);
    const std::string shown = path.filename().string();
    auto refuse = [&](const std::string& what) {
        reason = shown + ": " + what;
        return false;
    };
    if (prefix.empty())
        return refuse("an empty prefix is not cached");
    if (prefix.size() > std::size_t(session.maxContextTokens()))
        return refuse("a prefix of " + std::to_string(prefix.size()) + " tokens exceeds the context of "
            + std::to_string(session.maxContextTokens()));

    FileCloser file { ::open(path.c_str(), O_RDONLY | O_CLOEXEC) };
    if (file.fd < 0)
        return refuse(errno == ENOENT ? "no file" : systemError("cannot open"));
    struct stat st {};
    if (::fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode))
        return refuse("not a regular file");
    std::uint8_t raw[kHeaderBytes];
    Header h;
    if (std::uint64_t(st.st_size) < kHeaderBytes || !readAll(file.fd, raw, sizeof raw) || !decodeHeader(raw, h))
        return refuse("not a prefix cache file (bad magic or too short)");
    if (h.version != kFormatVersion)
        return refuse("format version " + std::to_string(h.version) + ", expected " + std::to_string(kFormatVersion));
    if (h.dtype != kF16)
        return refuse("unknown row type " + std::to_string(h.dtype));
    // The name already contains the key, so this catches a file that was renamed or copied to
    // another name.
    if (h.key != key(shape, prefix))
        return refuse("written for another model or prefix (key differs)");
    if (int(h.layers) != shape.layers || int(h.kvHeads) != shape.kvHeads || int(h.headDim) != shape.headDim)
        return refuse("shape " + std::to_string(h.layers) + "x" + std::to_string(h.kvHeads) + "x"
            + std::to_string(h.headDim) + " differs from the model's");
    // This check and the next tie both counts to values the caller holds, so the buffers allocated
    // from them below cannot be made huge by a damaged header.
    if (h.tokens != prefix.size())
        return refuse("holds " + std::to_string(h.tokens) + " tokens, expected " + std::to_string(prefix.size()));
    if (h.identityBytes != m_identity.size())
        return refuse("written for another model (identity differs)");
    // Both the recorded and the actual size must match, so a file cut short is refused before the
    // session is touched.
    const std::uint64_t expected = kHeaderBytes + payloadBytes(shape, h.tokens, h.identityBytes);
    if (h.fileBytes != expected || std::uint64_t(st.st_size) != expected)
        return refuse("size " + std::to_string(st.st_size) + " bytes, expected " + std::to_string(expected)
            + " (truncated or damaged)");

    Hash64 sum;
    std::string identity(h.identityBytes, '\0');
    std::vector<TokenId> tokens(h.tokens);
    if (!readAll(file.fd, identity.data(), identity.size()) || !readAll(file.fd, tokens.data(), tokens.size() * 4))
        return refuse(systemError("cannot read"));
    sum.add(identity.data(), identity.size());
    sum.add(tokens.data(), tokens.size() * 4);
    // Equal keys are only equal 64-bit hashes; comparing the full identity and then the tokens
    // rules out a collision.
    if (identity != m_identity)
        return refuse("written for another model (identity differs)");
    if (!std::equal(tokens.begin(), tokens.end(), prefix.begin(), prefix.end()))
        return refuse("written for another prefix (tokens differ)");

    bool readFailed = false;
    // Rows go straight from the file into the session and into the checksum, without a second copy
    // in memory. The file has no index of rows, so they must be asked for in the order snapshot()
    // stored them: by layer, keys before values, then by head.
    const bool filled = session.restore(prefix, [&](int, int, bool, std::span<std::uint16_t> rows) {
        if (!readAll(file.fd, rows.data(), rows.size_bytes())) {
            readFailed = true;
            return false;
        }
        sum.add(rows.data(), rows.size_bytes());
        return true;
    });
    if (!filled || readFailed) {
        session.reset();
        return refuse(systemError("cannot read"));
    }
    // The sum is known only after the last row, when the session is already filled; hence the
    // reset on a mismatch.
    if (sum.finish() != h.checksum) {
        session.reset();
        return refuse("checksum mismatch (damaged)");
    }
    // Recently used: pruning keeps the files that serve.
    ::futimens(file.fd, nullptr);
    reason.clear();
    return true;
}

// Copies the rows, so that the file can be written later while the session serves other work. The
// session may hold more tokens than the prefix; only the first `count` positions of each head are
// taken.
PrefixCacheStore::Snapshot PrefixCacheStore::snapshot(const Session& session, std::span<const TokenId> prefix)
{
    const auto& held = session.tokens();
    if (prefix.empty() || prefix.size() > held.size() || !std::equal(prefix.begin(), prefix.end(), held.begin()))
        throw std::invalid_argument("the session does not hold the prefix to save");
    Snapshot s;
    s.shape = session.kvShape();
    s.tokens.assign(prefix.begin(), prefix.end());
    const int count = int(prefix.size());
    s.rows.reserve(std::size_t(s.shape.layers) * 2 * std::size_t(s.shape.kvHeads) * std::size_t(count)
        * std::size_t(s.shape.headDim));
    // This nesting fixes the order of rows in the file.
    for (int l = 0; l < s.shape.layers; ++l)
        for (bool values : { false, true })
            for (int h = 0; h < s.shape.kvHeads; ++h) {
                const auto rows = session.kvRows(l, h, values, count);
                s.rows.insert(s.rows.end(), rows.begin(), rows.end());
            }
    return s;
}

std::filesystem::path PrefixCacheStore::write(const Snapshot& s, std::stop_token cancel) const
{
    const auto path = fileFor(s.shape, s.tokens);
    std::error_code ec;
    std::filesystem::create_directories(m_folder, ec);
    if (ec)
        throw std::runtime_error("cannot create " + m_folder.string() + ": " + ec.message());

    Header h;
    h.version = kFormatVersion;
    h.dtype = kF16;
    h.key = key(s.shape, s.tokens);
    h.layers = std::uint32_t(s.shape.layers);
    h.kvHeads = std::uint32_t(s.shape.kvHeads);
    h.headDim = std::uint32_t(s.shape.headDim);
    h.tokens = std::uint32_t(s.tokens.size());
    h.identityBytes = std::uint32_t(m_identity.size());
    h.fileBytes = kHeaderBytes + payloadBytes(s.shape, h.tokens, h.identityBytes);
    // Covers identity, tokens and rows in the order load() adds them. The header is outside the
    // sum, since the sum is stored in it.
    Hash64 sum;
    sum.add(m_identity.data(), m_identity.size());
    sum.add(s.tokens.data(), s.tokens.size() * 4);
    sum.add(s.rows.data(), s.rows.size() * 2);
    h.checksum = sum.finish();
    const auto header = encodeHeader(h);

    io::CheckedFileWriter file(path);
    file.write(header.data(), header.size());
    file.write(m_identity.data(), m_identity.size());
    file.write(s.tokens.data(), s.tokens.size() * 4);
    constexpr std::size_t kPiece = std::size_t(8) << 20;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(s.rows.data());
    const std::size_t total = s.rows.size() * 2;
    // Cancellation is checked before each piece of 8 MiB: 20 MiB of rows are written as 8, 8 and
    // 4, and a stop requested during the last piece no longer prevents the commit.
    for (std::size_t done = 0; done < total; done += kPiece) {
        if (cancel.stop_requested())
            throw std::runtime_error("cancelled");
        file.write(bytes + done, std::min(kPiece, total - done));
    }
    file.commit();
    prune();
    return path;
}

// Keeps the m_keep files with the newest modification time, which is the time of writing or of the
// last successful load(). Errors are ignored: a file that cannot be removed stays until a later
// call.
void PrefixCacheStore::prune() const
{
    // The temporary files of writers that no longer run (a crash).
    io::sweepDeadWriters(m_folder, [](std::string_view finalName) {
        return finalName.starts_with(kFilePrefix) && finalName.ends_with(kFileSuffix);
    });
    std::error_code ec;
    std::vector<std::pair<std::filesystem::file_time_type, std::filesystem::path>> files;
    for (const auto& entry : std::filesystem::directory_iterator(m_folder, ec)) {
        const std::string name = entry.path().filename().string();
        if (!name.starts_with(kFilePrefix))
            continue;
        std::string_view finalName;
        long writer = 0;
        // A temporary name belongs to a write still in progress; it must be neither counted nor
        // deleted.
        if (io::parseTemporaryName(name, finalName, writer))
            continue;
        if (name.ends_with(kFileSuffix) && entry.is_regular_file(ec))
            files.emplace_back(entry.last_write_time(ec), entry.path());
    }
    if (files.size() <= std::size_t(m_keep))
        return;
    // Newest first, so everything from index m_keep on goes: with m_keep 2 and files 1, 5 and 9
    // minutes old, the last is removed.
    std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    for (std::size_t i = std::size_t(m_keep); i < files.size(); ++i)
        std::filesystem::remove(files[i].second, ec);
}

// ---------------------------------------------------------------------------------------------

PrefixPrimer::PrefixPrimer(Session& session, PrefixCacheStore store)
    : m_session(session)
    , m_store(std::move(store))
{
    // Started in the body, when all members are initialised, because run() uses them at once.
    m_thread = std::thread([this] { run(); });
}

// Stops a running prefill through m_yield and a file write through m_quit, then waits for the
// thread. touchWeights(), touchCache() and load() take no stop token, so a call in progress is
// waited out. The flags change under the mutex, so the thread cannot miss them between testing its
// condition and going to sleep.
PrefixPrimer::~PrefixPrimer()
{
    {
        std::lock_guard lock(m_mutex);
        m_stop = true;
        m_yield.request_stop();
        m_quit.request_stop();
    }
    m_changed.notify_all();
    m_thread.join();
}

// Replaces the target without interrupting work on the old one; primeStep() notices the change
// when it has the lock again. Giving the same prefix again keeps m_persistedKey, so its file is
// not written a second time. An empty prefix leaves nothing to prime.
void PrefixPrimer::prime(std::vector<TokenId> prefix)
{
    {
        std::lock_guard lock(m_mutex);
        if (prefix != m_target)
            m_persistedKey.reset();
        m_target = std::move(prefix);
        m_needPrime = !m_target.empty();
        m_fileTried = false;
        m_status.phase = Status::Phase::Idle;
        m_status.prefixTokens = int(m_target.size());
        m_status.fromFile = false;
        m_status.computedTokens = 0;
        m_status.note.clear();
    }
    m_changed.notify_all();
}

void PrefixPrimer::prefetch(std::vector<TokenId> tokens)
{
    {
        std::lock_guard lock(m_mutex);
        // There is no queue: newer tokens replace those not yet started.
        m_prefetch = std::move(tokens);
    }
    m_changed.notify_all();
}

void PrefixPrimer::warm()
{
    {
        std::lock_guard lock(m_mutex);
        m_needWarmWeights = true;
        m_needWarmCache = true;
        // Set here and not by the thread, so that status() reports warming as soon as warm()
        // returns.
        m_status.warming = true;
    }
    m_changed.notify_all();
}

// Counting the claim first keeps the thread from starting anything on the session but a first try
// of the prefix file. Leases hold off the background, not each other: a second claim during a
// lease gets one too, so holders must order their own use of the session.
PrefixPrimer::Lease PrefixPrimer::claim()
{
    std::unique_lock lock(m_mutex);
    ++m_claims;
    // The request supersedes prefetched tokens not yet started: run after the reply, they would
    // cut the reply from the session.
    m_prefetch.clear();
    if (m_usingSession) {
        m_yield.request_stop();
        ++m_status.yields;
    }
    // A prefix file not yet tried is worth waiting for (reading it takes well under a second;
    // computing the prefix instead takes many): the first request of a new primer uses it.
    // Not while a lease is held: the background cannot try it then.
    m_changed.wait(lock, [&] { return m_stop || m_leases > 0 || !m_needPrime || m_fileTried; });
    m_changed.wait(lock, [&] { return !m_usingSession; });
    // The claim becomes a lease under one lock, so the thread never sees both counts at zero in
    // between.
    --m_claims;
    ++m_leases;
    return Lease(this);
}

// The stop source is renewed only when the last lease ends and no claim waits, so a stop requested
// for a waiting claim stays in force. After the destructor has set m_stop it is not renewed at
// all, or the thread could miss the request to end.
void PrefixPrimer::release()
{
    {
        std::lock_guard lock(m_mutex);
        // A fresh source for the background's next work (a stop cannot be taken back).
        if (--m_leases == 0 && m_claims == 0 && !m_stop)
            m_yield = std::stop_source();
    }
    m_changed.notify_all();
}

// Empties the source, so that release() runs once per claim however often the lease is moved. The
// lease holds a plain pointer to its primer and must end before it.
PrefixPrimer::Lease::Lease(Lease&& other) noexcept
    : m_owner(std::exchange(other.m_owner, nullptr))
{
}

PrefixPrimer::Lease::~Lease()
{
    if (m_owner)
        m_owner->release();
}

PrefixPrimer::Status PrefixPrimer::status() const
{
    std::lock_guard lock(m_mutex);
    return m_status;
}

// A lease counts as activity, so a thread that holds one must not call this: it would wait for
// itself. A failed prime counts as idle, as it is not retried.
void PrefixPrimer::waitUntilIdle() const
{
    std::unique_lock lock(m_mutex);
    m_changed.wait(lock, [&] {
        return m_stop
            || (!m_working && !m_needWarmWeights && !m_needWarmCache && !m_needPrime && m_prefetch.empty()
                && m_leases == 0 && m_claims == 0);
    });
}

void PrefixPrimer::run()
{
#if defined(__linux__)
    // Background work yields the processor to the app and to everything else on the machine.
    // Linux applies the nice value per thread; the session's kernel threads keep theirs.
    ::setpriority(PRIO_PROCESS, id_t(::syscall(SYS_gettid)), 10);
#endif
    std::unique_lock lock(m_mutex);
    // Nothing touches the session while a lease is held. While a claim only waits for it, the
    // prefix's file may still be tried (the claim waits for that); nothing else is started.
    auto sessionFree = [&] { return m_leases == 0; };
    auto noRequest = [&] { return m_leases == 0 && m_claims == 0; };
    for (;;) {
        // The lock is held from here until the wait below, so a thread woken by this notification
        // looks at the flags only once this one sleeps or has let go of the lock for new work.
        m_working = false;
        m_changed.notify_all();
        // Each case here has a branch below that acts on it; a case without one would make the
        // loop spin.
        m_changed.wait(lock, [&] {
            return m_stop || m_needWarmWeights || (sessionFree() && m_needPrime && !m_fileTried)
                || (noRequest() && (m_needWarmCache || m_needPrime || !m_prefetch.empty()));
        });
        if (m_stop)
            return;
        m_working = true;
        if (m_needWarmWeights) {
            // The weights are immutable and shared: no lease needed. No madvise(WILLNEED) first:
            // on the packed file mapping it ran the readahead in the caller and made the pass
            // 4.1 s instead of 0.8 s after a page-out; touchWeights() repopulates in large reads.
            m_needWarmWeights = false;
            // The cache belongs to the session, so it is touched only when no request is about;
            // otherwise its flag stays set for the branch further down.
            if (noRequest() && m_needWarmCache) {
                m_needWarmCache = false;
                m_usingSession = true;
                lock.unlock();
                m_session.touchCache();
                lock.lock();
                m_usingSession = false;
                m_changed.notify_all();
            }
            lock.unlock();
            m_session.model().touchWeights();
            lock.lock();
            // Computed anew, not just cleared, because warm() may have been called while the lock
            // was released.
            m_status.warming = m_needWarmWeights || m_needWarmCache;
            continue;
        }
        if (noRequest() && m_needWarmCache) {
            m_needWarmCache = false;
            m_usingSession = true;
            lock.unlock();
            m_session.touchCache();
            lock.lock();
            m_usingSession = false;
            m_status.warming = m_needWarmWeights || m_needWarmCache;
            m_changed.notify_all();
            continue;
        }
        // With a claim waiting, this runs only for a file not yet tried, and primeStep() then
        // leaves the session after the file.
        if (m_needPrime && (noRequest() || (sessionFree() && !m_fileTried))) {
            // False keeps the flag set, for an interrupted attempt or for a target replaced
            // meanwhile.
            if (primeStep(lock))
                m_needPrime = false;
            continue;
        }
        if (noRequest() && !m_prefetch.empty()) {
            // Dropped whether it completes or a request interrupts it: the request supersedes it.
            const std::vector<TokenId> tokens = std::exchange(m_prefetch, {});
            const std::stop_token yield = m_yield.get_token();
            m_usingSession = true;
            lock.unlock();
            int computed = 0;
            std::string error;
            try {
                // Prefetched tokens the session already holds (the start of a reply that
                // followed them) leave the session as they are.
                const auto& held = m_session.tokens();
                // If the session holds 120 tokens that begin with these 100, it is left alone, so
                // the 20 that follow are kept.
                if (held.size() < tokens.size() || !std::equal(tokens.begin(), tokens.end(), held.begin())) {
                    m_session.prefillCache(tokens, yield, kPrefetchPieceTokens);
                    computed = m_session.computedTokens();
                }
            } catch (const std::exception& e) {
                error = e.what();
            }
            lock.lock();
            m_usingSession = false;
            m_status.prefetchedTokens += computed;
            if (!error.empty())
                m_status.note = "prefetch: " + error;
            m_changed.notify_all();
        }
    }
}

// One attempt at making the session hold the target and its file exist. Called and returns
// with the lock held; returns false when a claim interrupted it (it is tried again later).
bool PrefixPrimer::primeStep(std::unique_lock<std::mutex>& lock)
{
    // A copy, since prime() may replace m_target while the lock is released; each later comparison
    // with m_target detects that.
    const std::vector<TokenId> target = m_target;
    const Session::KvShape shape = m_session.kvShape();
    const std::uint64_t key = m_store.key(shape, target);
    const bool persisted = m_persistedKey && *m_persistedKey == key;
    const std::stop_token yield = m_yield.get_token();
    m_usingSession = true;
    lock.unlock();

    // Returns with the lock held, so it must run once on each path, and code after it must not
    // lock m_mutex again. Until then the status is changed under short guards, so that claim() and
    // status() are not blocked during long work.
    auto finishSessionUse = [&] {
        lock.lock();
        m_usingSession = false;
        m_changed.notify_all();
    };
    const auto& held = m_session.tokens();
    bool holds = held.size() >= target.size() && std::equal(target.begin(), target.end(), held.begin());
    std::string why;
    bool fromFile = false;
    std::optional<PrefixCacheStore::Snapshot> snapshot;
    try {
        if (!holds) {
            {
                std::lock_guard guard(m_mutex);
                m_status.phase = Status::Phase::Loading;
            }
            fromFile = m_store.load(m_session, target, &why);
            holds = fromFile;
        }
        bool claimed = false;
        {
            std::lock_guard guard(m_mutex);
            // For a replaced target the flag must stay false: the file of the new one has not been
            // tried.
            if (m_target == target)
                m_fileTried = true;
            claimed = m_claims > 0 || m_leases > 0;
            // Empty if the file was loaded or not needed, otherwise the reason it was refused.
            m_status.note = why;
        }
        m_changed.notify_all();
        if (!holds && claimed) {
            // A request is waiting: it computes the prefix itself, and the file is written after.
            finishSessionUse();
            m_status.phase = Status::Phase::Idle;
            return false;
        }
        if (!holds) {
            {
                std::lock_guard guard(m_mutex);
                m_status.phase = Status::Phase::Prefilling;
            }
            // A claim stops this between pieces. The tokens computed so far are still counted, and
            // the prefix is tried again once the session is free.
            const bool done = m_session.prefillCache(target, yield, kPieceTokens);
            const int computed = m_session.computedTokens();
            if (!done) {
                finishSessionUse();
                m_status.computedTokens += computed;
                m_status.phase = Status::Phase::Idle;
                return false;
            }
            std::lock_guard guard(m_mutex);
            m_status.computedTokens += computed;
        }
        // Taken while the session is still reserved. No copy is made when the file was just
        // loaded, or was loaded or written earlier for this key.
        if (!fromFile && !persisted)
            snapshot = PrefixCacheStore::snapshot(m_session, target);
    } catch (const std::exception& e) {
        finishSessionUse();
        // Marks the file as tried after an error too, otherwise claim() would go on waiting for
        // it.
        if (m_target == target)
            m_fileTried = true;
        m_changed.notify_all();
        m_status.phase = Status::Phase::Failed;
        m_status.note = e.what();
        // True for an unchanged target ends the attempts: a failure is not repeated until prime()
        // is called again.
        return m_target == target;
    }
    finishSessionUse();
    if (m_target != target)
        return false; // replaced meanwhile: start over with the new one

    if (fromFile) {
        m_persistedKey = key;
        m_status.fromFile = true;
    }
    if (snapshot) {
        m_status.phase = Status::Phase::Writing;
        lock.unlock();
        std::string error;
        try {
            // Runs without the lock and without reserving the session, so a request can proceed
            // during the write. Only the destructor cancels it, through m_quit.
            m_store.write(*snapshot, m_quit.get_token());
        } catch (const std::exception& e) {
            error = e.what();
        }
        lock.lock();
        if (!error.empty()) {
            m_status.phase = Status::Phase::Failed;
            m_status.note = "not written: " + error;
            return m_target == target;
        }
        m_persistedKey = key;
    }
    // prime() may also have come during the write; its new target must not be reported as ready.
    if (m_target != target)
        return false;
    m_status.phase = Status::Phase::Ready;
    return true;
}

} // namespace orisona
