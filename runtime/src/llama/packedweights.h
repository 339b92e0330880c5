#pragma once
// A file of quantized weights in the kernels' packed layout. The loader writes it once, after
// repacking a model from its safetensors file, and on later loads maps it instead of repacking:
// warm, that takes milliseconds instead of seconds, and the weights live in the page cache
// (shared, reclaimable) instead of anonymous memory that must be zeroed first.
//
// Layout (little-endian):
//   "ORSNPKW1"                         8 bytes
//   u32 layout version, u32 entry count
//   u64 source file size, i64 source modification time (ns), u64 source fingerprint
//   u64 size of this file
//   u64 content checksum (see below)
//   per entry: u32 name length, name, i64 rows, i64 cols, u32 group size, u32 bits,
//              u64 data offset, u64 data bytes
//   the packed data of each entry at a 4096-aligned offset.
// The source fields tie the file to one safetensors file (size, time, and a hash of its tensor
// table); a file for another source or layout version is ignored. The file is read like any
// outside input: every offset and length is checked against the file before use.
//
// The content checksum covers the whole header (with the checksum field read as zero) and a
// sample of each entry's data: a 4 KiB block every 256 KiB and the entry's last 4 KiB. The file
// is written once by this code, synced and renamed into place, so what can go wrong is a region
// lost or zeroed as a whole (a torn write, a file truncated under its writer, two writers on one
// file): any such region of 256 KiB or more is sampled. Hashing all the data instead would cost
// a full pass over gigabytes on every load, which the mapping exists to avoid; the sample costs
// about 1/64 of that.
//
// Thread contract: immutable after open(); const members may be used from any thread.
#include "kernels/quantized.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orisona {

class SafetensorsFile;

struct PackedSource {
    std::uint64_t size = 0;
    std::int64_t modifiedNs = 0;
    std::uint64_t fingerprint = 0;
};

// Identifies a safetensors file: its size, modification time and a hash of every tensor's
// name, dtype, shape and byte range.
PackedSource packedSourceOf(const SafetensorsFile& file);

class PackedWeightsFile {
public:
    // Bumped whenever the kernels' packed layout changes.
    static constexpr std::uint32_t kLayoutVersion = 2;

    // Maps the file if it exists, belongs to `source` and is well formed; otherwise returns null
    // with the reason in *why.
    static std::unique_ptr<PackedWeightsFile> open(
        const std::filesystem::path& path, const PackedSource& source, std::string* why);

    ~PackedWeightsFile();
    PackedWeightsFile(const PackedWeightsFile&) = delete;
    PackedWeightsFile& operator=(const PackedWeightsFile&) = delete;

    // The packed data of `name` if the file holds it with exactly this shape and quantization.
    std::span<const std::uint8_t> find(
        std::string_view name, std::int64_t rows, std::int64_t cols, int groupSize, int bits) const;

    std::size_t entryCount() const { return m_entries.size(); }
    std::uint64_t fileSize() const { return m_size; }
    // Share of the mapping backed by 2 MiB page-table entries (Linux; 1 elsewhere). Streaming
    // weights through 4 KiB entries of a file mapping can be several times slower.
    double hugePageShare() const { return m_hugeShare; }

    // Writes the matrices to `path` atomically (a temporary file of its own in the same folder,
    // synced, then renamed over it; concurrent writers of one path each publish a whole file). With `cancel`, it is checked between pieces of 64 MiB; once set,
    // the temporary file is removed and the write throws. Throws std::runtime_error with the
    // reason.
    static void write(const std::filesystem::path& path, const PackedSource& source,
        std::span<const std::pair<std::string, const kernels::QuantizedMatrix*>> matrices,
        const std::atomic<bool>* cancel = nullptr);

private:
    struct Entry {
        std::string name;
        std::int64_t rows = 0, cols = 0;
        int groupSize = 0, bits = 0;
        std::uint64_t offset = 0, bytes = 0;
    };

    PackedWeightsFile() = default;
    bool map(int fd, std::string* why);
    void unmap();

    std::filesystem::path m_path;
    void* m_reserved = nullptr; // the whole reservation (unmapped at the end)
    std::size_t m_reservedBytes = 0;
    const std::uint8_t* m_base = nullptr;
    std::uint64_t m_size = 0;
    double m_hugeShare = 1.0;
    std::vector<Entry> m_entries;
};

} // namespace orisona
