/*
 * Maps a tensor file read-only and turns its JSON header into a name-sorted table of spans that
 * point straight into the mapping. open() checks the file and its length prefix, then
 * parseHeader() checks each entry before storing its span, so lookups through find() and tensor()
 * need no bounds checks of their own. Failures leave as ModelError, and the half-built object
 * unmaps the file in its destructor. The paging hints and release() work on the same mapping, and
 * release() ends the life of the spans.
 */
#include "safetensors/safetensors.h"

#include "orisona/model.h"

#include <simdjson.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <sstream>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace orisona {
namespace {

struct DTypeEntry {
    std::string_view name;
    DType type;
    std::size_t size;
};

// Shared by dtypeName(), dtypeSize() and the header parser. A DType without a row here yields "?"
// and size 0, and a header that names it is refused.
constexpr DTypeEntry kDTypes[] = {
    { "F64", DType::F64, 8 },
    { "F32", DType::F32, 4 },
    { "F16", DType::F16, 2 },
    { "BF16", DType::BF16, 2 },
    { "I64", DType::I64, 8 },
    { "U64", DType::U64, 8 },
    { "I32", DType::I32, 4 },
    { "U32", DType::U32, 4 },
    { "I16", DType::I16, 2 },
    { "U16", DType::U16, 2 },
    { "I8", DType::I8, 1 },
    { "U8", DType::U8, 1 },
    { "BOOL", DType::Bool, 1 },
};

const char* kCorruptHint = " (incomplete download or corrupt file?)";

[[noreturn]] void fail(const std::filesystem::path& path, const std::string& what)
{
    throw ModelError(path.filename().string() + ": " + what + kCorruptHint);
}

bool mulOverflows(std::uint64_t a, std::uint64_t b, std::uint64_t& out)
{
    // The builtin returns true on overflow and stores the wrapped product, so callers must treat
    // true as failure.
    return __builtin_mul_overflow(a, b, &out);
}

} // namespace

std::string_view dtypeName(DType type)
{
    for (const auto& e : kDTypes)
        if (e.type == type)
            return e.name;
    return "?";
}

std::size_t dtypeSize(DType type)
{
    for (const auto& e : kDTypes)
        if (e.type == type)
            return e.size;
    return 0;
}

std::string TensorInfo::shapeString() const
{
    std::ostringstream s;
    s << '[';
    // The separator goes before each entry but the first, so an empty shape (a scalar) prints as
    // [].
    for (std::size_t i = 0; i < shape.size(); ++i)
        s << (i ? ", " : "") << shape[i];
    s << ']';
    return s.str();
}

SafetensorsFile SafetensorsFile::open(const std::filesystem::path& path)
{
    SafetensorsFile file;
    file.m_path = path;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        throw ModelError("cannot open " + path.string() + ": " + std::strerror(errno));
    struct stat st { };
    // Tested on the open descriptor, not the path, so type and size belong to the very file that
    // gets mapped.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        throw ModelError(path.string() + " is not a readable regular file");
    }
    file.m_size = std::uint64_t(st.st_size);
    // The prefix read below needs these eight bytes, and mmap rejects a length of zero.
    if (file.m_size < 8) {
        ::close(fd);
        fail(
            path, "file is " + std::to_string(file.m_size) + " bytes, shorter than the 8-byte header length");
    }
    // The mapping keeps its own hold on the file, so the descriptor can be closed at once.
    void* base = ::mmap(nullptr, file.m_size, PROT_READ, MAP_PRIVATE, fd, 0);
    ::close(fd);
    if (base == MAP_FAILED)
        throw ModelError("cannot map " + path.string() + ": " + std::strerror(errno));
    // From here the object owns the mapping: a throw below runs its destructor, which unmaps.
    file.m_base = static_cast<const std::byte*>(base);

    std::uint64_t headerLength = 0;
    // Built from the highest byte down, so the host's byte order does not matter: bytes 02 01
    // followed by six zeros give 0x0102 = 258.
    for (int i = 7; i >= 0; --i)
        headerLength = (headerLength << 8) | std::uint64_t(std::to_integer<unsigned>(file.m_base[i]));
    // Subtracts from the file size instead of adding 8 to the header length, because that sum
    // could wrap around. The size is at least 8 here.
    if (headerLength > file.m_size - 8)
        fail(path,
            "header length " + std::to_string(headerLength) + " runs past the end of the "
                + std::to_string(file.m_size) + "-byte file");
    if (headerLength > kMaxHeaderBytes)
        fail(path,
            "header length " + std::to_string(headerLength) + " exceeds the limit of "
                + std::to_string(kMaxHeaderBytes) + " bytes");
    if (headerLength < 2)
        fail(path, "header of " + std::to_string(headerLength) + " bytes cannot hold a JSON object");

    file.parseHeader(
        std::string_view(reinterpret_cast<const char*>(file.m_base + 8), headerLength), 8 + headerLength);
    return file;
}

