#pragma once
// A file of a model's weights in the kernels' layout: everything the forward pass reads from the
// published model.safetensors (the quantized matrices in the kernels' packed layout, norm
// weights and unquantized matrices as float32), so that a model folder needs nothing else of the
// weights once it is written. The loader writes it once, from model.safetensors, and maps it on
// every load: warm, that takes milliseconds instead of seconds of repacking, and the weights
// live in the page cache (shared, reclaimable) instead of anonymous memory.
//
// Layout (little-endian):
//   0   "ORSNPKW1"                      8 bytes
//   8   u32 layout version, u32 entry count
//   16  u64 source file size, i64 source modification time (ns), u64 source fingerprint
//   40  u64 size of this file
//   48  u64 offset of the entry table
//   56  u64 sampled checksum, u64 full checksum (see below)
//   72  zeros up to 4096
//   the data of each entry at a 4096-aligned offset, in the order written
//   the entry table, up to the end of the file; per entry: u32 name length, name, i64 rows,
//   i64 cols, u32 group size, u32 bits, u64 data offset, u64 data bytes. An entry of group size
//   0 and 32 bits is float32 [rows][cols]; any other is a quantized matrix in the kernels' layout.
// The source fields name the safetensors file it was made from (size, time, and a hash of its
// tensor table): while that file is there, a packed file made from another is not used. The
// file is read like any outside input: every offset and length is checked before use.
//
// Checksums (with both checksum fields read as zero): the sampled one covers the header, the
// entry table and a sample of each entry's data (a 4 KiB block every 256 KiB and the entry's
// last 4 KiB), and is checked on every open: what can go wrong with a file written once, synced
// and renamed into place is a region lost or zeroed as a whole (a torn write, a file cut short,
// a bad sector), and any such region of 256 KiB or more is sampled, at 1/64 of the cost of a
// full pass. The full one covers every byte; verifyAll() checks it, once, before the file is
// trusted to replace the download it was made from.
//
// Thread contract: immutable after open(); const members may be used from any thread.
#include "kernels/quantized.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <stop_token>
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
    // Bumped whenever the file's layout or the kernels' packed layout changes.
    static constexpr std::uint32_t kLayoutVersion = 3;
    // Group size and bits of a float32 entry.
    static constexpr int kFloatGroupSize = 0;
    static constexpr int kFloatBits = 32;

    // Maps the file if it exists, is well formed and passes the sampled checksum, and, with a
    // `source`, was made from that safetensors file; otherwise returns null with the reason in
    // *why. *systemFault tells a refusal for the system's sake (the file could not be opened or
    // mapped: permissions, no address space) from one for the file's content or absence.
    static std::unique_ptr<PackedWeightsFile> open(const std::filesystem::path& path, const PackedSource* source,
        std::string* why, bool* systemFault = nullptr);

    ~PackedWeightsFile();
    PackedWeightsFile(const PackedWeightsFile&) = delete;
    PackedWeightsFile& operator=(const PackedWeightsFile&) = delete;

    // The data of `name` if the file holds it with exactly this shape and quantization
    // (kFloatGroupSize and kFloatBits for float32).
    std::span<const std::uint8_t> find(
        std::string_view name, std::int64_t rows, std::int64_t cols, int groupSize, int bits) const;

    std::size_t entryCount() const { return m_entries.size(); }
    std::uint64_t fileSize() const { return m_size; }
    const std::filesystem::path& path() const { return m_path; }
    // The file's full checksum as its header records it, as 16 hexadecimal digits.
    std::string checksumText() const;
    // Reads every byte and compares the full checksum (about one pass over the file's memory
    // bandwidth). Returns false with the reason in *why.
    bool verifyAll(std::string* why) const;
    // Share of the mapping backed by 2 MiB page-table entries (Linux; 1 elsewhere). Streaming
    // weights through 4 KiB entries of a file mapping can be several times slower.
    double hugePageShare() const { return m_hugeShare; }

    // Bytes of the data of an entry of this shape; throws std::invalid_argument for shapes and
    // quantizations the kernels do not support.
    static std::uint64_t entryBytes(std::int64_t rows, std::int64_t cols, int groupSize, int bits);

    // Writes a file entry by entry, so that only one entry needs to be in memory at a time.
    // Into a temporary file of its own in the same folder (concurrent writers of one path each
    // publish a whole file); finish() syncs it and renames it over `path`. Destroyed without
    // finish(), it removes the temporary file. Members throw std::runtime_error with the reason.
    class Writer {
    public:
        Writer(const std::filesystem::path& path, const PackedSource& source);
        ~Writer();
        Writer(const Writer&) = delete;
        Writer& operator=(const Writer&) = delete;

        // `data` holds entryBytes(rows, cols, groupSize, bits) bytes.
        void add(const std::string& name, std::int64_t rows, std::int64_t cols, int groupSize, int bits,
            const std::uint8_t* data);
        void finish();

    private:
        struct State;
        std::unique_ptr<State> m_state;
    };

    // Writes quantized matrices as a whole file (a Writer in one call). `cancel` is checked
    // between pieces of 64 MiB; once stop is requested, the temporary file is removed and the
    // write throws.
    static void write(const std::filesystem::path& path, const PackedSource& source,
        std::span<const std::pair<std::string, const kernels::QuantizedMatrix*>> matrices,
        std::stop_token cancel = {});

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
    std::uint64_t m_tableAt = 0;
    std::uint64_t m_fullChecksum = 0;
    double m_hugeShare = 1.0;
    std::vector<Entry> m_entries; // sorted by name
};

} // namespace orisona
