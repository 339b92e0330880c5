/*
 * Stores packed matrices in one file and later maps that file read-only, so that lookups hand out
 * spans into the mapping without copying. The writer puts page-aligned entry data first, then the
 * entry table, and fills in the header page last. Opening maps the file, decides from the header
 * whether layout and source fit, checks the table and a sampled checksum, and sorts the entries
 * for lookup; a refusal gives null with a reason. Both directions share the header offsets, the
 * entry size rule and the hash functions, so a change on one side must be matched on the other. A
 * separate, slower check hashes all entry data.
 */
#include "llama/packedweights.h"

#include "io/checkedfile.h"
#include "safetensors/safetensors.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace orisona {
namespace {

constexpr char kMagic[8] = { 'O', 'R', 'S', 'N', 'P', 'K', 'W', '1' };
// Entry data and the entry table start at multiples of this. open() refuses an entry whose offset
// is not one, so the writer's padding and this value belong together.
constexpr std::uint64_t kDataAlign = 4096;
constexpr std::size_t kHugePage = std::size_t(2) << 20;
// Names of matrices are module paths ("model.layers.27.mlp.down_proj"); anything longer is not ours.
constexpr std::uint32_t kMaxName = 1024;

// Takes the running hash and returns the new one, so calls can be chained over several fields. The
// xor comes before the multiply; changing that order changes the fingerprints, and files already
// written would then be refused as made for another source.
std::uint64_t fnv1a(std::uint64_t h, const void* data, std::size_t n)
{
    const auto* p = static_cast<const unsigned char*>(data);
    for (std::size_t i = 0; i < n; ++i) {
        h ^= p[i];
        h *= 0x100000001b3ull;
    }
    return h;
}

// Hashes the object representation, so the width of T counts: a value passed as 32 bits gives
// another result than the same value passed as 64 bits.
template <class T> std::uint64_t fnv1a(std::uint64_t h, T value)
{
    return fnv1a(h, &value, sizeof value);
}

// The content checksum: a multiply-rotate hash taken 8 bytes at a time (no need to resist an
// attacker who can write the file anyway; it must notice lost regions, and be fast).
constexpr std::uint64_t kChecksumSeed = 0x6f7273e1a5c0ffeeull;
// One block of 4 KiB in each 256 KiB is hashed, about 1/64 of a large entry, so open() need not
// read all the data. Changing either value changes the stored sampled checksum.
constexpr std::uint64_t kSampleBlock = 4096;
constexpr std::uint64_t kSampleStride = std::uint64_t(256) << 10;

// Full 8-byte words are mixed first, then each left-over byte as a word of its own, then the
// length. For 11 bytes that is one word, three single bytes and the number 11. Without the length,
// the single byte 5 and the 8-byte little-endian value 5 would hash alike.
std::uint64_t mixBytes(std::uint64_t h, const std::uint8_t* p, std::size_t n)
{
    auto mix = [&h](std::uint64_t w) {
        h ^= w * 0x9e3779b97f4a7c15ull;
        h = ((h << 29) | (h >> 35)) * 0xbf58476d1ce4e5b9ull;
    };
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        std::uint64_t w;
        // Copied rather than read through a cast pointer, because p + i need not be aligned for a
        // 64-bit load.
        std::memcpy(&w, p + i, 8);
        mix(w);
    }
    for (; i < n; ++i)
        mix(p[i]);
    mix(n);
    return h;
}

// Adds the sampled blocks of one entry's data.
std::uint64_t mixSamples(std::uint64_t h, const std::uint8_t* data, std::uint64_t bytes)
{
    for (std::uint64_t at = 0; at < bytes; at += kSampleStride)
        h = mixBytes(h, data + at, std::size_t(std::min(kSampleBlock, bytes - at)));
    // The last 4 KiB are hashed as well, since the stride can stop far short of the end. An entry
    // of 600 KiB is sampled at 0, 256 and 512 KiB and then from 596 KiB to its end. An entry of 4
    // KiB or less is simply hashed whole a second time.
    const std::uint64_t tail = bytes > kSampleBlock ? bytes - kSampleBlock : 0;
    return mixBytes(h, data + tail, std::size_t(bytes - tail));
}