void SafetensorsFile::parseHeader(std::string_view json, std::uint64_t dataBegin)
{
    namespace sj = simdjson;
    // Cannot underflow after the checks in open(). A 1108-byte file with a 100-byte header has
    // dataBegin 108 and dataSize 1000.
    const std::uint64_t dataSize = m_size - dataBegin;
    sj::dom::parser parser;
    sj::dom::element root;
    // The padded copy is needed because simdjson reads a little past the end of its input. Parsed
    // strings live in the parser, so names must be copied out before it goes.
    if (auto error = parser.parse(sj::padded_string(json)).get(root))
        fail(m_path, std::string("header is not valid JSON: ") + sj::error_message(error));
    sj::dom::object entries;
    if (root.get_object().get(entries))
        fail(m_path, "header is not a JSON object");

    for (auto field : entries) {
        const std::string name(field.key);
        if (name == "__metadata__") {
            sj::dom::object meta;
            if (field.value.get_object().get(meta))
                fail(m_path, "\"__metadata__\" is not an object");
            for (auto m : meta) {
                std::string_view value;
                if (m.value.get_string().get(value))
                    fail(m_path, "\"__metadata__\" entry '" + std::string(m.key) + "' is not a string");
                // A repeated metadata key keeps its last value, whereas a repeated tensor name is
                // refused below.
                m_metadata[std::string(m.key)] = std::string(value);
            }
            continue;
        }
        const std::string where = "tensor '" + name + "'";
        sj::dom::object entry;
        if (field.value.get_object().get(entry))
            fail(m_path, where + " is not an object");

        TensorInfo info;
        info.name = name;

        std::string_view dtype;
        if (entry["dtype"].get_string().get(dtype))
            fail(m_path, where + " has no \"dtype\" string");
        const auto* known = std::find_if(
            std::begin(kDTypes), std::end(kDTypes), [&](const DTypeEntry& e) { return e.name == dtype; });
        if (known == std::end(kDTypes))
            fail(m_path, where + " has unknown dtype \"" + std::string(dtype) + "\"");
        info.dtype = known->type;

        sj::dom::array shape;
        if (entry["shape"].get_array().get(shape))
            fail(m_path, where + " has no \"shape\" array");
        // Starting at 1 makes an empty shape count as one element. A zero dimension gives 0
        // elements and an empty span.
        std::uint64_t elements = 1;
        for (auto d : shape) {
            std::int64_t dim = 0;
            if (d.get_int64().get(dim) || dim < 0)
                fail(m_path, where + " has a shape entry that is not a non-negative integer");
            info.shape.push_back(dim);
            if (mulOverflows(elements, std::uint64_t(dim), elements))
                fail(m_path, where + " has a shape whose element count overflows");
        }
        if (info.shape.size() > 8)
            fail(m_path, where + " has " + std::to_string(info.shape.size()) + " dimensions");

        sj::dom::array offsets;
        if (entry["data_offsets"].get_array().get(offsets) || offsets.size() != 2)
            fail(m_path, where + " has no \"data_offsets\" pair");
        std::uint64_t begin = 0, end = 0;
        if (offsets.at(0).get_uint64().get(begin) || offsets.at(1).get_uint64().get(end))
            fail(m_path, where + " has \"data_offsets\" that are not non-negative integers");
        // Must precede any use of end - begin, which would wrap. With the next check it ensures
        // begin <= end <= dataSize.
        if (begin > end)
            fail(m_path,
                where + " has data_offsets [" + std::to_string(begin) + ", " + std::to_string(end)
                    + "] with begin after end");
        if (end > dataSize)
            fail(m_path,
                where + " has data_offsets [" + std::to_string(begin) + ", " + std::to_string(end)
                    + "] beyond the " + std::to_string(dataSize) + "-byte data area");
        // The range must match dtype and shape exactly: F16 [3, 4] needs 12 * 2 = 24 bytes, so
        // offsets [100, 124] pass and [100, 128] fail.
        std::uint64_t expected = 0;
        if (mulOverflows(elements, known->size, expected) || expected != end - begin)
            fail(m_path,
                where + " holds " + std::to_string(end - begin) + " bytes but " + std::string(dtype) + " "
                    + info.shapeString() + " needs "
                    + (expected == 0 && elements != 0 ? std::string("more") : std::to_string(expected)));
        // Offsets count from the data area: with dataBegin 108, begin 100 is byte 208 of the file.
        info.data = std::span<const std::byte>(m_base + dataBegin + begin, end - begin);
        m_tensors.push_back(std::move(info));
    }

    // find() relies on this order for its binary search, and it puts equal names side by side for
    // the duplicate check.
    std::sort(m_tensors.begin(), m_tensors.end(),
        [](const TensorInfo& a, const TensorInfo& b) { return a.name < b.name; });
    for (std::size_t i = 1; i < m_tensors.size(); ++i)
        if (m_tensors[i].name == m_tensors[i - 1].name)
            fail(m_path, "tensor '" + m_tensors[i].name + "' appears twice in the header");

    // Overlapping data would let one tensor alias another's bytes: refuse it.
    std::vector<const TensorInfo*> byOffset;
    // An empty tensor owns no bytes. If kept, one whose offset falls inside another tensor's range
    // would be reported as an overlap.
    for (const auto& t : m_tensors)
        if (!t.data.empty())
            byOffset.push_back(&t);
    std::sort(byOffset.begin(), byOffset.end(),
        [](const TensorInfo* a, const TensorInfo* b) { return a->data.data() < b->data.data(); });
    // Sorted by start, comparing neighbours is enough. [0, 24) and [24, 40) pass because the end
    // is exclusive; [0, 24) and [20, 40) fail. Gaps are accepted.
    for (std::size_t i = 1; i < byOffset.size(); ++i) {
        const auto* prev = byOffset[i - 1];
        if (byOffset[i]->data.data() < prev->data.data() + prev->data.size())
            fail(m_path,
                "tensor '" + byOffset[i]->name + "' overlaps the data of tensor '" + prev->name + "'");
    }
}

