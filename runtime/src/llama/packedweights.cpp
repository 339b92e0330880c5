#include "llama/packedweights.h"

#include "safetensors/safetensors.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace orisona {
namespace {

constexpr char kMagic[8] = { 'O', 'R', 'S', 'N', 'P', 'K', 'W', '1' };
constexpr std::uint64_t kDataAlign = 4096;
constexpr std::size_t kHugePage = std::size_t(2) << 20;
// Names of matrices are module paths ("model.layers.27.mlp.down_proj"); anything longer is not ours.
constexpr std::uint32_t kMaxName = 1024;

std::uint64_t fnv1a(std::uint64_t h, const void* data, std::size_t n)
{
    const auto* p = static_cast<const unsigned char*>(data);
    for (std::size_t i = 0; i < n; ++i) {
        h ^= p[i];
        h *= 0x100000001b3ull;
    }
    return h;
}

template <class T> std::uint64_t fnv1a(std::uint64_t h, T value)
{
    return fnv1a(h, &value, sizeof value);
}

// The content checksum: a multiply-rotate hash taken 8 bytes at a time (no need to resist an
// attacker who can write the file anyway; it must notice lost regions, and be fast).
constexpr std::uint64_t kChecksumSeed = 0x6f7273e1a5c0ffeeull;
constexpr std::uint64_t kSampleBlock = 4096;
constexpr std::uint64_t kSampleStride = std::uint64_t(256) << 10;

std::uint64_t mixBytes(std::uint64_t h, const std::uint8_t* p, std::size_t n)
{
    auto mix = [&h](std::uint64_t w) {
        h ^= w * 0x9e3779b97f4a7c15ull;
        h = ((h << 29) | (h >> 35)) * 0xbf58476d1ce4e5b9ull;
    };
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        std::uint64_t w;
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
    const std::uint64_t tail = bytes > kSampleBlock ? bytes - kSampleBlock : 0;
    return mixBytes(h, data + tail, std::size_t(bytes - tail));
}

// Offset of the checksum field in the header.
constexpr std::size_t kChecksumAt = 8 + 4 + 4 + 8 + 8 + 8 + 8;
constexpr std::size_t kFixedHeader = kChecksumAt + 8;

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
        if (n > m_size - m_at)
            return false;
        std::memcpy(out, m_data + m_at, n);
        m_at += n;
        return true;
    }
    template <class T> bool read(T& out) { return read(&out, sizeof out); }
    bool readString(std::string& out, std::uint64_t n)
    {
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

void writeAll(int fd, const void* data, std::size_t n, const std::string& path)
{
    const auto* p = static_cast<const std::uint8_t*>(data);
    while (n > 0) {
        const ssize_t done = ::write(fd, p, std::min<std::size_t>(n, std::size_t(1) << 30));
        if (done < 0) {
            if (errno == EINTR)
                continue;
            throw std::runtime_error(systemError("cannot write " + path));
        }
        p += done;
        n -= std::size_t(done);
    }
}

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
    const auto end = start + (bytes + page - 1) / page * page;
    while (std::fgets(line, sizeof line, f)) {
        unsigned long long from = 0, to = 0;
        char dash = 0;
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

PackedSource packedSourceOf(const SafetensorsFile& file)
{
    PackedSource s;
    s.size = file.fileSize();
    std::error_code ec;
    const auto time = std::filesystem::last_write_time(file.path(), ec);
    if (!ec)
        s.modifiedNs = std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count();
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

std::unique_ptr<PackedWeightsFile> PackedWeightsFile::open(
    const std::filesystem::path& path, const PackedSource& source, std::string* why)
{
    auto fail = [&](const std::string& reason) {
        if (why)
            *why = reason;
        return std::unique_ptr<PackedWeightsFile>();
    };
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return fail(errno == ENOENT ? "not written yet" : systemError("cannot open " + path.string()));
    std::unique_ptr<PackedWeightsFile> file(new PackedWeightsFile());
    file->m_path = path;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return fail(path.string() + " is not a regular file");
    }
    file->m_size = std::uint64_t(st.st_size);
    if (file->m_size < kFixedHeader) {
        ::close(fd);
        return fail("too short for its header");
    }
    std::string mapWhy;
    const bool mapped = file->map(fd, &mapWhy);
    ::close(fd);
    if (!mapped)
        return fail(mapWhy);

    Reader r(file->m_base, file->m_size);
    char magic[8];
    std::uint32_t version = 0, count = 0;
    PackedSource stored;
    std::uint64_t storedSize = 0, storedChecksum = 0;
    if (!r.read(magic, sizeof magic) || std::memcmp(magic, kMagic, sizeof kMagic) != 0)
        return fail("not a packed weights file");
    if (!r.read(version) || !r.read(count) || !r.read(stored.size) || !r.read(stored.modifiedNs)
        || !r.read(stored.fingerprint) || !r.read(storedSize) || !r.read(storedChecksum))
        return fail("header cut short");
    if (version != kLayoutVersion)
        return fail("written for layout version " + std::to_string(version));
    if (stored.size != source.size || stored.modifiedNs != source.modifiedNs
        || stored.fingerprint != source.fingerprint)
        return fail("written for another model.safetensors");
    if (storedSize != file->m_size)
        return fail("incomplete (" + std::to_string(file->m_size) + " of " + std::to_string(storedSize) + " bytes)");
    if (count > 100000)
        return fail("implausible entry count " + std::to_string(count));
    file->m_entries.reserve(count);
    for (std::uint32_t i = 0; i < count; ++i) {
        Entry e;
        std::uint32_t nameLength = 0, groupSize = 0, bits = 0;
        if (!r.read(nameLength) || nameLength > kMaxName || !r.readString(e.name, nameLength) || !r.read(e.rows)
            || !r.read(e.cols) || !r.read(groupSize) || !r.read(bits) || !r.read(e.offset) || !r.read(e.bytes))
            return fail("entry " + std::to_string(i) + " cut short");
        e.groupSize = int(groupSize);
        e.bits = int(bits);
        std::size_t want = 0;
        try {
            want = kernels::QuantizedMatrix::packedBytes(e.rows, e.cols, e.groupSize, e.bits);
        } catch (const std::invalid_argument& error) {
            return fail("entry '" + e.name + "': " + error.what());
        }
        if (e.bytes != want || e.offset % kDataAlign != 0 || e.offset > file->m_size
            || e.bytes > file->m_size - e.offset)
            return fail("entry '" + e.name + "' lies outside the file or has the wrong size");
        file->m_entries.push_back(std::move(e));
    }
    const std::uint64_t headerEnd = r.position();
    for (const Entry& e : file->m_entries)
        if (e.offset < headerEnd)
            return fail("entry '" + e.name + "' overlaps the header");
    std::vector<std::uint8_t> header(file->m_base, file->m_base + headerEnd);
    std::memset(header.data() + kChecksumAt, 0, 8);
    std::uint64_t checksum = mixBytes(kChecksumSeed, header.data(), header.size());
    for (const Entry& e : file->m_entries)
        checksum = mixSamples(checksum, file->m_base + e.offset, e.bytes);

    std::sort(file->m_entries.begin(), file->m_entries.end(),
        [](const Entry& a, const Entry& b) { return a.name < b.name; });
    for (std::size_t i = 1; i < file->m_entries.size(); ++i)
        if (file->m_entries[i].name == file->m_entries[i - 1].name)
            return fail("entry '" + file->m_entries[i].name + "' appears twice");
    if (checksum != storedChecksum)
        return fail("content checksum mismatch (damaged, or written by two writers at once)");
    return file;
}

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
    auto* aligned = reinterpret_cast<std::uint8_t*>(
        (reinterpret_cast<std::uintptr_t>(m_reserved) + kHugePage - 1) / kHugePage * kHugePage);
    auto mapFile = [&] {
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
        return true;
    };
    if (!mapFile()) {
        *why = systemError("cannot map " + m_path.string());
        unmap();
        return false;
    }
    m_base = aligned;
#if defined(__linux__)
    m_hugeShare = hugeShareOf(aligned, std::size_t(m_size));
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
        m_hugeShare = hugeShareOf(aligned, std::size_t(m_size));
    }
#endif
    return true;
}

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