// Header fields.
constexpr std::size_t kTableAtField = 48;
constexpr std::size_t kReadableFromAt = 72;
// Offsets follow from the order in which finish() appends: 8 bytes of magic, 4 of version, 4 of
// count, 24 for the source, 8 for the file size and 8 for the table offset make 56. The two 8-byte
// checksums then end at 72.
constexpr std::size_t kSampledAt = 56;
constexpr std::size_t kFullAt = 64;
constexpr std::size_t kFixedHeader = 72;
// The header bytes the checksums cover: layout 3 ends them at 72; from layout 4 on they take in
// the "readable from" field, which decides how an older reader reads the file.
constexpr std::uint32_t kFirstLayoutCoveringReadableFrom = 4;
constexpr std::size_t coveredHeaderBytes(std::uint32_t layoutVersion)
{
    return layoutVersion >= kFirstLayoutCoveringReadableFrom ? kReadableFromAt + 4 : kFixedHeader;
}
// The data starts after the header's page.
constexpr std::uint64_t kFirstData = 4096;

// The full checksum of one entry's data: four independent lanes of the same mix, so that the
// multiplications of neighbouring words overlap (about four times the speed of one lane).
std::uint64_t mixAll(const std::uint8_t* p, std::uint64_t n)
{
    // Each lane starts from its own seed, so lanes that see the same words still end in different
    // states.
    std::uint64_t lanes[4] = { kChecksumSeed, kChecksumSeed ^ 1, kChecksumSeed ^ 2, kChecksumSeed ^ 3 };
    std::uint64_t i = 0;
    for (; i + 32 <= n; i += 32)
        for (int l = 0; l < 4; ++l) {
            std::uint64_t w;
            std::memcpy(&w, p + i + 8 * l, 8);
            std::uint64_t h = lanes[l] ^ (w * 0x9e3779b97f4a7c15ull);
            lanes[l] = ((h << 29) | (h >> 35)) * 0xbf58476d1ce4e5b9ull;
        }
    // The rest of fewer than 32 bytes goes through the single-lane mix, and the lanes are folded
    // in after it. For 100 bytes, three rounds cover 96 and this call takes the last 4.
    std::uint64_t h = mixBytes(kChecksumSeed, p + i, std::size_t(n - i));
    return mixBytes(h, reinterpret_cast<const std::uint8_t*>(lanes), sizeof lanes);
}

std::uint64_t sampledOf(const std::uint8_t* data, std::uint64_t bytes)
{
    return mixSamples(kChecksumSeed, data, bytes);
}

// Both checksums from the header (its checksum fields zeroed), the entry table and each
// entry's own data hashes, in table order.
std::uint64_t combine(std::span<const std::uint8_t> header, std::span<const std::uint8_t> table,
    std::span<const std::uint64_t> entryHashes)
{
    // Header, table and entry hashes are chained in a fixed order. The same routine yields the
    // sampled or the full checksum, depending only on which entry hashes are passed in.
    std::uint64_t h = mixBytes(kChecksumSeed, header.data(), header.size());
    h = mixBytes(h, table.data(), table.size());
    for (std::uint64_t e : entryHashes)
        h = mixBytes(h, reinterpret_cast<const std::uint8_t*>(&e), sizeof e);
    return h;
}

// Combines device, inode, size and modification time. A stamp taken from a path and one taken from
// an open descriptor are built here alike and can be compared.
PackedFileStamp stampOf(const struct stat& st)
{
    const std::chrono::sys_time<std::chrono::nanoseconds> modified { std::chrono::seconds(st.st_mtim.tv_sec)
        + std::chrono::nanoseconds(st.st_mtim.tv_nsec) };
    return PackedFileStamp { std::uint64_t(st.st_dev), std::uint64_t(st.st_ino), std::uint64_t(st.st_size),
        std::chrono::file_clock::from_sys(modified) };
}

// Reads errno, so it has to run before another call can overwrite it. map() builds its message
// before it calls unmap() for that reason.
std::string systemError(const std::string& what)
{
    return what + ": " + std::strerror(errno);
}