// The default member initializers have set m_base to null, so the release() inside the assignment
// finds nothing to unmap.
SafetensorsFile::SafetensorsFile(SafetensorsFile&& other) noexcept
{
    *this = std::move(other);
}

SafetensorsFile& SafetensorsFile::operator=(SafetensorsFile&& other) noexcept
{
    // Without this guard a self-move would unmap its own file.
    if (this != &other) {
        release();
        m_path = std::move(other.m_path);
        // A null base keeps the source's destructor from unmapping the file. The moved spans stay
        // valid, since the mapping itself does not move.
        m_base = std::exchange(other.m_base, nullptr);
        m_size = std::exchange(other.m_size, 0);
        m_tensors = std::move(other.m_tensors);
        m_metadata = std::move(other.m_metadata);
    }
    return *this;
}

SafetensorsFile::~SafetensorsFile()
{
    release();
}

const TensorInfo* SafetensorsFile::find(std::string_view name) const
{
    // lower_bound may land on the end or on the next greater name, hence both tests below.
    auto it = std::lower_bound(m_tensors.begin(), m_tensors.end(), name,
        [](const TensorInfo& t, std::string_view n) { return t.name < n; });
    return it != m_tensors.end() && it->name == name ? &*it : nullptr;
}

const TensorInfo& SafetensorsFile::tensor(std::string_view name) const
{
    if (const auto* t = find(name))
        return *t;
    fail(m_path, "missing tensor '" + std::string(name) + "'");
}

namespace {
// Page-aligned [begin, end) inside or around `data`.
std::pair<std::uintptr_t, std::uintptr_t> pagesOf(std::span<const std::byte> data, bool inward)
{
    const std::uintptr_t page = std::uintptr_t(::sysconf(_SC_PAGESIZE));
    auto begin = std::uintptr_t(data.data());
    auto end = begin + data.size();
    // With 4096-byte pages, bytes [5000, 13000) become [8192, 12288) inward and [4096, 16384)
    // outward.
    if (inward) {
        begin = (begin + page - 1) / page * page;
        end = end / page * page;
    } else {
        begin = begin / page * page;
        end = (end + page - 1) / page * page;
    }
    // Inward rounding can cross over within one page: [5000, 6000) gives begin 8192 and end 4096.
    // The max turns that into an empty range.
    return { begin, std::max(begin, end) };
}
} // namespace

void SafetensorsFile::prefetch(std::span<const std::byte> data) const
{
    if (!m_base || data.empty())
        return;
    // madvise needs a page-aligned start; rounding outward also covers the partly used pages at
    // both edges.
    const auto [begin, end] = pagesOf(data, false);
    // Mapping the whole range in one call costs far less than a page fault per 4 KiB when the
    // loader walks it; kernels before 5.14 lack the call and fall back to read-ahead.
#ifdef MADV_POPULATE_READ
    if (::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_READ) == 0)
        return;
#endif
    ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_WILLNEED);
}

// The result of the hint is ignored, since a failure costs time but does not change the data.
void SafetensorsFile::readAhead(std::span<const std::byte> data) const
{
    if (!m_base || data.empty())
        return;
    const auto [begin, end] = pagesOf(data, false);
    ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_WILLNEED);
}

void SafetensorsFile::dropPages(std::span<const std::byte> data) const
{
    if (!m_base || data.empty())
        return;
    // Rounding inward spares edge pages that a neighbouring tensor may still be using.
    const auto [begin, end] = pagesOf(data, true);
    if (end > begin)
        ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTNEED);
}

void SafetensorsFile::release()
{
    // A null base marks the file as unmapped, so a second call, such as the destructor's, does
    // nothing.
    if (!m_base)
        return;
    void* base = const_cast<std::byte*>(m_base);
    // The weights now live in the kernels' own memory; dropping the page-cache references
    // keeps peak RSS near one copy of the model.
    ::madvise(base, m_size, MADV_DONTNEED);
    ::munmap(base, m_size);
    m_base = nullptr;
    // Stops find() from handing out pointers into unmapped memory; names, dtypes and shapes stay.
    // Spans that callers copied are not reached.
    for (auto& t : m_tensors)
        t.data = {};
}

} // namespace orisona
