#pragma once
// Read-only view of a .safetensors file, memory-mapped (the weights are never copied here).
//
// Layout: u64 little-endian header length N, N bytes of JSON, then the data area. Each
// JSON entry is {"dtype", "shape", "data_offsets": [begin, end]} with offsets relative to the
// data area; "__metadata__" is a string map. The file is treated as hostile: every length,
// offset and shape is checked (overflow-safe) before a pointer into the mapping is handed out,
// and each failure names the tensor or field at fault.
//
// Tensor data is in general not aligned (the header is not padded): read it with memcpy or
// byte loads, never through a cast to uint32_t* or a half type.
//
// Thread contract: immutable after open(); const members may be used from any thread.
// releasePages() must not race with readers of the data.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orisona {

enum class DType { F64, F32, F16, BF16, I64, U64, I32, U32, I16, U16, I8, U8, Bool };

std::string_view dtypeName(DType type);
std::size_t dtypeSize(DType type);

struct TensorInfo {
    std::string name;
    DType dtype = DType::U8;
    std::vector<std::int64_t> shape;
    std::span<const std::byte> data; // points into the mapping

    std::int64_t dim(std::size_t i) const { return i < shape.size() ? shape[i] : 0; }
    std::string shapeString() const; // "[3072, 384]"
};

class SafetensorsFile {
public:
    // Largest header accepted; real headers are tens of kilobytes.
    static constexpr std::uint64_t kMaxHeaderBytes = 100u << 20;

    // Maps and validates the file. Throws ModelError naming the file and the fault.
    static SafetensorsFile open(const std::filesystem::path& path);

    SafetensorsFile(SafetensorsFile&& other) noexcept;
    SafetensorsFile& operator=(SafetensorsFile&& other) noexcept;
    SafetensorsFile(const SafetensorsFile&) = delete;
    SafetensorsFile& operator=(const SafetensorsFile&) = delete;
    ~SafetensorsFile();

    const std::filesystem::path& path() const { return m_path; }
    std::uint64_t fileSize() const { return m_size; }
    const std::map<std::string, std::string>& metadata() const { return m_metadata; }
    const std::vector<TensorInfo>& tensors() const { return m_tensors; }

    bool contains(std::string_view name) const { return find(name) != nullptr; }
    const TensorInfo* find(std::string_view name) const;
    // Throws ModelError "missing tensor '<name>'" when absent.
    const TensorInfo& tensor(std::string_view name) const;

    // Page hints for a loader that consumes tensors one by one: prefetch() before reading a
    // tensor, dropPages() once it was copied, so at most a tensor's worth of the file is mapped
    // in at a time. dropPages() only touches whole pages inside the span; the data stays
    // readable (it is paged in again on access).
    void prefetch(std::span<const std::byte> data) const;
    // Starts reading `data` from disk in the background (returns at once), so a cold load can
    // repack one tensor while the next is read.
    void readAhead(std::span<const std::byte> data) const;
    void dropPages(std::span<const std::byte> data) const;

    // Tells the kernel the mapped pages are no longer needed (after the weights were repacked),
    // then unmaps the file. Every TensorInfo::data span is invalid afterwards.
    void release();

private:
    SafetensorsFile() = default;
    void parseHeader(std::string_view json, std::uint64_t dataBegin);

    std::filesystem::path m_path;
    const std::byte* m_base = nullptr;
    std::uint64_t m_size = 0;
    std::vector<TensorInfo> m_tensors; // sorted by name
    std::map<std::string, std::string> m_metadata;
};

} // namespace orisona