// Bounds-checked little-endian reads from the mapped header.
class Reader {
public:
    Reader(const std::uint8_t* data, std::uint64_t size)
        : m_data(data)
        , m_size(size)
    {
    }
    bool read(void* out, std::uint64_t n)
    {
        // m_at never exceeds m_size, so the subtraction cannot wrap, whereas m_at + n could for a
        // huge n. A refused read leaves the position where it was.
        if (n > m_size - m_at)
            return false;
        std::memcpy(out, m_data + m_at, n);
        m_at += n;
        return true;
    }
    template <class T> bool read(T& out) { return read(&out, sizeof out); }
    bool readString(std::string& out, std::uint64_t n)
    {
        // The length is compared with what is left before the string is assigned, so a damaged
        // length cannot cause a large allocation.
        if (n > m_size - m_at)
            return false;
        out.assign(reinterpret_cast<const char*>(m_data + m_at), n);
        m_at += n;
        return true;
    }
    std::uint64_t position() const { return m_at; }

private:
    const std::uint8_t* m_data;
    std::uint64_t m_size;
    std::uint64_t m_at = 0;
};

// Writes the value in the machine's own byte order and in the exact width of T, which is why
// callers cast to the width that Reader expects.
template <class T> void append(std::vector<std::uint8_t>& out, T value)
{
    const auto* p = reinterpret_cast<const std::uint8_t*>(&value);
    out.insert(out.end(), p, p + sizeof value);
}

#if defined(__linux__)
// Share of the file mapping at [begin, begin + bytes) mapped through 2 MiB entries, from
// /proc/self/smaps.
double hugeShareOf(const void* begin, std::size_t bytes)
{
    FILE* f = std::fopen("/proc/self/smaps", "r");
    if (!f)
        return 1.0; // cannot tell: assume the best
    char line[512];
    bool inside = false;
    unsigned long long pmdKiB = 0;
    // The mapping's last page is a whole page even when the file ends inside it.
    const auto page = static_cast<unsigned long long>(::sysconf(_SC_PAGESIZE));
    const auto start = reinterpret_cast<unsigned long long>(begin);
    // The end is rounded up to a whole page because smaps lists ranges in pages. With 4096-byte
    // pages, a file of 10000 bytes ends at start + 12288.
    const auto end = start + (bytes + page - 1) / page * page;
    while (std::fgets(line, sizeof line, f)) {
        unsigned long long from = 0, to = 0;
        char dash = 0;
        // A range line such as "7f00-7f10 r--s" opens a new mapping and decides whether the field
        // lines after it count. The dash is checked because field names can also begin with a hex
        // digit, as FilePmdMapped does.
        if (std::sscanf(line, "%llx%c%llx", &from, &dash, &to) == 3 && dash == '-') {
            inside = from >= start && to <= end;
            continue;
        }
        unsigned long long kib = 0;
        if (inside && std::sscanf(line, "FilePmdMapped: %llu kB", &kib) == 1)
            pmdKiB += kib;
    }
    std::fclose(f);
    return bytes ? double(pmdKiB) * 1024.0 / double(bytes) : 1.0;
}
#endif

} // namespace

// Uses lstat, so a symbolic link is stamped itself and not its target. A failure of any kind gives
// nullopt, not just an absent file.
std::optional<PackedFileStamp> packedFileStampOf(const std::filesystem::path& path)
{
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0)
        return std::nullopt;
    return stampOf(st);
}

// Identifies the source by size, modification time and a hash over the tensor directory: names,
// types, shapes, offsets and sizes in the order listed. Tensor contents are not hashed, which
// keeps this cheap for large models. If the time cannot be read, modifiedNs keeps its initial
// value.
PackedSource packedSourceOf(const SafetensorsFile& file)
{
    PackedSource s;
    s.size = file.fileSize();
    std::error_code ec;
    const auto time = std::filesystem::last_write_time(file.path(), ec);
    if (!ec)
        s.modifiedNs = std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count();
    // Offsets are taken from the lowest data pointer, so the fingerprint does not depend on the
    // address at which the file happens to be loaded.
    const std::byte* first = nullptr;
    for (const auto& t : file.tensors())
        if (!first || (t.data.data() && t.data.data() < first))
            first = t.data.data();
    std::uint64_t h = 0xcbf29ce484222325ull;
    for (const auto& t : file.tensors()) {
        h = fnv1a(h, t.name.data(), t.name.size());
        h = fnv1a(h, static_cast<std::uint32_t>(t.dtype));
        for (auto d : t.shape)
            h = fnv1a(h, d);
        h = fnv1a(h, static_cast<std::uint64_t>(t.data.data() - first));
        h = fnv1a(h, static_cast<std::uint64_t>(t.data.size()));
    }
    s.fingerprint = h;
    return s;
}