void PackedWeightsFile::write(const std::filesystem::path& path, const PackedSource& source,
    std::span<const std::pair<std::string, const kernels::QuantizedMatrix*>> matrices,
    const std::atomic<bool>* cancel)
{
    std::vector<std::uint8_t> header;
    header.insert(header.end(), kMagic, kMagic + sizeof kMagic);
    append(header, kLayoutVersion);
    append(header, static_cast<std::uint32_t>(matrices.size()));
    append(header, source.size);
    append(header, source.modifiedNs);
    append(header, source.fingerprint);
    const std::size_t totalAt = header.size();
    append(header, std::uint64_t(0)); // the file size, filled in below
    append(header, std::uint64_t(0)); // the content checksum, filled in below
    std::uint64_t headerBytes = header.size();
    for (const auto& [name, m] : matrices)
        headerBytes += 4 + name.size() + 8 + 8 + 4 + 4 + 8 + 8;
    auto alignUp = [](std::uint64_t v) { return (v + kDataAlign - 1) / kDataAlign * kDataAlign; };
    std::uint64_t offset = alignUp(headerBytes);
    for (const auto& [name, m] : matrices) {
        if (name.size() > kMaxName)
            throw std::runtime_error("matrix name too long: " + name);
        append(header, static_cast<std::uint32_t>(name.size()));
        header.insert(header.end(), name.begin(), name.end());
        append(header, m->rows());
        append(header, m->cols());
        append(header, static_cast<std::uint32_t>(m->groupSize()));
        append(header, static_cast<std::uint32_t>(m->bits()));
        append(header, offset);
        append(header, static_cast<std::uint64_t>(m->storageBytes()));
        offset = alignUp(offset + m->storageBytes());
    }
    std::memcpy(header.data() + totalAt, &offset, sizeof offset);
    // From the matrices in memory, not from what reaches the disk: a region lost on the way
    // then fails the check on load.
    std::uint64_t checksum = mixBytes(kChecksumSeed, header.data(), header.size());
    for (const auto& [name, m] : matrices)
        checksum = mixSamples(checksum, m->packedData(), m->storageBytes());
    std::memcpy(header.data() + kChecksumAt, &checksum, sizeof checksum);

    // A writer that died (crash, power loss) leaves its partial file behind, as large as the
    // weights: remove those of processes that no longer exist.
    const std::string partialPrefix = path.filename().string() + ".partial-";
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(
             path.parent_path().empty() ? std::filesystem::path(".") : path.parent_path(), ec)) {
        const std::string name = entry.path().filename().string();
        if (!name.starts_with(partialPrefix))
            continue;
        // "<pid>-<unique suffix>" (and "<pid>" from earlier versions).
        std::string digits = name.substr(partialPrefix.size());
        digits = digits.substr(0, digits.find('-'));
        if (digits.empty() || digits.size() > 9 || digits.find_first_not_of("0123456789") != std::string::npos)
            continue;
        const pid_t writer = pid_t(std::stol(digits));
        if (writer > 0 && writer != ::getpid() && ::kill(writer, 0) != 0 && errno == ESRCH)
            std::filesystem::remove(entry.path(), ec);
    }

    // A name of its own per writer (mkstemp): two loads of one model in this process must not
    // write into, truncate or publish each other's file.
    std::string pattern = (path.parent_path() / (partialPrefix + std::to_string(::getpid()) + "-XXXXXX")).string();
    int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd < 0)
        throw std::runtime_error(systemError("cannot create " + pattern));
    const std::filesystem::path temporary = pattern;
    const std::string shown = temporary.string();
    if (::fchmod(fd, 0644) != 0) {
        const std::string reason = systemError("cannot create " + shown);
        ::close(fd);
        ::unlink(temporary.c_str());
        throw std::runtime_error(reason);
    }
    try {
        writeAll(fd, header.data(), header.size(), shown);
        std::uint64_t at = header.size();
        static const std::uint8_t zeros[kDataAlign] = {};
        for (const auto& [name, m] : matrices) {
            const std::uint64_t start = alignUp(at);
            writeAll(fd, zeros, std::size_t(start - at), shown);
            constexpr std::size_t kPiece = std::size_t(64) << 20;
            for (std::size_t done = 0; done < m->storageBytes(); done += kPiece) {
                if (cancel && cancel->load(std::memory_order_relaxed))
                    throw std::runtime_error("cancelled");
                writeAll(fd, m->packedData() + done, std::min(kPiece, m->storageBytes() - done), shown);
            }
            at = start + m->storageBytes();
        }
        writeAll(fd, zeros, std::size_t(offset - at), shown);
        if (::fsync(fd) != 0)
            throw std::runtime_error(systemError("cannot write " + shown));
#if defined(__linux__)
        // The page cache holds what was just written in whatever page sizes the writes made;
        // dropped now (the data is on disk), the first load reads it back through a mapping
        // that asks for 2 MiB pages.
        ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
#endif
        const int closed = ::close(fd);
        fd = -1;
        if (closed != 0)
            throw std::runtime_error(systemError("cannot write " + shown));
    } catch (...) {
        if (fd >= 0)
            ::close(fd);
        ::unlink(temporary.c_str());
        throw;
    }
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        const std::string reason = systemError("cannot rename " + shown + " to " + path.string());
        ::unlink(temporary.c_str());
        throw std::runtime_error(reason);
    }
}

} // namespace orisona