// Gives the one valid data size for a shape and format. The writer uses it to know how much to
// write and open() to reject a table entry whose size disagrees with its shape.
std::uint64_t PackedWeightsFile::entryBytes(std::int64_t rows, std::int64_t cols, int groupSize, int bits)
{
    if (groupSize == kFloatGroupSize && bits == kFloatBits) {
        // Norm weights and unquantized matrices: far below this bound in any model we load.
        constexpr std::int64_t kMaxFloats = std::int64_t(1) << 36;
        // Dividing the limit avoids overflow in rows * cols. With 4096 columns up to 16777216 rows
        // pass, and the product times 4 stays at or below 2^38 bytes.
        if (rows <= 0 || cols <= 0 || rows > kMaxFloats / cols)
            throw std::invalid_argument("float32 entry of " + std::to_string(rows) + " x " + std::to_string(cols)
                + " is not supported");
        return std::uint64_t(rows) * std::uint64_t(cols) * 4;
    }
    return kernels::QuantizedMatrix::packedBytes(rows, cols, groupSize, bits);
}

// Returns null on refusal. Both why and refusal may be null; refusal is reset to None at the
// start, while why is written only on refusal. Without a source, the file is accepted whichever
// model it was written for.
std::unique_ptr<PackedWeightsFile> PackedWeightsFile::open(
    const std::filesystem::path& path, const PackedSource* source, std::string* why, Refusal* refusal)
{
    if (refusal)
        *refusal = Refusal::None;
    auto refuse = [&](Refusal kind, const std::string& reason) {
        if (refusal)
            *refusal = kind;
        if (why)
            *why = reason;
        return std::unique_ptr<PackedWeightsFile>();
    };
    auto fail = [&](const std::string& reason) { return refuse(Refusal::Damaged, reason); };
    auto failSystem = [&](const std::string& reason) { return refuse(Refusal::System, reason); };
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return errno == ENOENT ? refuse(Refusal::Absent, "not written yet")
                               : failSystem(systemError("cannot open " + path.string()));
    // From here on the object owns the mapping, so the early returns below release it through the
    // destructor.
    std::unique_ptr<PackedWeightsFile> file(new PackedWeightsFile());
    file->m_path = path;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return fail(path.string() + " is not a regular file");
    }
    file->m_size = std::uint64_t(st.st_size);
    // Taken from the descriptor, so it describes the file that was really opened even if the path
    // is replaced meanwhile.
    file->m_stamp = stampOf(st);
    // Must come before map(), since mmap rejects a length of zero, and the fixed fields read below
    // need these 72 bytes.
    if (file->m_size < kFixedHeader) {
        ::close(fd);
        return fail("too short for its header");
    }
    std::string mapWhy;
    // A mapping outlives the descriptor it was made from, so fd is closed whether or not this
    // succeeds.
    const bool mapped = file->map(fd, &mapWhy);
    ::close(fd);
    if (!mapped)
        return failSystem(mapWhy);

    Reader r(file->m_base, file->m_size);
    char magic[8];
    std::uint32_t version = 0, count = 0;
    PackedSource stored;
    std::uint64_t storedSize = 0, tableAt = 0, storedSampled = 0;
    if (!r.read(magic, sizeof magic) || std::memcmp(magic, kMagic, sizeof kMagic) != 0)
        return fail("not a packed weights file");
    if (!r.read(version) || !r.read(count) || !r.read(stored.size) || !r.read(stored.modifiedNs)
        || !r.read(stored.fingerprint) || !r.read(storedSize) || !r.read(tableAt) || !r.read(storedSampled)
        || !r.read(file->m_fullChecksum))
        return fail("header cut short");
    if (version != kLayoutVersion) {
        // Another version's file is that version's, never damage: a newer one that says it
        // keeps this layout is read as it is; anything else is refused as it stands.
        std::uint32_t readableFrom = 0;
        // Only 72 bytes are certain at this point, and this field ends at 76. A value of 0 counts
        // as no promise of readability.
        if (file->m_size >= kReadableFromAt + 4)
            std::memcpy(&readableFrom, file->m_base + kReadableFromAt, 4);
        const bool readable = version > kLayoutVersion && readableFrom != 0 && readableFrom <= kLayoutVersion;
        if (!readable && !readsLayout(version))
            return refuse(version > kLayoutVersion   ? Refusal::NewerLayout
                    : version >= kOldestStandaloneLayout ? Refusal::OlderLayout
                                                         : Refusal::Obsolete,
                "written for layout version " + std::to_string(version));
    }
    // Kept because verifyAll() needs the file's own version to know how many header bytes its
    // checksum covers.
    file->m_layoutVersion = version;
    // Tested before the integrity checks, so a file for another source is reported as OtherSource
    // even if it is also cut short.
    if (source
        && (stored.size != source->size || stored.modifiedNs != source->modifiedNs
            || stored.fingerprint != source->fingerprint))
        return refuse(Refusal::OtherSource, "written for another model.safetensors");
    if (storedSize != file->m_size)
        return fail("incomplete (" + std::to_string(file->m_size) + " of " + std::to_string(storedSize) + " bytes)");
    // Bounds the reserve() below, which would otherwise allocate whatever a damaged count asks
    // for.
    if (count > 100000)
        return fail("implausible entry count " + std::to_string(count));
    // The upper bound also keeps m_size - tableAt from wrapping in the next lines.
    if (tableAt < kFirstData || tableAt > file->m_size)
        return fail("entry table lies outside the file");
    file->m_tableAt = tableAt;
    Reader t(file->m_base + tableAt, file->m_size - tableAt);
    file->m_entries.reserve(count);
    for (std::uint32_t i = 0; i < count; ++i) {
        Entry e;
        std::uint32_t nameLength = 0, groupSize = 0, bits = 0;
        // The fields have to be read in the order and widths that Writer::add() appends. An entry
        // takes 44 bytes plus its name, so "model.layers.27.mlp.down_proj" with 29 characters
        // takes 73.
        if (!t.read(nameLength) || nameLength > kMaxName || !t.readString(e.name, nameLength) || !t.read(e.rows)
            || !t.read(e.cols) || !t.read(groupSize) || !t.read(bits) || !t.read(e.offset) || !t.read(e.bytes))
            return fail("entry " + std::to_string(i) + " cut short");
        e.groupSize = int(groupSize);
        e.bits = int(bits);
        std::uint64_t want = 0;
        try {
            want = entryBytes(e.rows, e.cols, e.groupSize, e.bits);
        } catch (const std::invalid_argument& error) {
            return fail("entry '" + e.name + "': " + error.what());
        }
        // The data must lie between the header page and the table. The offset is compared with
        // tableAt first, so that the subtraction in the last test cannot wrap.
        if (e.bytes != want || e.offset % kDataAlign != 0 || e.offset < kFirstData || e.offset > tableAt
            || e.bytes > tableAt - e.offset)
            return fail("entry '" + e.name + "' lies outside the file or has the wrong size");
        file->m_entries.push_back(std::move(e));
    }
    // The table has to end exactly at the end of the file; left-over bytes mean that count and
    // table disagree.
    if (t.position() != file->m_size - tableAt)
        return fail("bytes after the entry table");

    if (file->m_size < coveredHeaderBytes(version))
        return fail("too short for its header");
    std::vector<std::uint8_t> header(file->m_base, file->m_base + coveredHeaderBytes(version));
    // Clears both 8-byte checksum fields, because the writer computed the checksums while they
    // were still zero.
    std::memset(header.data() + kSampledAt, 0, 16);
    std::vector<std::uint64_t> samples;
    samples.reserve(file->m_entries.size());
    // Has to run before the sort below: combine() expects the hashes in table order, which the
    // sort discards.
    for (const Entry& e : file->m_entries)
        samples.push_back(sampledOf(file->m_base + e.offset, e.bytes));
    const std::uint64_t sampled = combine(header, { file->m_base + tableAt, std::size_t(file->m_size - tableAt) }, samples);

    // find() does a binary search by name, and sorting also brings equal names together for the
    // duplicate test.
    std::sort(file->m_entries.begin(), file->m_entries.end(),
        [](const Entry& a, const Entry& b) { return a.name < b.name; });
    for (std::size_t i = 1; i < file->m_entries.size(); ++i)
        if (file->m_entries[i].name == file->m_entries[i - 1].name)
            return fail("entry '" + file->m_entries[i].name + "' appears twice");
    // Compares samples only. Damage that falls between the sampled blocks is left for verifyAll()
    // to notice.
    if (sampled != storedSampled)
        return fail("content checksum mismatch (damaged, or written by two writers at once)");
    return file;
}

// Formats the full checksum as stored in the header, as 16 hex digits with leading zeros plus the
// terminator. It computes nothing, so it tells what was written and not that the data still
// matches.
std::string PackedWeightsFile::checksumText() const
{
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(m_fullChecksum));
    return text;
}

// Hashes all entry data and compares the result with the full checksum that open() took from the
// header. Cancellation also returns false, and only the text in why tells it apart from a
// mismatch.
bool PackedWeightsFile::verifyAll(std::string* why, std::stop_token cancel) const
{
    std::vector<std::uint8_t> header(m_base, m_base + coveredHeaderBytes(m_layoutVersion));
    std::memset(header.data() + kSampledAt, 0, 16);
    // In the order the table lists them (m_entries is sorted by name); open() checked the table.
    Reader t(m_base + m_tableAt, m_size - m_tableAt);
    std::vector<std::uint64_t> hashes;
    for (std::size_t i = 0; i < m_entries.size(); ++i) {
        std::uint32_t nameLength = 0, groupSize = 0, bits = 0;
        std::string name;
        std::int64_t rows = 0, cols = 0;
        std::uint64_t offset = 0, bytes = 0;
        t.read(nameLength);
        t.readString(name, nameLength);
        t.read(rows);
        t.read(cols);
        t.read(groupSize);
        t.read(bits);
        t.read(offset);
        t.read(bytes);
        // Tested once per entry, so a request that arrives while an entry is being hashed takes
        // effect after that entry.
        if (cancel.stop_requested()) {
            if (why)
                *why = "cancelled";
            return false;
        }
        hashes.push_back(mixAll(m_base + offset, bytes));
    }
    const std::uint64_t full = combine(header, { m_base + m_tableAt, std::size_t(m_size - m_tableAt) }, hashes);
    if (full != m_fullChecksum) {
        if (why)
            *why = "full checksum mismatch (the data on disk differs from what was written)";
        return false;
    }
    return true;
}

// On success m_base points at the file's first byte. On failure the reservation is released and
// why, which must not be null here, holds the reason.
bool PackedWeightsFile::map(int fd, std::string* why)
{
    // Reserve 2 MiB more than needed and map the file at a 2 MiB boundary inside: file pages
    // held in large folios can then be mapped through 2 MiB entries.
    m_reservedBytes = std::size_t(m_size) + kHugePage;
    m_reserved = ::mmap(nullptr, m_reservedBytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (m_reserved == MAP_FAILED) {
        m_reserved = nullptr;
        *why = systemError("cannot reserve address space for " + m_path.string());
        return false;
    }
    // Rounds up to the next 2 MiB boundary: a reservation at 0x7f0000123000 gives 0x7f0000200000.
    // This skips less than the extra 2 MiB reserved, so the file still fits.
    auto* aligned = reinterpret_cast<std::uint8_t*>(
        (reinterpret_cast<std::uintptr_t>(m_reserved) + kHugePage - 1) / kHugePage * kHugePage);
    auto mapFile = [&] {
        // MAP_FIXED replaces whatever is mapped there, which is harmless only because the range
        // lies inside our own reservation.
        void* p = ::mmap(aligned, std::size_t(m_size), PROT_READ, MAP_SHARED | MAP_FIXED, fd, 0);
        if (p == MAP_FAILED)
            return false;
#if defined(__linux__) && defined(MADV_HUGEPAGE)
        ::madvise(p, std::size_t(m_size), MADV_HUGEPAGE);
#endif
#if defined(__linux__) && defined(MADV_POPULATE_READ)
        // Page tables for the whole file now, rather than one fault at a time during the first
        // token (the pages themselves are read from disk here if they are not cached).
        ::madvise(p, std::size_t(m_size), MADV_POPULATE_READ);
#endif
        // The advice calls are not checked, because the mapping works without them, only with
        // slower first accesses.
        return true;
    };
    if (!mapFile()) {
        *why = systemError("cannot map " + m_path.string());
        unmap();
        return false;
    }
    // Stays valid across the second mapping below, which is made at the same address.
    m_base = aligned;
#if defined(__linux__)
    m_hugeShare = hugeShareOf(aligned, std::size_t(m_size));
    // For example, a 100 MiB file with 40 MiB mapped through 2 MiB entries has a share of 0.4 and
    // is read again. Files under 4 MiB are left alone. The PROT_NONE mapping keeps the address
    // range reserved in the meantime.
    if (m_hugeShare < 0.5 && m_size >= 2 * kHugePage) {
        // The page cache holds most of the file in small pages (e.g. as it was written): unmap
        // it (mapped pages cannot be dropped), drop the cached pages and read the file again
        // through a new mapping, which brings it in as large folios. Only when most of it is
        // small: where memory is too fragmented for large folios, doing this on every load
        // would cost a full read each time.
        if (::mmap(aligned, std::size_t(m_size), PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED | MAP_NORESERVE,
                -1, 0)
            == MAP_FAILED) {
            *why = systemError("cannot remap " + m_path.string());
            unmap();
            return false;
        }
        ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
        if (!mapFile()) {
            *why = systemError("cannot map " + m_path.string());
            unmap();
            return false;
        }
        // Measured again for the record only; there is no second retry, whatever the share is now.
        m_hugeShare = hugeShareOf(aligned, std::size_t(m_size));
    }
#endif
    return true;
}

// One munmap over the whole reservation also removes the file mapping inside it. The pointers are
// cleared, so a later call, such as the destructor's after a failed map(), does nothing.
void PackedWeightsFile::unmap()
{
    if (m_reserved)
        ::munmap(m_reserved, m_reservedBytes);
    m_reserved = nullptr;
    m_base = nullptr;
}

PackedWeightsFile::~PackedWeightsFile()
{
    unmap();
}

// The span points into the mapping and is valid only as long as this object lives. It is empty
// both when the name is unknown and when the shape or format differs from what was asked for.
std::span<const std::uint8_t> PackedWeightsFile::find(
    std::string_view name, std::int64_t rows, std::int64_t cols, int groupSize, int bits) const
{
    const auto it = std::lower_bound(m_entries.begin(), m_entries.end(), name,
        [](const Entry& e, std::string_view n) { return e.name < n; });
    if (it == m_entries.end() || it->name != name || it->rows != rows || it->cols != cols
        || it->groupSize != groupSize || it->bits != bits)
        return {};
    return { m_base + it->offset, std::size_t(it->bytes) };
}

struct PackedWeightsFile::Writer::State {
    explicit State(const std::filesystem::path& path)
        : file(path)
    {
    }
    io::CheckedFileWriter file;
    PackedSource source;
    bool finished = false;
    // File offset just past the last byte written; the first entry goes right after the header
    // page.
    std::uint64_t at = kFirstData;
    // Built up in memory while the data is streamed out, because it is written after the last
    // entry.
    std::vector<std::uint8_t> table;
    std::uint32_t count = 0;
    // One hash per entry in table order, the order in which open() and verifyAll() recompute them.
    std::vector<std::uint64_t> sampled, full;
    std::uint32_t layoutVersion = kLayoutVersion;
    std::uint32_t readableFrom = kLayoutVersion;
};

PackedWeightsFile::Writer::Writer(const std::filesystem::path& path, const PackedSource& source)
    : Writer(path, source, kLayoutVersion, kLayoutVersion)
{
}

// The two numbers affect the header alone; entry data and table are written the same way whatever
// they are.
PackedWeightsFile::Writer::Writer(const std::filesystem::path& path, const PackedSource& source,
    std::uint32_t layoutVersion, std::uint32_t readableFrom)
    : m_state(std::make_unique<State>(path))
{
    State& s = *m_state;
    s.source = source;
    s.layoutVersion = layoutVersion;
    s.readableFrom = readableFrom;
    static const std::uint8_t zeros[kFirstData] = {};
    s.file.write(zeros, sizeof zeros); // the header's place
}

// Defined here because destroying m_state needs the complete State type.
PackedWeightsFile::Writer::~Writer() = default;

// The data must hold entryBytes() bytes. Names must be unique across calls, since open() refuses a
// file in which one appears twice.
void PackedWeightsFile::Writer::add(const std::string& name, std::int64_t rows, std::int64_t cols, int groupSize,
    int bits, const std::uint8_t* data)
{
    State& s = *m_state;
    if (s.finished)
        throw std::runtime_error("packed weights writer: add() after finish()");
    if (name.size() > kMaxName)
        throw std::runtime_error("matrix name too long: " + name);
    // Throws for an unsupported shape before anything is written, so a rejected entry leaves file
    // and table unchanged.
    const std::uint64_t bytes = entryBytes(rows, cols, groupSize, bits);
    static const std::uint8_t zeros[kDataAlign] = {};
    // If the first entry starts at 4096 and has 10000 bytes, it ends at 14096; the next starts at
    // 16384, after 2288 zero bytes.
    const std::uint64_t start = (s.at + kDataAlign - 1) / kDataAlign * kDataAlign;
    s.file.write(zeros, std::size_t(start - s.at));
    s.file.write(data, std::size_t(bytes));
    s.at = start + bytes;
    // From the data in memory, not from what reaches the disk: a region lost on the way then
    // fails the check on load.
    s.sampled.push_back(sampledOf(data, bytes));
    s.full.push_back(mixAll(data, bytes));
    append(s.table, static_cast<std::uint32_t>(name.size()));
    s.table.insert(s.table.end(), name.begin(), name.end());
    append(s.table, rows);
    append(s.table, cols);
    append(s.table, static_cast<std::uint32_t>(groupSize));
    append(s.table, static_cast<std::uint32_t>(bits));
    append(s.table, start);
    append(s.table, bytes);
    ++s.count;
}

void PackedWeightsFile::Writer::finish()
{
    State& s = *m_state;
    if (s.finished)
        throw std::runtime_error("packed weights writer: finish() twice");
    // Set before the writes, so a finish() that threw cannot be repeated on a half-written file.
    s.finished = true;
    static const std::uint8_t zeros[kDataAlign] = {};
    const std::uint64_t tableAt = (s.at + kDataAlign - 1) / kDataAlign * kDataAlign;
    s.file.write(zeros, std::size_t(tableAt - s.at));
    s.file.write(s.table.data(), s.table.size());
    // With that single 10000-byte entry and a 73-byte table, the table starts at 16384 and the
    // file has 16457 bytes. open() compares this number with the real size to detect a truncated
    // file.
    const std::uint64_t fileSize = tableAt + s.table.size();

    std::vector<std::uint8_t> header;
    header.insert(header.end(), kMagic, kMagic + sizeof kMagic);
    append(header, s.layoutVersion);
    append(header, s.count);
    append(header, s.source.size);
    append(header, s.source.modifiedNs);
    append(header, s.source.fingerprint);
    append(header, fileSize);
    append(header, tableAt);
    // Placeholders for the two checksums, which must be zero while combine() runs and are filled
    // in afterwards.
    append(header, std::uint64_t(0));
    append(header, std::uint64_t(0));
    // The header has 72 bytes here. Layout 4 and later cover 76, so the field joins the
    // checksummed part; layout 3 covers 72 and skips this.
    if (coveredHeaderBytes(s.layoutVersion) > header.size())
        append(header, s.readableFrom);
    const std::uint64_t sampled = combine(header, s.table, s.sampled);
    const std::uint64_t full = combine(header, s.table, s.full);
    std::memcpy(header.data() + kSampledAt, &sampled, 8);
    std::memcpy(header.data() + kFullAt, &full, 8);
    // Written after data and table. Until then the file begins with zeros, which open() rejects by
    // the magic.
    s.file.writeAt(0, header.data(), header.size());
    if (header.size() <= kReadableFromAt)
        s.file.writeAt(kReadableFromAt, &s.readableFrom, sizeof s.readableFrom);
    // The page cache holds what was just written in whatever page sizes the writes made;
    // dropped once synced, the load reads it back through a mapping that asks for 2 MiB pages.
    s.file.commit(/*dropPageCache=*/true);
}

// Writes all matrices in the given order. The pointers are dereferenced unchecked, so none may be
// null. Cancellation is tested between matrices and throws before finish(), so no header is
// written.
void PackedWeightsFile::write(const std::filesystem::path& path, const PackedSource& source,
    std::span<const std::pair<std::string, const kernels::QuantizedMatrix*>> matrices,
    std::stop_token cancel)
{
    Writer writer(path, source);
    for (const auto& [name, m] : matrices) {
        if (cancel.stop_requested())
            throw std::runtime_error("cancelled");
        writer.add(name, m->rows(), m->cols(), m->groupSize(), m->bits(), m->packedData());
    }
    writer.finish();
}

} // namespace orisona
